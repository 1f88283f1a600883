#include "model/record_fields.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "model/codec.h"
#include "model/record_cursor.h"
#include "model/utf8.h"

namespace zelkor::model {
namespace {

// A stored count must leave room for its items, each at least `min_size`
// bytes, before anything is looped over.
Result<void> check_count(const Dec& d, uint64_t count, uint64_t min_size, std::string_view list) {
  if (count > d.remaining() / min_size) {
    return std::unexpected(
        KError::codec(fmt::format("truncated {}: {} entries cannot fit in {} bytes", list, count, d.remaining())));
  }
  return {};
}

Result<bool> field_presence(Dec& d, std::string_view what) {
  const uint8_t t = ZK_TRY(d.u8());
  if (t > 1) return std::unexpected(KError::codec(fmt::format("invalid {} tag {}", what, t)));
  return t == 1;
}

Result<void> skip_opt_str(Dec& d) {
  if (ZK_TRY(field_presence(d, "option"))) ZK_CHECK(d.bytes_view());
  return {};
}

// skip_value with the scalars, the usual values, passed over inline;
// anything else, and every failure (for its error), through skip_value.
Result<void> skip_any(Dec& d) {
  Dec probe = d;
  if (auto tag = probe.u8()) {
    switch (*tag) {
      case 0:
        d = probe;
        return {};
      case 2:
      case 3:
        if (probe.skip(8)) {
          d = probe;
          return {};
        }
        break;
      case 4:
      case 5:
        if (probe.bytes_view()) {
          d = probe;
          return {};
        }
        break;
      default:
        break;
    }
  }
  return skip_value(d);
}

constexpr uint64_t kTextMin = 8;                          // u64 length
constexpr uint64_t kPropertyMin = kTextMin + 1;           // key + value tag
constexpr uint64_t kRelationshipMin = kTextMin + 16 + 1;  // type, target, direction
constexpr uint64_t kHistoryEntry = 8 + 1 + 8;             // seq, kind, stamp
constexpr uint64_t kAclMin = kTextMin + 1 + 1;            // principal, action, effect

// The values of the wanted names into `out.properties`, which they leave.
void values_to_map(std::span<const std::string> wanted, RecordFields& out) {
  out.properties.clear();
  for (size_t i = 0; i < out.values.size(); ++i) {
    if (out.values[i]) out.properties.insert_or_assign(wanted[i], std::move(*out.values[i]));
    out.values[i].reset();
  }
}

}  // namespace

KnowledgeObject RecordFields::partial_object(std::span<const std::string> wanted) {
  KnowledgeObject ko;
  partial_object_into(ko, wanted);
  return ko;
}

void RecordFields::partial_object_into(KnowledgeObject& ko, std::span<const std::string> wanted) {
  ko.koid = koid;
  ko.version = version;
  ko.commit_ts = commit_ts;
  ko.metadata.type_name.assign(type_name);
  ko.lifecycle = lifecycle;
  ko.properties = std::move(properties);
  for (size_t i = 0; i < values.size() && i < wanted.size(); ++i) {
    if (values[i]) ko.properties.insert_or_assign(wanted[i], std::move(*values[i]));
  }
}

bool has_record_header(std::string_view stored) {
  static constexpr std::string_view kHeader("ZLW1\0\0\0\1", kWireHeaderSize);
  return stored.starts_with(kHeader);
}

namespace {

// read_record_lead with the wanted values left in `out.values`.
Result<void> read_lead_values(Dec& d, std::span<const std::string> wanted, RecordFields& out,
                              std::optional<std::vector<float>>* embedding) {
  out.koid = ZK_TRY(d.koid());
  out.version = ZK_TRY(d.u64());
  out.commit_ts = ZK_TRY(d.u64());
  out.type_name = ZK_TRY(d.str_view());
  out.tenant = ZK_TRY(d.opt_str());
  ZK_CHECK(d.u32());  // schema version

  const uint64_t tags = ZK_TRY(d.u64());
  ZK_CHECK(check_count(d, tags, kTextMin, "tags"));
  for (uint64_t i = 0; i < tags; ++i) ZK_CHECK(d.bytes_view());

  out.properties.clear();
  out.values.resize(wanted.size());
  for (auto& v : out.values) v.reset();
  const uint64_t props = ZK_TRY(d.u64());
  ZK_CHECK(check_count(d, props, kPropertyMin, "properties"));
  for (uint64_t i = 0; i < props; ++i) {
    // A name is only compared with the wanted ones (valid UTF-8), so one
    // that is not is skipped with its value, unchecked like it.
    const std::string_view name = ZK_TRY(d.bytes_view());
    const auto at = std::ranges::find(wanted, name);
    if (at != wanted.end()) {
      // A repeated name keeps the later value, as the whole decode does.
      out.values[static_cast<size_t>(at - wanted.begin())] = ZK_TRY(dec_value(d));
    } else {
      ZK_CHECK(skip_any(d));
    }
  }

  out.embedding.reset();
  if (ZK_TRY(field_presence(d, "semantic"))) {
    ZK_CHECK(skip_opt_str(d));  // embedding model
    if (ZK_TRY(field_presence(d, "embedding"))) {
      const uint64_t n = ZK_TRY(d.u64());
      ZK_CHECK(check_count(d, n, sizeof(float), "embedding"));
      out.embedding = ZK_TRY(d.raw(n * sizeof(float)));
      if (embedding != nullptr) {
        std::vector<float> v(static_cast<size_t>(n));
        for (size_t i = 0; i < v.size(); ++i) v[i] = std::bit_cast<float>(common::get_u32_be(out.embedding->data() + 4 * i));
        *embedding = std::move(v);
      }
    }
    if (ZK_TRY(field_presence(d, "confidence"))) ZK_CHECK(d.f32());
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

  out.owner = ZK_TRY(d.str_view());
  out.acl.clear();
  const uint64_t acl = ZK_TRY(d.u64());
  ZK_CHECK(check_count(d, acl, kAclMin, "acl"));
  out.acl.reserve(acl);
  for (uint64_t i = 0; i < acl; ++i) {
    AclEntry e;
    e.principal = ZK_TRY(d.str());
    e.action = ZK_TRY(dec_tag<Action>(d));
    e.effect = ZK_TRY(dec_tag<Effect>(d));
    out.acl.push_back(std::move(e));
  }
  ZK_CHECK(skip_opt_str(d));  // label
  return {};
}

}  // namespace

Result<void> read_record_lead(Dec& d, std::span<const std::string> wanted, RecordFields& out,
                              std::optional<std::vector<float>>* embedding) {
  ZK_CHECK(read_lead_values(d, wanted, out, embedding));
  values_to_map(wanted, out);
  return {};
}

Result<void> read_record_fields(std::string_view stored, std::span<const std::string> wanted, RecordFields& out) {
  ZK_CHECK(read_record_values(stored, wanted, out));
  values_to_map(wanted, out);
  return {};
}

namespace {

// The partial read's fast path (record_cursor.h): at anything it does not
// take in its stride (damage of any kind, or a nested value that the
// checked readers it hands over to refuse) it gives up, and
// read_record_values reads the record again from its start with the checked
// reader. So it accepts only what the checked reader accepts, reads the
// same fields from it, and every error is the checked reader's own.

// dec_value into `out`; false where dec_value fails.
bool fast_value(RecordCursor& c, std::optional<Value>& out) { return read_value(c, out.emplace()); }

// skip_any; false where it fails. Inline: the scans' read takes it for
// most properties of every record.
[[gnu::always_inline]] inline bool fast_skip(RecordCursor& c) {
  uint8_t t = 0;
  if (!c.peek(t)) return false;
  switch (t) {
    case 0:
      return c.skip(1);
    case 1:
      return c.skip(2);
    case 2:
    case 3:
      return c.skip(9);
    case 4:
    case 5: {
      std::string_view v;
      return c.skip(1) && c.bytes(v);
    }
    default:
      return c.checked([](Dec& d) { return skip_value(d).has_value(); });
  }
}

// The position of `name` in `wanted` (wanted.size() when absent), compared
// byte by byte: a property name is a few bytes, for which a library call
// costs more than the comparison.
[[gnu::always_inline]] inline size_t wanted_at(std::span<const std::string> wanted, std::string_view name) {
  for (size_t k = 0; k < wanted.size(); ++k) {
    const std::string& w = wanted[k];
    if (w.size() != name.size()) continue;
    size_t i = 0;
    while (i < name.size() && w[i] == name[i]) ++i;
    if (i == name.size()) return k;
  }
  return wanted.size();
}

// read_record_values_checked over a record past its header, as a bool.
bool read_values_fast(std::string_view record, std::span<const std::string> wanted, RecordFields& out) {
  RecordCursor c(record);
  std::string_view v;
  uint64_t n = 0;
  bool present = false;
  if (!c.raw(KOID::kSize, v)) return false;
  std::memcpy(out.koid.bytes.data(), v.data(), KOID::kSize);
  if (!c.u64(out.version) || !c.u64(out.commit_ts) || !c.text(out.type_name)) return false;
  if (!c.presence(present)) return false;
  if (present) {
    if (!c.text(v)) return false;
    // Assigned into the last record's tenant, keeping its buffer.
    if (out.tenant) {
      out.tenant->assign(v);
    } else {
      out.tenant.emplace(v);
    }
  } else {
    out.tenant.reset();
  }
  if (!c.skip(4)) return false;  // schema version

  if (!c.count(n, kTextMin)) return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (!c.bytes(v)) return false;
  }

