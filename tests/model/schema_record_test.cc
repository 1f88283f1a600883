/*
 * Tests decode_schema on stored schema records in two forms: an older one that is the body alone,
 * and a current one that starts with SCH2 and adds modes, severities, cardinality and temporal
 * constraints after the same body. Records come from two sources: a small writer (enc_body,
 * wrapped by encode_older and encode_current) that turns a Schema into bytes, and byte helpers
 * that spell records out by hand. The tests decode these and compare the result with a Schema, or
 * with the exact error text for malformed input. A fuzz test then damages written records,
 * evaluates what still decodes and encodes it again.
 */
#include "model/schema_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "model/codec.h"
#include "model/constraint.h"

namespace zelkor::model {
namespace {

using namespace std::string_literals;
using E = CheckExpression;

// ---- a writer for test records, following the layout field by field ------

void enc_expr(Enc& e, const E& x) {
  // Writes the tree in preorder: kind tag, operator byte if the kind has one, then the children.
  // No child count is written, so a reader has to know it from the kind. For example, not(a)
  // becomes tag 5, tag 0, then the text "a".
  e.u8(static_cast<uint8_t>(x.kind));
  switch (x.kind) {
    // Leaves return here, so the loop over children below runs only for the inner kinds.
    case E::Kind::Property: e.str(x.property); return;
    case E::Kind::Literal: enc_value(e, x.literal); return;
    case E::Kind::Compare:
    case E::Kind::Arith: e.u8(x.op); break;
    default: break;
  }
  for (const auto& c : x.children) enc_expr(e, c);
}

// Writes a presence byte, 1 or 0, and the value only when there is one. Doubles go out as f64 and
// other types as u64, which serves both Range and Length bounds; 32-bit optionals go through
// Enc::opt_u32 instead.
template <class T>
void enc_opt(Enc& e, const std::optional<T>& v) {
  e.u8(v ? 1 : 0);
  if (!v) return;
  if constexpr (std::is_same_v<T, double>) {
    e.f64(*v);
  } else {
    e.u64(*v);
  }
}

void enc_domain(Enc& e, const DomainConstraint& d) {
  // The tag comes from kind() while the payload is chosen by the variant's alternative, so the two
  // must agree or the record cannot be read back. An alternative added without its own branch
  // would reach the last one, where std::get throws.
  e.u8(static_cast<uint8_t>(d.kind()));
  if (auto* r = std::get_if<DomainConstraint::Range>(&d.rule)) {
    enc_opt(e, r->min);
    enc_opt(e, r->max);
  } else if (auto* p = std::get_if<DomainConstraint::Pattern>(&d.rule)) {
    e.str(p->regex);
  } else if (auto* l = std::get_if<DomainConstraint::Length>(&d.rule)) {
    enc_opt(e, l->min);
    enc_opt(e, l->max);
  } else if (auto* n = std::get_if<DomainConstraint::Enum>(&d.rule)) {
    e.count(n->values.size());
    for (const auto& v : n->values) enc_value(e, v);
  } else {
    e.str(std::get<DomainConstraint::Format>(d.rule).name);
  }
}

// Takes any sized container of strings, since required names are a vector and allowed names a set.
// A set is written in sorted order, whatever order its names were added in.
void enc_texts(Enc& e, const auto& names) {
  e.count(names.size());
  for (const auto& n : names) e.str(n);
}

// The part both forms share, so a change here changes both. Modes and severities are left out on
// purpose: the older form has no room for them, and encode_current appends them after the body.
void enc_body(Enc& e, const Schema& s) {
  e.str(s.type_name);
  e.u32(s.schema_version);
  enc_texts(e, s.required);
  // The presence byte keeps "no list of allowed names" apart from a list that is present but
  // empty.
  e.u8(s.allowed_properties ? 1 : 0);
  if (s.allowed_properties) enc_texts(e, *s.allowed_properties);
  e.count(s.properties.size());
  for (const auto& p : s.properties) {
    e.str(p.name);
    e.str(p.declared_type);
    e.boolean(p.required);
    e.boolean(p.nullable);
    e.boolean(p.requires_provenance);
    e.count(p.domain.size());
    for (const auto& d : p.domain) enc_domain(e, d);
  }
  e.count(s.unique_constraints.size());
  for (const auto& u : s.unique_constraints) {
    // Scope is written before timing, the reverse of the order in which the UniqueConstraint
    // initializers in these tests give them.
    enc_texts(e, u.properties);
    e.u8(u.scope);
    e.u8(u.timing);
  }
  e.count(s.check_constraints.size());
  for (const auto& c : s.check_constraints) {
    e.str(c.name);
    enc_expr(e, c.expr);
    e.u8(c.timing);
  }
}

std::string encode_older(const Schema& s) {
  Enc e;
  enc_body(e, s);
  return std::move(e).finish();
}

std::string encode_current(const Schema& s) {
  Enc e;
  e.raw("SCH2");
  enc_body(e, s);
  // These pairs carry no count of their own: there is one for each unique constraint, then one for
  // each check, in body order. The reader has to reuse the counts it met in the body.
  for (const auto& u : s.unique_constraints) {
    e.u8(u.mode);
    e.u8(u.severity);
  }
  for (const auto& c : s.check_constraints) {
    e.u8(c.mode);
    e.u8(c.severity);
  }
  // Cardinality and temporal constraints are absent from the body, so each list has its own count
  // and keeps mode and severity inside the entry.
  e.count(s.cardinality_constraints.size());
  for (const auto& c : s.cardinality_constraints) {
    e.str(c.name);
    e.str(c.rel_type);
    e.opt_u32(c.min);
    e.opt_u32(c.max);
    e.u8(c.mode);
    e.u8(c.severity);
  }
  e.count(s.temporal_constraints.size());
  for (const auto& t : s.temporal_constraints) {
    e.str(t.name);
    e.str(t.from);
    e.str(t.to);
    e.u8(t.mode);
    e.u8(t.severity);
  }
  return std::move(e).finish();
}

// ---- raw byte helpers for hand-written records --------------------------

std::string u8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string u32(uint32_t v) {
  std::string s;
  common::put_u32_be(s, v);
  return s;
}
std::string u64(uint64_t v) {
  std::string s;
  common::put_u64_be(s, v);
  return s;
}
// A text as the records hold it: an 8-byte big-endian length, then the bytes. s("t") is nine
// bytes: seven zeros, a 1 and the letter.
std::string s(std::string_view t) { return u64(t.size()) + std::string(t); }

// Covers the five domain rules, bounds present and absent on either side, and eight expression
// kinds in the check "all kinds", so that a round trip passes through each branch of the writer.
Schema full_schema() {
  Schema sc;
  sc.type_name = "person";
  sc.schema_version = 3;
  sc.required = {"email", "name"};
  sc.allowed_properties = std::set<std::string>{"email", "name", "age"};
  sc.properties = {
      {"email", "Text", true, false, true, {{DomainConstraint::Format{"email"}}, {DomainConstraint::Pattern{"@"}}}},
      {"age", "Int", false, true, false, {{DomainConstraint::Range{0.5, std::nullopt}},
                                          {DomainConstraint::Enum{{Value::integer(1), Value::text("x"),
                                                                   Value::list({Value()})}}}}},
      {"name", "Text", false, false, false, {{DomainConstraint::Length{std::nullopt, 40}},
                                             {DomainConstraint::Range{std::nullopt, std::nullopt}}}},
  };
  // After the properties the initializers give timing, scope, severity and mode. The second entry
  // therefore has severity 1 and mode 3; with the two swapped, severity 3 would be out of range.
  sc.unique_constraints = {{{"email"}, 1, UniqueConstraint::kSameTenant, 2, 2},
                           {{"name", "age"}, 0, UniqueConstraint::kAll, 1, 3}};
  using C = E::CompareOp;
  using A = E::ArithOp;
  sc.check_constraints = {
      {"all kinds",
       E::cond(E::and_(E::compare(C::Ge, E::prop("age"), E::lit(Value::integer(0))),
                       E::or_(E::not_(E::prop("x")), E::lit(Value::boolean(true)))),
               E::arith(A::Mul, E::prop("age"), E::lit(Value::floating(2.5))), E::lit(Value::map({}))),
       1, 1, 0},
      {"second", E::compare(C::Ne, E::prop("name"), E::lit(Value::text(""))), 0, 2, 1},
  };
  sc.cardinality_constraints = {{"owners", "owned_by", 1, std::nullopt, 0, 1},
                                {"tags", "tagged", std::nullopt, 5, 2, 3}};
  sc.temporal_constraints = {{"window", "start", "end", 1, 2}};
  return sc;
}

// The bytes are spelled out without the writer above, so a mistake made alike in writer and
// decoder cannot cancel out.
TEST(SchemaRecordTest, HandWrittenRecords) {
  // The older form: the body alone.
  std::string body = s("t") + u32(7) + u64(1) + s("a") + u8(1) + u64(2) + s("a") + s("a") +
                     u64(1) + s("a") + s("Int") + u8(1) + u8(0) + u8(1) + u64(1) + u8(0) + u8(0) +
                     u8(1) + u64(0x4000000000000000) +  // Range max 2.0
                     u64(1) + u64(1) + s("a") + u8(2) + u8(1) +  // unique: [a], scope 2, timing 1
                     u64(1) + s("c") + u8(5) + u8(0) + s("a") + u8(1);  // check: not a, timing 1
  auto older = decode_schema(body);
  ASSERT_TRUE(older.has_value()) << older.error().to_string();
  EXPECT_EQ(older->type_name, "t");
  EXPECT_EQ(older->schema_version, 7u);
  EXPECT_EQ(older->required, std::vector<std::string>{"a"});
  EXPECT_EQ(older->allowed_properties, (std::set<std::string>{"a"}));  // the repeat counts once
  ASSERT_EQ(older->properties.size(), 1u);
  // The flag bytes 1, 0, 1 are required, nullable and requires_provenance. Then comes one domain
  // with tag 0, a Range: min tag 0 means no lower bound, and max tag 1 is followed by the bits of
  // 2.0.
  EXPECT_EQ(older->properties[0],
            (SchemaProperty{"a", "Int", true, false, true, {{DomainConstraint::Range{std::nullopt, 2.0}}}}));
  // The record holds scope 2 and then timing 1, while the initializer names timing first. Mode and
  // severity read as 0 because the older form does not store them.
  EXPECT_EQ(older->unique_constraints, (std::vector<UniqueConstraint>{{{"a"}, 1, 2, 0, 0}}));
  EXPECT_EQ(older->check_constraints,
            (std::vector<CheckConstraint>{{"c", E::not_(E::prop("a")), 1, 0, 0}}));
  EXPECT_TRUE(older->cardinality_constraints.empty());
  EXPECT_TRUE(older->temporal_constraints.empty());

  // The current form: mode before severity, for the unique constraint, the
  // check constraint, then inside cardinality and temporal constraints.
  std::string current = "SCH2" + body + u8(2) + u8(1) + u8(3) + u8(2) +
                        u64(1) + s("card") + s("rel") + u8(1) + u32(4) + u8(0) + u8(1) + u8(0) +
                        u64(1) + s("tmp") + s("from") + s("to") + u8(2) + u8(1);
  // The body holds one unique constraint and one check, so the four bytes after it, 2, 1, 3, 2,
  // are two pairs of mode and severity.
  auto cur = decode_schema(current);
  ASSERT_TRUE(cur.has_value()) << cur.error().to_string();
  EXPECT_EQ(cur->unique_constraints[0].mode, 2);
  EXPECT_EQ(cur->unique_constraints[0].severity, 1);
  EXPECT_EQ(cur->check_constraints[0].mode, 3);
  EXPECT_EQ(cur->check_constraints[0].severity, 2);
  // Tag 1 and the number 4 give the minimum, tag 0 means no maximum, and the bytes 1, 0 are mode 1
  // and severity 0. The initializer lists severity first, hence 0, 1 here and 1, 2 in the temporal
  // constraint below.
  EXPECT_EQ(cur->cardinality_constraints,
            (std::vector<CardinalityConstraint>{{"card", "rel", 4, std::nullopt, 0, 1}}));
  EXPECT_EQ(cur->temporal_constraints, (std::vector<TemporalConstraint>{{"tmp", "from", "to", 1, 2}}));

  // The smallest current form: magic, body, two empty lists.
  std::string bare = s("t") + u32(0) + u64(0) + u8(0) + u64(0) + u64(0) + u64(0);
  auto smallest = decode_schema("SCH2" + bare + u64(0) + u64(0));
  ASSERT_TRUE(smallest.has_value());
  EXPECT_EQ(*smallest, *decode_schema(bare));
}

TEST(SchemaRecordTest, BothFormsRoundTrip) {
  Schema sc = full_schema();
  auto cur = decode_schema(encode_current(sc));
  ASSERT_TRUE(cur.has_value()) << cur.error().to_string();
  EXPECT_EQ(*cur, sc);

  auto older = decode_schema(encode_older(sc));
  ASSERT_TRUE(older.has_value()) << older.error().to_string();
  // What the older form can carry of the full schema: modes and severities fall back to 0, and
  // both lists that exist only in the current form come back empty.
  Schema want = sc;
  for (auto& u : want.unique_constraints) u.mode = u.severity = 0;
  for (auto& c : want.check_constraints) c.mode = c.severity = 0;
  want.cardinality_constraints.clear();
  want.temporal_constraints.clear();
  EXPECT_EQ(*older, want);
}

TEST(SchemaRecordTest, MalformedRecords) {
  // These prefixes are well formed up to the field a case breaks, so the decoder gets as far as
  // that field and the expected error can come from nowhere earlier. The head is 21 bytes: 9 for
  // the type name, 4 for the version, 8 for the count of required names.
  const std::string head = s("t") + u32(0) + u64(0);  // type, version, no required
  const std::string prop = s("p") + s("Int") + u8(0) + u8(0) + u8(0);
  const std::string no_props_unique = u8(0) + u64(0) + u64(0);
  const std::string one_domain = head + u8(0) + u64(1) + prop + u64(1);
  // The first nine bytes taken are the tag for no allowed list and a zero property count. A zero
  // count of unique constraints follows, then one check whose expression each case supplies.
  const std::string one_check = head + no_props_unique.substr(0, 9) + u64(0) + u64(1) + s("c");
  const std::string good_current = encode_current(full_schema());
  struct Case {
    const char* label;
    std::string record;
    const char* want;
  };
  // The s suffix on literals with zero bytes matters: a plain literal would end at the first zero
  // and the case would test a shorter record. The huge count uses head.substr(0, 13) to drop the
  // count of required names and put 2^40 in its place, so reading fails at the length of the first
  // name.
  const std::vector<Case> cases = {
      {"empty", "", "CODEC: truncated u64"},
      {"shorter than the magic", "SCH", "CODEC: truncated u64"},
      {"text past the end", u64(5) + "abc", "CODEC: truncated byte string"},
      {"text not utf-8", s("\xff") + u32(0), "CODEC: invalid utf-8"},
      {"version cut", s("t") + "\0\0"s, "CODEC: truncated u32"},
      {"allowed tag", head + u8(2), "CODEC: invalid allowed_properties tag 2"},
      {"bool tag", head + u8(0) + u64(1) + s("p") + s("Int") + u8(2), "CODEC: invalid bool tag 2"},
      {"domain tag", one_domain + u8(5), "CODEC: invalid domain tag 5"},
      {"range min tag", one_domain + u8(0) + u8(2), "CODEC: invalid min tag 2"},
      {"range max tag", one_domain + u8(0) + u8(0) + u8(3), "CODEC: invalid max tag 3"},
      {"range f64 cut", one_domain + u8(0) + u8(1) + "\1\2"s, "CODEC: truncated f64"},
      {"length min tag", one_domain + u8(2) + u8(7), "CODEC: invalid min tag 7"},
      {"enum value tag", one_domain + u8(3) + u64(1) + u8(9), "CODEC: invalid value tag 9"},
      {"scope", head + u8(0) + u64(0) + u64(1) + u64(1) + s("a") + u8(3), "CODEC: invalid scope tag 3"},
      {"unique timing", head + u8(0) + u64(0) + u64(1) + u64(0) + u8(0) + u8(2),
       "CODEC: invalid timing tag 2"},
      {"expr tag", one_check + u8(8), "CODEC: invalid expr tag 8"},
      {"compare op", one_check + u8(2) + u8(6), "CODEC: invalid compare op tag 6"},
      {"arith op", one_check + u8(6) + u8(4), "CODEC: invalid arith op tag 4"},
      {"check timing", one_check + u8(0) + s("a") + u8(2), "CODEC: invalid timing tag 2"},
      {"body with a trailing byte", head + no_props_unique + u64(0) + "x", "CODEC: trailing 1 bytes"},
      {"huge list count without items", head.substr(0, 13) + u64(uint64_t{1} << 40), "CODEC: truncated u64"},
      // A current form that fails anywhere is read again as a body from
      // offset 0, whose type-name length then runs past the end: that error
      // is reported.
      {"current form with one extra byte", good_current + "x", "CODEC: truncated byte string"},
      {"current form cut short", good_current.substr(0, good_current.size() - 1),
       "CODEC: truncated byte string"},
  };
  for (const auto& c : cases) {
    auto r = decode_schema(c.record);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().to_string(), c.want) << c.label;
  }
}

// Mode and severity bytes: the top values are accepted, one past them is
// refused (and, in the current form, reported through the body reading).
TEST(SchemaRecordTest, ModeAndSeverityBounds) {
  Schema sc;
  sc.type_name = "t";
  sc.unique_constraints = {{{"a"}, 0, 0, 0, 0}};
  // Works on a copy, so the calls do not affect one another. All other fields stay valid, which
  // leaves the two bytes under test as the sole reason for a refusal.
  auto with = [&sc](uint8_t mode, uint8_t severity) {
    Schema t = sc;
    t.unique_constraints[0].mode = mode;
    t.unique_constraints[0].severity = severity;
    return decode_schema(encode_current(t));
  };
  auto off = with(kModeOff, 2);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->unique_constraints[0].mode, kModeOff);
  EXPECT_EQ(off->unique_constraints[0].severity, 2);
  // The schema's single constraint is switched off, so none counts as enabled although one is
  // present.
  EXPECT_FALSE(off->has_enabled_constraints());
  for (auto [mode, severity] : {std::pair<uint8_t, uint8_t>{4, 0}, {0, 3}}) {
    auto r = with(mode, severity);
    ASSERT_FALSE(r.has_value());
    // Read again as a body, the record has SCH2 as the upper half of its type-name length, far
    // more than the bytes that follow, so the message does not mention the bad mode or severity.
    EXPECT_EQ(r.error().to_string(), "CODEC: truncated byte string");
  }

