// The scan's partial read of a stored version against the whole decode:
// on intact and on damaged records it never crashes or over-reads (ASan
// watches), and whenever both accept a record it reads the same parts. The
// decodes of what is shown and of what a search reads fail exactly where
// and as the whole decode does.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <span>

#include "model/codec.h"
#include "model/record_fields.h"
#include "model/support/decoded_views.h"

namespace zelkor::model {
namespace {

KnowledgeObject random_object(std::mt19937_64& rng) {
  auto below = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  KnowledgeObject ko;
  ko.koid = KOID{{static_cast<uint8_t>(rng())}};
  ko.version = below(5);
  ko.commit_ts = rng();
  ko.metadata.type_name = below(2) ? "Doc" : "Other";
  if (below(2)) ko.metadata.tenant = below(2) ? "t" : "a tenant longer than sixteen bytes";
  if (below(2)) ko.metadata.tags = {"x", "yy"};
  for (const char* name : {"a", "b", "c"}) {
    if (below(2)) ko.properties[name] = below(2) ? Value::integer(static_cast<int64_t>(rng())) : Value::text("v");
  }
  if (below(3)) {
    auto& s = ko.semantic.emplace();
    if (below(2)) s.embedding = std::vector<float>(below(5), 0.5f);
    if (below(2)) s.confidence = 0.25f;
    if (below(2)) s.summary = "sum";
  }
  for (uint64_t r = below(3); r > 0; --r) ko.relationships.push_back({"rel", KOID{{9}}, Direction::Inbound});
  for (uint64_t h = below(3); h > 0; --h) ko.history.push_back({h, EventKind::Updated, h});
  ko.security.owner = below(2) ? "alice" : "bob";
  for (uint64_t a = below(3); a > 0; --a) ko.security.acl.push_back({"p", Action::Read, Effect::Allow});
  if (below(2)) ko.security.label = "secret";
  ko.lifecycle = below(2) ? LifecycleState::Deleted : LifecycleState::Active;
  if (below(2)) ko.origin = Origin::agent("bot");
  if (below(2)) ko.provenance["epistemic_status"] = Value::text("verified");
  if (below(3) == 0) {
    ko.provenance["nested"] = Value::list({Value::boolean(below(2) == 1), Value::bytes("\x01\x02"),
                                           Value::map({{"k", Value::floating(1.5)}, {"n", Value::null()}})});
  }
  if (below(2)) ko.provenance["valid_from"] = Value::integer(static_cast<int64_t>(below(100)) - 10);
  if (below(2)) ko.provenance["valid_to"] = below(4) ? Value::integer(static_cast<int64_t>(below(100))) : Value::text("x");
  return ko;
}

void damage(std::string& v, std::mt19937_64& rng) {
  auto below = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  for (uint64_t m = below(4); m > 0 && v.size() > kWireHeaderSize; --m) {
    const size_t at = kWireHeaderSize + below(v.size() - kWireHeaderSize);
    switch (below(4)) {
      case 0: v[at] = static_cast<char>(rng()); break;
      case 1: v.resize(at); break;
      case 2: v[at] = static_cast<char>(below(4)); break;
      default: v.insert(at, v.substr(at, below(12))); break;
    }
  }
}

// The floats of a stored embedding (4 bytes each, big-endian).
std::vector<float> floats_of(std::string_view bytes) {
  std::vector<float> out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(std::bit_cast<float>(common::get_u32_be(bytes.data() + i)));
  return out;
}

TEST(RecordFields, ReadsWhatTheWholeDecodeReads) {
  std::mt19937_64 rng(0x2ecf);
  const std::vector<std::string> wanted{"a", "c", "absent"};
  RecordFields fields;  // reused, as the scan does
  size_t compared = 0;
  for (int i = 0; i < 20000; ++i) {
    const KnowledgeObject ko = random_object(rng);
    std::string v = encode_ko_wire(ko);
    const bool damaged = i % 2 == 1;
    if (damaged) damage(v, rng);
    ASSERT_TRUE(has_record_header(v));
    auto read = read_record_fields(v, wanted, fields);
    auto full = decode_ko_stored(v);
    if (!damaged) {
      ASSERT_TRUE(read) << read.error().to_string();
    }
    if (!read) {
      ASSERT_EQ(read.error().code(), ErrorCode::Codec);
      continue;
    }
    if (!full) continue;
    ++compared;
    ASSERT_EQ(fields.koid, full->koid);
    ASSERT_EQ(fields.version, full->version);
    ASSERT_EQ(fields.commit_ts, full->commit_ts);
    ASSERT_EQ(fields.type_name, full->metadata.type_name);
    ASSERT_EQ(fields.tenant, full->metadata.tenant);
    ASSERT_EQ(fields.owner, full->security.owner);
    ASSERT_EQ(fields.acl, full->security.acl);
    ASSERT_EQ(fields.lifecycle, full->lifecycle);
    ASSERT_EQ(fields.embedding.has_value(), full->semantic && full->semantic->embedding);
    if (fields.embedding) {
      ASSERT_EQ(floats_of(*fields.embedding), *full->semantic->embedding);
    }
    for (uint64_t t : {0ull, 5ull, 50ull, 99ull, 1000ull}) ASSERT_EQ(fields.valid_at(t), full->valid_at(t)) << t;
    PropertyMap want;
    for (const auto& [name, value] : full->properties) {
      if (std::ranges::find(wanted, name) != wanted.end()) want.emplace(name, value);
    }
    ASSERT_EQ(fields.properties.size(), want.size());
    for (const auto& [name, value] : want) ASSERT_EQ(fields.properties.at(name).debug(), value.debug());
    const KnowledgeObject part = fields.partial_object();
    ASSERT_EQ(part.koid, full->koid);
    ASSERT_EQ(part.metadata.type_name, full->metadata.type_name);
    ASSERT_EQ(part.properties.size(), want.size());
  }
  EXPECT_GT(compared, 10000u);
}

// A value of any kind, nested up to `depth`.
Value varied_value(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 0 ? 8 : 6)) {
    case 0: return Value::null();
    case 1: return Value::boolean(rng() % 2 == 1);
    case 2: return Value::integer(static_cast<int64_t>(rng()));
    case 3: return Value::floating(static_cast<double>(rng() % 1000) / 8);
    case 4: return Value::text(rng() % 2 ? "t" : "a text longer than sixteen bytes");
    case 5: return Value::bytes(std::string("\x00\xff", 2));
    case 6: return Value::list({varied_value(rng, depth - 1), varied_value(rng, depth - 1)});
    default: return Value::map({{"k", varied_value(rng, depth - 1)}});
  }
}