  out.properties.clear();
  out.values.resize(wanted.size());
  for (auto& value : out.values) value.reset();
  if (!c.count(n, kPropertyMin)) return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (!c.bytes(v)) return false;
    const size_t at = wanted_at(wanted, v);
    if (at < wanted.size() ? !fast_value(c, out.values[at]) : !fast_skip(c)) return false;
  }

  if (!c.presence(present)) return false;
  out.embedding.reset();
  if (present) {
    if (!c.skip_opt_bytes() || !c.presence(present)) return false;  // embedding model
    if (present) {
      if (!c.count(n, sizeof(float)) || !c.raw(n * sizeof(float), v)) return false;
      out.embedding = v;
    }
    if (!c.presence(present) || (present && !c.skip(sizeof(float)))) return false;  // confidence
    if (!c.skip_opt_bytes() || !c.skip_opt_bytes()) return false;                   // source, summary
  }

  if (!c.count(n, kRelationshipMin)) return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (!c.bytes(v) || !c.skip(KOID::kSize + 1)) return false;
  }
  if (!c.count(n, kHistoryEntry) || !c.skip(n * kHistoryEntry)) return false;

  if (!c.text(out.owner)) return false;
  if (!c.count(n, kAclMin)) return false;
  // Assigned into the last record's entries, keeping their buffers.
  out.acl.resize(n);
  for (AclEntry& e : out.acl) {
    uint8_t action = 0;
    uint8_t effect = 0;
    if (!c.text(v) || !c.u8(action) || action >= kActionCount || !c.u8(effect) || effect >= kEffectCount) {
      return false;
    }
    e.principal.assign(v);
    e.action = static_cast<Action>(action);
    e.effect = static_cast<Effect>(effect);
  }
  if (!c.skip_opt_bytes()) return false;  // label

