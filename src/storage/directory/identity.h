#pragma once
// Identifiers of the identity directory and the two maps keyed by them:
// the identity map (external ObjectId -> LogicalId) and the replica map
// (LogicalId -> ReplicaId on a node). Placement lives in placement.h.
//
// The maps only ever grow: a record that is already reflected changes
// nothing, a record that contradicts the map is refused and the map keeps
// its entry. Callers hold the State write lock (or own the state, at open).

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "storage/base/format.h"

namespace zelkor::storage {

// External 128-bit identity of an object; opaque bytes ordered as unsigned
// bytes. to_string() gives 32 lower-case hex digits, byte 0 first.
struct ObjectId {
  std::array<uint8_t, 16> bytes{};

  auto operator<=>(const ObjectId&) const = default;
  bool operator==(const ObjectId&) const = default;
  std::string to_string() const;
};

// Logical identity of an object; shown as a decimal number.
struct LogicalId {
  uint64_t value = 0;
  auto operator<=>(const LogicalId&) const = default;
  bool operator==(const LogicalId&) const = default;
};

// A physical replica; shown as "ReplicaId(7)".
struct ReplicaId {
  uint64_t value = 0;
  auto operator<=>(const ReplicaId&) const = default;
  bool operator==(const ReplicaId&) const = default;
  std::string to_string() const;
};

// A node; shown as "NodeId(1)". Only the local node exists.
struct NodeId {
  uint64_t value = 0;
  auto operator<=>(const NodeId&) const = default;
  bool operator==(const NodeId&) const = default;
  std::string to_string() const;
};

inline constexpr NodeId kLocalNode{1};

struct IdentityRecord {
  ObjectId object;
  LogicalId logical;
  bool operator==(const IdentityRecord&) const = default;
};

struct ReplicaRecord {
  LogicalId logical;
  NodeId node;
  ReplicaId replica;
  bool operator==(const ReplicaRecord&) const = default;
};

struct ObjectIdHash {
  size_t operator()(const ObjectId& id) const noexcept;
};
struct LogicalIdHash {
  size_t operator()(LogicalId id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};
struct ReplicaIdHash {
  size_t operator()(ReplicaId id) const noexcept { return std::hash<uint64_t>{}(id.value); }
};

using IdentityMap = std::unordered_map<ObjectId, LogicalId, ObjectIdHash>;
// The node of a replica record is checked on entry and not stored.
using ReplicaMap = std::unordered_map<LogicalId, ReplicaId, LogicalIdHash>;

// Inserts object -> logical. Same mapping again: no change. Another logical
// id for a known object: Corrupt "identity directory: ObjectId {} maps to
// both {} and {}", map unchanged.
Status merge_identity(IdentityMap& map, const ObjectId& object, LogicalId logical);

// Inserts logical -> replica for the local node. A record for another node
// fails with Corrupt "replica directory: record names {}, this build only
// knows NodeId(1)"; a different replica for a known logical id fails with
// Corrupt "replica directory: LogicalId {} maps to both {} and {}" (all
// decimal). The map is unchanged on failure.
Status merge_replica(ReplicaMap& map, LogicalId logical, NodeId node, ReplicaId replica);

}  // namespace zelkor::storage

template <>
struct fmt::formatter<zelkor::storage::ObjectId> : fmt::formatter<std::string> {
  auto format(const zelkor::storage::ObjectId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(id.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<zelkor::storage::ReplicaId> : fmt::formatter<std::string> {
  auto format(zelkor::storage::ReplicaId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(id.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<zelkor::storage::NodeId> : fmt::formatter<std::string> {
  auto format(zelkor::storage::NodeId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(id.to_string(), ctx);
  }
};