void expect_same_fields(const RecordFields& got, const RecordFields& want, int i) {
  ASSERT_EQ(got.koid, want.koid) << i;
  ASSERT_EQ(got.version, want.version) << i;
  ASSERT_EQ(got.commit_ts, want.commit_ts) << i;
  ASSERT_EQ(got.type_name, want.type_name) << i;
  ASSERT_EQ(got.tenant, want.tenant) << i;
  ASSERT_EQ(got.owner, want.owner) << i;
  ASSERT_EQ(got.acl, want.acl) << i;
  ASSERT_EQ(got.lifecycle, want.lifecycle) << i;
  ASSERT_EQ(got.embedding, want.embedding) << i;
  ASSERT_EQ(debug_optional(got.valid_from ? &*got.valid_from : nullptr),
            debug_optional(want.valid_from ? &*want.valid_from : nullptr)) << i;
  ASSERT_EQ(debug_optional(got.valid_to ? &*got.valid_to : nullptr),
            debug_optional(want.valid_to ? &*want.valid_to : nullptr)) << i;
  ASSERT_EQ(got.values.size(), want.values.size()) << i;
  for (size_t v = 0; v < want.values.size(); ++v) {
    ASSERT_EQ(debug_optional(got.values[v] ? &*got.values[v] : nullptr),
              debug_optional(want.values[v] ? &*want.values[v] : nullptr)) << i << " value " << v;
  }
  ASSERT_TRUE(got.properties.empty()) << i;
}