  Schema card;
  card.type_name = "t";
  // Severity comes before mode in this initializer, so the 4 is a severity out of range and mode
  // is a valid 0. It checks that the bound also holds inside the cardinality list.
  card.cardinality_constraints = {{"c", "r", std::nullopt, std::nullopt, 4, 0}};
  EXPECT_FALSE(decode_schema(encode_current(card)).has_value());
}

// Depth counts nodes, the property included: nested(1) is x alone and nested(3) is not(not(x)).
E nested(size_t depth) {
  E e = E::prop("x");
  for (size_t i = 1; i < depth; ++i) e = E::not_(std::move(e));
  return e;
}

TEST(SchemaRecordTest, ExpressionNestingIsBounded) {
  Schema sc;
  sc.type_name = "t";
  // Exactly at the bound, which must still be accepted; an off-by-one in the decoder's limit would
  // fail here.
  sc.check_constraints = {{"deep", nested(kMaxExprDepth), 0, 0, 0}};
  auto ok = decode_schema(encode_older(sc));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->check_constraints[0].expr, sc.check_constraints[0].expr);

  // A crafted record nesting far deeper than the bound: refused, without
  // recursing through all of it.
  std::string record = s("t") + u32(0) + u64(0) + u8(0) + u64(0) + u64(0) + u64(1) + s("deep") +
                       std::string(1000000, '\x05') + u8(0) + s("x") + u8(0);
  // The byte 5 is the tag of not, so the record holds a million of them around a property. It is
  // complete and well formed otherwise, which leaves depth as the only ground for refusal.
  auto r = decode_schema(record);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "CODEC: expression nesting deeper than 128");
}