  uint8_t t = 0;
  if (!c.u8(t) || t >= kLifecycleStateCount) return false;
  out.lifecycle = static_cast<LifecycleState>(t);
  if (!c.u8(t) || t > 4 || (t == 1 && !c.text(v))) return false;  // origin: tag 1 names an agent

  out.valid_from.reset();
  out.valid_to.reset();
  if (!c.count(n, kPropertyMin)) return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (!c.bytes(v)) return false;
    // By length first: most names are neither.
    const bool read = v.size() == 10 && v == "valid_from" ? fast_value(c, out.valid_from)
                      : v.size() == 8 && v == "valid_to"  ? fast_value(c, out.valid_to)
                                                          : fast_skip(c);
    if (!read) return false;
  }
  return c.at_end();
}

}  // namespace

Result<void> read_record_values(std::string_view stored, std::span<const std::string> wanted, RecordFields& out) {
  if (has_record_header(stored) && read_values_fast(stored.substr(kWireHeaderSize), wanted, out)) return {};
  return read_record_values_checked(stored, wanted, out);
}

Result<void> read_record_values_checked(std::string_view stored, std::span<const std::string> wanted,
                                        RecordFields& out) {
  if (!has_record_header(stored)) return std::unexpected(KError::codec("record without its header"));
  Dec d(stored.substr(kWireHeaderSize));
  ZK_CHECK(read_lead_values(d, wanted, out, nullptr));
  out.lifecycle = ZK_TRY(dec_tag<LifecycleState>(d));
  ZK_CHECK(dec_origin(d));

  out.valid_from.reset();
  out.valid_to.reset();
  const uint64_t provenance = ZK_TRY(d.u64());
  ZK_CHECK(check_count(d, provenance, kPropertyMin, "provenance"));
  for (uint64_t i = 0; i < provenance; ++i) {
    const std::string_view name = ZK_TRY(d.bytes_view());  // compared only, as property names
    if (name == "valid_from") {
      out.valid_from = ZK_TRY(dec_value(d));
    } else if (name == "valid_to") {
      out.valid_to = ZK_TRY(dec_value(d));
    } else {
      ZK_CHECK(skip_any(d));
    }
  }
  return d.finish();
}

}  // namespace zelkor::model