// The partial read's fast path against the checked reader it falls back
// to: the same records accepted, the same errors, the same fields, with
// each side's fields reused from record to record as a scan reuses them.
TEST(RecordFields, FastPartialReadAnswersAsTheCheckedRead) {
  std::mt19937_64 rng(0xfa57);
  const std::vector<std::string> wanted{"a", "c", "a", "absent"};
  RecordFields fast;
  RecordFields checked;
  size_t failed = 0;
  for (int i = 0; i < 40000; ++i) {
    KnowledgeObject ko = random_object(rng);
    if (rng() % 2) ko.properties["a"] = varied_value(rng, 2);
    if (rng() % 4 == 0) ko.properties["b"] = varied_value(rng, 2);
    if (rng() % 4 == 0) ko.provenance["valid_from"] = varied_value(rng, 1);
    if (rng() % 4 == 0) ko.security.acl.push_back({"role", Action::Delete, Effect::Deny});
    std::string v = i % 7 == 0 ? encode_ko(ko) : encode_ko_wire(ko);
    if (i % 2 == 1) damage(v, rng);
    // Bytes set to small numbers: tags (action, effect, lifecycle, origin,
    // value kinds) one past their last value and beyond.
    for (int b = i % 4 == 3 ? 3 : 0; b > 0 && v.size() > kWireHeaderSize; --b) {
      v[kWireHeaderSize + rng() % (v.size() - kWireHeaderSize)] = static_cast<char>(rng() % 16);
    }
    const auto got = read_record_values(v, wanted, fast);
    const auto want = read_record_values_checked(v, wanted, checked);
    ASSERT_EQ(got.has_value(), want.has_value()) << i;
    if (!want) {
      ++failed;
      ASSERT_EQ(got.error().to_string(), want.error().to_string()) << i;
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(expect_same_fields(fast, checked, i));
  }
  EXPECT_GT(failed, 8000u);
}

TEST(RecordFields, ShownDecodeKeepsTheShownPartsAndFailsAsTheWholeDecode) {
  std::mt19937_64 rng(0x5a0e);
  size_t failed = 0;
  for (int i = 0; i < 20000; ++i) {
    const KnowledgeObject ko = random_object(rng);
    // Stored with the header, or as a bare record as older stores hold them.
    std::string v = i % 5 == 0 ? encode_ko(ko) : encode_ko_wire(ko);
    if (i % 2 == 1) damage(v, rng);
    auto whole = decode_ko_stored(v);
    auto shown = decode_ko_shown(v);
    // Keeping only some properties, one of them named twice.
    const std::vector<std::string> only{"c", "absent", "a", "c"};
    auto projected = decode_ko_shown(v, only);
    ASSERT_EQ(shown.has_value(), whole.has_value()) << i;
    ASSERT_EQ(projected.has_value(), whole.has_value()) << i;
    if (!whole) {
      ++failed;
      ASSERT_EQ(shown.error().to_string(), whole.error().to_string()) << i;
      ASSERT_EQ(projected.error().to_string(), whole.error().to_string()) << i;
      continue;
    }
    KnowledgeObject want = mtest::shown_view(*whole);
    ASSERT_EQ(*shown, want) << i;
    std::erase_if(want.properties, [](const auto& p) { return p.first != "a" && p.first != "c"; });
    ASSERT_EQ(*projected, want) << i;
  }
  EXPECT_GT(failed, 3000u);  // damage reaches every part
}

// The decode of what a search reads to list and score an object: the
// kept parts equal the whole decode's, and it fails exactly where and as
// the whole decode does, with and without properties kept.
TEST(RecordFields, AccessDecodeKeepsWhatASearchReadsAndFailsAsTheWholeDecode) {
  std::mt19937_64 rng(0xacce55);
  size_t failed = 0;
  const std::vector<std::string> none;
  const std::vector<std::string> some{"c", "absent", "a", "c"};
  for (int i = 0; i < 20000; ++i) {
    KnowledgeObject ko = random_object(rng);
    if (rng() % 4 == 0) ko.provenance["valid_from"] = varied_value(rng, 1);
    if (rng() % 4 == 0) ko.properties["a"] = varied_value(rng, 2);
    std::string v = i % 5 == 0 ? encode_ko(ko) : encode_ko_wire(ko);
    if (i % 2 == 1) damage(v, rng);
    const auto whole = decode_ko_stored(v);
    for (const auto* only : {&none, &some}) {
      const auto access = decode_ko_access(v, *only);
      ASSERT_EQ(access.has_value(), whole.has_value()) << i;
      if (!whole) {
        failed += only == &none;
        ASSERT_EQ(access.error().to_string(), whole.error().to_string()) << i;
        continue;
      }
      ASSERT_EQ(*access, mtest::access_view(*whole, *only)) << i;
      for (uint64_t t : {0ull, 5ull, 50ull, 99ull, 1000ull}) ASSERT_EQ(access->valid_at(t), whole->valid_at(t)) << t;
    }
  }
  EXPECT_GT(failed, 3000u);  // damage reaches every part
}

// A text of 0 to 20 bytes, mostly ASCII; now and then with a character of
// two, three or four bytes, or with bytes that are not UTF-8 (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate, 0xff),
// anywhere in it, so both ends of the word-at-a-time test are reached.
std::string varied_text(std::mt19937_64& rng) {
  static const std::string pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x80",
                                       "\xe2\x82", "\xc0\x80",     "\xed\xa0\x80",     "\xff"};
  std::string t(rng() % 21, 'a');
  for (char& ch : t) ch = static_cast<char>('a' + rng() % 26);
  if (rng() % 3 == 0) t.insert(rng() % (t.size() + 1), pieces[rng() % (rng() % 4 == 0 ? 8 : 3)]);
  return t;
}