// Lets a run choose its number of inputs through the environment; an unset or empty variable gives
// the fallback.
size_t fuzz_iterations(size_t fallback) {
  const char* env = std::getenv("ZELKOR_FUZZ_ITERS");
  if (env && *env) return std::strtoull(env, nullptr, 10);
  return fallback;
}

// Random damage to valid records of both forms, and random bytes: decoding
// never crashes, and whatever decodes re-encodes to a stable record.
TEST(SchemaRecordTest, FuzzedRecords) {
  // The fixed seed makes each run produce the same inputs, so a failure can be repeated with the
  // same iteration count.
  std::mt19937_64 rng(0x5c4e3a);
  const std::vector<std::string> seeds = {encode_current(full_schema()), encode_older(full_schema())};
  const size_t iters = fuzz_iterations(3000);
  size_t decoded = 0;
  ConstraintEvaluator evaluator;
  // Values for the properties the seed schema names, of several kinds, so
  // that arithmetic, comparisons and domain checks meet mixed operands.
  const PropertyMap probe = {{"age", Value::integer(std::numeric_limits<int64_t>::min())},
                             {"email", Value::text("a@b.co")},
                             {"name", Value::floating(-0.0)},
                             {"x", Value::list({})},
                             {"start", Value::integer(-1)},
                             {"end", Value::text("z")}};
  for (size_t i = 0; i < iters; ++i) {
    std::string rec;
    // One input in ten is random bytes, and half of those get the magic in front so that the
    // current form's reader sees noise too. With 3000 iterations that makes 300 random inputs, 150
    // of them with the magic.
    if (i % 10 == 0) {
      rec.resize(rng() % 64);
      for (auto& c : rec) c = static_cast<char>(rng());
      if (i % 20 == 0) rec = "SCH2" + rec;
    } else {
      // Even iterations damage the current form and odd ones the older form.
      rec = seeds[i % seeds.size()];
      const size_t edits = 1 + rng() % 4;
      // A cut at offset 0 leaves nothing to edit, and the modulo by size below would then divide
      // by zero, so the loop stops on an empty record.
      for (size_t k = 0; k < edits && !rec.empty(); ++k) {
        size_t at = rng() % rec.size();
        switch (rng() % 4) {
          case 0: rec[at] = static_cast<char>(rng()); break;
          case 1: rec.resize(at); break;
          case 2: rec.insert(at, 1, static_cast<char>(rng())); break;
          default: rec[at] = static_cast<char>(rng() % 10); break;  // small counts and tags
        }
      }
    }
    auto r = decode_schema(rec);
    if (!r) {
      EXPECT_EQ(r.error().code(), ErrorCode::Codec);
      continue;
    }
    ++decoded;
    // Whatever decodes can be evaluated: damaged trees, operators and
    // patterns become violations, never a crash.
    ConstraintResult checked = evaluator.evaluate_full(*r, probe, nullptr, std::nullopt, std::nullopt);
    checked.merge(evaluator.evaluate_cardinality(*r, {}, std::nullopt));
    (void)std::move(checked).into_kresult();
    // The damaged input itself is no reference, as it may be in the older form or repeat an
    // allowed name that the set keeps once. So the first encoding is decoded and encoded again,
    // and the two encodings must match. Comparing bytes also works for a NaN bound, which is not
    // equal to itself.
    std::string again = encode_current(*r);
    auto r2 = decode_schema(again);
    ASSERT_TRUE(r2.has_value()) << r2.error().to_string();
    EXPECT_EQ(encode_current(*r2), again);
  }
  // Stores both counts with the test's results, showing how many damaged inputs got past the
  // decoder to the evaluation; no minimum is required.
  RecordProperty("inputs", static_cast<int>(iters));
  RecordProperty("decoded", static_cast<int>(decoded));
}

}  // namespace
}  // namespace zelkor::model
