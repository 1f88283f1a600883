/*
 * Turns directory identifiers into text and merges single records into the identity and replica
 * maps. Both merges try the insertion first and compare only when the key was present, so a
 * repeated record succeeds and a contradicting one leaves the earlier entry in place.
 */
#include "storage/directory/identity.h"

#include <cstring>

namespace zelkor::storage {

std::string ObjectId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    // High nibble first: byte 0x3f gives "3f", and 16 bytes fill the reserved 32 characters
    // exactly.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string ReplicaId::to_string() const { return fmt::format("ReplicaId({})", value); }
std::string NodeId::to_string() const { return fmt::format("NodeId({})", value); }

size_t ObjectIdHash::operator()(const ObjectId& id) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Multiplying one half keeps ids with two equal halves from all cancelling to zero under the
  // xor.
  return std::hash<uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

Status merge_identity(IdentityMap& map, const ObjectId& object, LogicalId logical) {
  auto [it, inserted] = map.try_emplace(object, logical);
  if (inserted || it->second == logical) return {};
  return common::fail(FormatError::corrupt(
      fmt::format("identity directory: ObjectId {} maps to both {} and {}", object,
                  it->second.value, logical.value)));
}

Status merge_replica(ReplicaMap& map, LogicalId logical, NodeId node, ReplicaId replica) {
  // Checked before the insertion, because the map has no place for the node and could not reveal a
  // foreign record later.
  if (node != kLocalNode) {
    return common::fail(FormatError::corrupt(fmt::format(
        "replica directory: record names {}, this build only knows {}", node, kLocalNode)));
  }
  auto [it, inserted] = map.try_emplace(logical, replica);
  if (inserted || it->second == replica) return {};
  return common::fail(FormatError::corrupt(
      fmt::format("replica directory: LogicalId {} maps to both {} and {}", logical.value,
                  it->second.value, replica.value)));
}

}  // namespace zelkor::storage