// `ko`'s record with its properties written as the list given: names in
// any order, a name more than once.
std::string with_properties(const KnowledgeObject& ko, const std::vector<std::pair<std::string, Value>>& properties) {
  KnowledgeObject bare = ko;
  bare.properties.clear();
  std::string record = encode_ko(bare);
  Enc lead;  // the fields before the properties
  lead.koid(ko.koid);
  lead.u64(ko.version);
  lead.u64(ko.commit_ts);
  lead.str(ko.metadata.type_name);
  lead.opt_str(ko.metadata.tenant);
  lead.u32(ko.metadata.schema_version);
  lead.count(ko.metadata.tags.size());
  for (const auto& t : ko.metadata.tags) lead.str(t);
  Enc props;
  props.count(properties.size());
  for (const auto& [name, value] : properties) {
    props.str(name);
    enc_value(props, value);
  }
  return record.replace(lead.buffer().size(), 8, props.buffer());
}

// Equal as decoded copies are, floats by their bits (damage may make NaNs).
void expect_same_object(const KnowledgeObject& got, const KnowledgeObject& want, int i) {
  KnowledgeObject got_rest = got;
  KnowledgeObject want_rest = want;
  got_rest.properties.clear();
  want_rest.properties.clear();
  ASSERT_EQ(got_rest, want_rest) << i;
  ASSERT_EQ(got.properties.size(), want.properties.size()) << i;
  for (auto g = got.properties.begin(), w = want.properties.begin(); w != want.properties.end(); ++g, ++w) {
    ASSERT_EQ(g->first, w->first) << i;
    ASSERT_EQ(g->second.debug(), w->second.debug()) << i << " " << w->first;
  }
}

