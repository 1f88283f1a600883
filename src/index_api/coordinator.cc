#include "index_api/coordinator.h"

#include <algorithm>

#include <fmt/format.h>

#include "model/codec.h"

namespace zelkor::index {

using model::Dec;
using model::KError;
using model::Result;

namespace {

// A stored count must leave room for its items, each at least `min_size`
// bytes, before anything is reserved or looped over.
Result<void> check_count(const Dec& d, uint64_t count, uint64_t min_size, std::string_view list) {
  if (count > d.remaining() / min_size) {
    return std::unexpected(KError::codec(
        fmt::format("truncated {}: {} entries cannot fit in {} bytes", list, count, d.remaining())));
  }
  return {};
}

// Tags 0 (absent) and 1 (present) of the semantic block and its parts.
Result<bool> presence(Dec& d, std::string_view what) {
  const uint8_t t = ZK_TRY(d.u8());
  if (t > 1) return std::unexpected(KError::codec(fmt::format("invalid {} tag {}", what, t)));
  return t == 1;
}

Result<void> skip_opt_str(Dec& d) {
  ZK_CHECK(d.opt_str());
  return {};
}

constexpr uint64_t kTextMin = 8;                        // u64 length
constexpr uint64_t kPropertyMin = kTextMin + 1;         // key + value tag
constexpr uint64_t kRelationshipMin = kTextMin + 16 + 1;  // type, target, direction
constexpr uint64_t kHistoryEntry = 8 + 1 + 8;           // seq, kind, stamp
constexpr uint64_t kAclMin = kTextMin + 1 + 1;          // principal, action, effect

}  // namespace

model::Result<ScoringRecord> read_scoring_record(const model::KOID& koid, std::string_view stored,
                                                 std::span<const std::string> wanted, bool with_embedding) {
  if (stored.size() < model::kWireHeaderSize) {
    return std::unexpected(KError::codec(fmt::format("scoring blob for {} under 8 bytes", koid)));
  }
  Dec d(stored.substr(model::kWireHeaderSize));
  ScoringRecord rec;
  ZK_CHECK(d.koid());
  ZK_CHECK(d.u64());  // version
  ZK_CHECK(d.u64());  // commit stamp
  rec.type_name = ZK_TRY(d.str());
  rec.tenant = ZK_TRY(d.opt_str());
  ZK_CHECK(d.u32());  // schema version

  const uint64_t tags = ZK_TRY(d.u64());
  ZK_CHECK(check_count(d, tags, kTextMin, "tags"));
  for (uint64_t i = 0; i < tags; ++i) ZK_CHECK(d.bytes_view());

  const uint64_t props = ZK_TRY(d.u64());
  ZK_CHECK(check_count(d, props, kPropertyMin, "properties"));
  for (uint64_t i = 0; i < props; ++i) {
    const std::string_view name = ZK_TRY(d.str_view());
    if (std::ranges::find(wanted, name) != wanted.end()) {
      rec.properties.insert_or_assign(std::string(name), ZK_TRY(model::dec_value(d)));
    } else {
      ZK_CHECK(model::skip_value(d));
    }
  }

  if (ZK_TRY(presence(d, "semantic"))) {
    ZK_CHECK(skip_opt_str(d));  // embedding model
    if (ZK_TRY(presence(d, "embedding"))) {
      const uint64_t n = ZK_TRY(d.u64());
      ZK_CHECK(check_count(d, n, sizeof(float), "embedding"));
      if (!with_embedding) {
        ZK_CHECK(d.skip(n * sizeof(float)));
      } else {
        std::vector<float> v;
        v.reserve(n);
        for (uint64_t i = 0; i < n; ++i) v.push_back(ZK_TRY(d.f32()));
        rec.embedding = std::move(v);
      }
    }
    if (ZK_TRY(presence(d, "confidence"))) ZK_CHECK(d.f32());
    ZK_CHECK(skip_opt_str(d));  // source
    ZK_CHECK(skip_opt_str(d));  // summary
  }

  const uint64_t rels = ZK_TRY(d.u64());
  ZK_CHECK(check_count(d, rels, kRelationshipMin, "relationships"));
  for (uint64_t i = 0; i < rels; ++i) {
    ZK_CHECK(d.bytes_view());
    ZK_CHECK(d.skip(16 + 1));
  }

  const uint64_t history = ZK_TRY(d.u64());
  ZK_CHECK(check_count(d, history, kHistoryEntry, "history"));
  ZK_CHECK(d.skip(history * kHistoryEntry));

  rec.owner = ZK_TRY(d.str());
  const uint64_t acl = ZK_TRY(d.u64());
  ZK_CHECK(check_count(d, acl, kAclMin, "acl"));
  rec.acl.reserve(acl);
  for (uint64_t i = 0; i < acl; ++i) {
    model::AclEntry e;
    e.principal = ZK_TRY(d.str());
    e.action = ZK_TRY(model::dec_tag<model::Action>(d));
    e.effect = ZK_TRY(model::dec_tag<model::Effect>(d));
    rec.acl.push_back(std::move(e));
  }
  ZK_CHECK(skip_opt_str(d));  // label
  return rec;
}

}  // namespace zelkor::index