// The shown decode's fast path against the checked decode it falls back
// to, over values of every kind (nested too), texts that are or are not
// UTF-8, names out of order or repeated, bare records and damaged bytes:
// the same records accepted, the same errors, the same objects, with and
// without a list of the properties kept.
TEST(RecordFields, FastShownDecodeAnswersAsTheCheckedDecode) {
  std::mt19937_64 rng(0x5d0e);
  const std::vector<std::string> only{"c", "absent", "a", "c"};
  size_t failed = 0;
  size_t accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    KnowledgeObject ko = random_object(rng);
    if (rng() % 4 == 0) ko.metadata.type_name = varied_text(rng);
    if (rng() % 4 == 0) ko.security.owner = varied_text(rng);
    if (rng() % 4 == 0) ko.origin = Origin::agent(varied_text(rng));
    if (rng() % 4 == 0) ko.provenance[varied_text(rng)] = Value::text(varied_text(rng));
    if (rng() % 4 == 0) ko.provenance["v"] = varied_value(rng, 2);
    if (rng() % 4 == 0) ko.security.acl.push_back({varied_text(rng), Action::Delete, Effect::Deny});
    std::vector<std::pair<std::string, Value>> properties;
    for (uint64_t p = rng() % 6; p > 0; --p) {
      static const char* const kNames[] = {"a", "b", "c", "absent", ""};
      std::string name = rng() % 4 == 0 ? varied_text(rng) : kNames[rng() % 5];
      properties.emplace_back(std::move(name), rng() % 3 == 0 ? Value::text(varied_text(rng)) : varied_value(rng, 2));
    }
    // Mostly in the writer's order, names unique.
    if (rng() % 4 != 0) {
      std::ranges::sort(properties, {}, &std::pair<std::string, Value>::first);
      std::erase_if(properties, [&, last = std::optional<std::string>()](const auto& p) mutable {
        const bool repeated = last == p.first;
        last = p.first;
        return repeated;
      });
    }
    std::string v = with_properties(ko, properties);
    if (i % 5 != 0) v = std::string(kWireMagic) + std::string("\0\0\0\1", 4) + v;
    if (i % 2 == 1) damage(v, rng);
    for (int b = i % 4 == 3 ? 3 : 0; b > 0 && v.size() > kWireHeaderSize; --b) {
      v[kWireHeaderSize + rng() % (v.size() - kWireHeaderSize)] = static_cast<char>(rng() % 16);
    }
    for (const bool all : {true, false}) {
      const auto kept = all ? std::nullopt : std::optional<std::span<const std::string>>(only);
      KnowledgeObject fast;
      KnowledgeObject checked;
      const auto got = decode_ko_shown_into(v, fast, kept);
      const auto want = decode_ko_shown_checked_into(v, checked, kept);
      ASSERT_EQ(got.has_value(), want.has_value()) << i;
      if (!want) {
        failed += all;
        ASSERT_EQ(got.error().to_string(), want.error().to_string()) << i;
        continue;
      }
      accepted += all;
      ASSERT_NO_FATAL_FAILURE(expect_same_object(fast, checked, i));
      if (all) {
        auto shown = decode_ko_shown(v);
        ASSERT_TRUE(shown) << i;
        ASSERT_NO_FATAL_FAILURE(expect_same_object(*shown, checked, i));
      }
    }
  }
  EXPECT_GT(failed, 15000u);
  EXPECT_GT(accepted, 15000u);
}

TEST(RecordFields, RefusesAValueWithoutTheHeaderOrWithBytesPastTheRecord) {
  KnowledgeObject ko;
  ko.metadata.type_name = "Doc";
  ko.security.owner = "alice";
  RecordFields fields;
  EXPECT_FALSE(read_record_fields(encode_ko(ko), {}, fields).has_value());
  EXPECT_TRUE(read_record_fields(encode_ko_wire(ko), {}, fields).has_value());
  EXPECT_EQ(read_record_fields(encode_ko_wire(ko) + "x", {}, fields).error().code(), ErrorCode::Codec);
}

}  // namespace
}  // namespace zelkor::model
