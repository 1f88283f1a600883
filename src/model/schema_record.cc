/*
 * Rebuilds a Schema from its stored bytes. A single Dec cursor passes through nested readers, so
 * the order of the reads is the record layout, and the first failed read ends the decode attempt
 * with its error. Both record forms share one body reader; the current form then goes on to fill
 * in modes and severities and to read the two later lists. Tags and small enum bytes are
 * range-checked as they are read, but whether the schema makes sense as a whole is not checked
 * here.
 */
#include "model/schema_record.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "model/codec.h"

namespace zelkor::model {

namespace {

// Advance reservation of a counted list; longer lists grow as their items
// are read, so a corrupt count cannot drive an allocation.
constexpr uint64_t kListReserveCap = 4096;

KError bad_tag(std::string_view what, uint8_t byte) {
  return KError::codec(fmt::format("invalid {} tag {}", what, byte));
}

// `max` is inclusive: with max 3, byte 3 passes and byte 4 fails as "invalid mode tag 4". Checking
// here lets callers store the byte or cast it to an enum directly.
Result<uint8_t> dec_bounded(Dec& d, std::string_view what, uint8_t max) {
  uint8_t b = ZK_TRY(d.u8());
  if (b > max) return std::unexpected(bad_tag(what, b));
  return b;
}

// The bound equals kModeOff, the highest mode; adding a mode means raising it too.
Result<uint8_t> dec_mode(Dec& d) { return dec_bounded(d, "mode", 3); }
Result<uint8_t> dec_severity(Dec& d) { return dec_bounded(d, "severity", 2); }
Result<uint8_t> dec_scope(Dec& d) { return dec_bounded(d, "scope", 2); }

// The fewest bytes an encoded list entry takes, so that the advance
// reservation never exceeds what the bytes left could hold.
template <class T>
constexpr uint64_t kMinEncoded = 1;  // a Value: its tag
template <>
constexpr uint64_t kMinEncoded<std::string> = 8;  // the length
template <>
constexpr uint64_t kMinEncoded<SchemaProperty> = 27;  // two texts, three bools, a count
template <>
constexpr uint64_t kMinEncoded<DomainConstraint> = 3;  // Range/Length with no bounds
template <>
constexpr uint64_t kMinEncoded<UniqueConstraint> = 10;  // a count, scope, timing
template <>
constexpr uint64_t kMinEncoded<CheckConstraint> = 11;  // a name, a Null literal, timing
// Two text lengths (16), two absent bounds (2), mode and severity (2).
template <>
constexpr uint64_t kMinEncoded<CardinalityConstraint> = 20;
// Three text lengths (24), then mode and severity (2).
template <>
constexpr uint64_t kMinEncoded<TemporalConstraint> = 26;

// Reads a u64-counted list with `item`.
template <class T, class F>
Result<std::vector<T>> dec_list(Dec& d, F&& item) {
  uint64_t n = ZK_TRY(d.u64());
  std::vector<T> out;
  // Only the reservation is limited, not the list length. A count of a million properties with 54
  // bytes left reserves 54 / 27 = 2 slots, and the loop below then stops at the first item that
  // fails to read.
  out.reserve(static_cast<size_t>(std::min({n, kListReserveCap, d.remaining() / kMinEncoded<T>})));
  for (uint64_t i = 0; i < n; ++i) out.push_back(ZK_TRY(item(d)));
  return out;
}

// Gives dec_list a plain callable for text items, since str is a member of Dec.
Result<std::string> dec_text(Dec& d) { return d.str(); }

// A presence byte (its own word in the message) and the item when present.
template <class T, class F>
Result<std::optional<T>> dec_presence(Dec& d, std::string_view word, F&& item) {
  // An absent item takes this one byte and `item` is not called; a present f64 takes nine bytes in
  // all.
  uint8_t b = ZK_TRY(d.u8());
  if (b == 0) return std::optional<T>();
  if (b != 1) return std::unexpected(bad_tag(word, b));
  return std::optional<T>(ZK_TRY(item(d)));
}

// The kind byte matches the position of the alternative in `rule`, which is what
// DomainConstraint::kind() returns. Reordering the variant would break that match.
Result<DomainConstraint> dec_domain(Dec& d) {
  uint8_t kind = ZK_TRY(d.u8());
  DomainConstraint c;
  switch (kind) {
    case 0: {
      DomainConstraint::Range r;
      r.min = ZK_TRY(dec_presence<double>(d, "min", [](Dec& x) { return x.f64(); }));
      r.max = ZK_TRY(dec_presence<double>(d, "max", [](Dec& x) { return x.f64(); }));
      c.rule = std::move(r);
      break;
    }
    case 1:
      c.rule = DomainConstraint::Pattern{ZK_TRY(d.str())};
      break;
    case 2: {
      DomainConstraint::Length l;
      l.min = ZK_TRY(dec_presence<uint64_t>(d, "min", [](Dec& x) { return x.u64(); }));
      l.max = ZK_TRY(dec_presence<uint64_t>(d, "max", [](Dec& x) { return x.u64(); }));
      c.rule = std::move(l);
      break;
    }
    case 3:
      c.rule = DomainConstraint::Enum{ZK_TRY(dec_list<Value>(d, dec_value))};
      break;
    case 4:
      c.rule = DomainConstraint::Format{ZK_TRY(d.str())};
      break;
    default:
      return std::unexpected(KError::codec(fmt::format("invalid domain tag {}", kind)));
  }
  return c;
}

Result<SchemaProperty> dec_property(Dec& d) {
  SchemaProperty p;
  p.name = ZK_TRY(d.str());
  p.declared_type = ZK_TRY(d.str());
  p.required = ZK_TRY(d.boolean());
  p.nullable = ZK_TRY(d.boolean());
  p.requires_provenance = ZK_TRY(d.boolean());
  p.domain = ZK_TRY(dec_list<DomainConstraint>(d, dec_domain));
  return p;
}

// `depth` is the nesting level of the node about to be read (root 1); the
// bound keeps a crafted record from recursing without end.
Result<CheckExpression> dec_expr(Dec& d, size_t depth) {
  // Checked before the node's tag is read, so a node at exactly kMaxExprDepth is accepted and its
  // children are refused.
  if (depth > kMaxExprDepth) return std::unexpected(KError::codec(expr_depth_message()));
  uint8_t kind = ZK_TRY(d.u8());
  using K = CheckExpression::Kind;
  switch (static_cast<K>(kind)) {
    case K::Property:
      return CheckExpression::prop(ZK_TRY(d.str()));
    case K::Literal:
      return CheckExpression::lit(ZK_TRY(dec_value(d)));
    case K::Compare: {
      uint8_t op = ZK_TRY(dec_bounded(d, "compare op", CheckExpression::kCompareOpCount - 1));
      // Operands are read into locals first because C++ leaves the evaluation order of function
      // arguments open; reading them inside the call could swap left and right.
      CheckExpression l = ZK_TRY(dec_expr(d, depth + 1));
      CheckExpression r = ZK_TRY(dec_expr(d, depth + 1));
      return CheckExpression::compare(static_cast<CheckExpression::CompareOp>(op), std::move(l),
                                      std::move(r));
    }
    case K::And:
    case K::Or: {
      CheckExpression l = ZK_TRY(dec_expr(d, depth + 1));
      CheckExpression r = ZK_TRY(dec_expr(d, depth + 1));
      // 3 is the stored tag of And; only 3 and 4 reach this line.
      return kind == 3 ? CheckExpression::and_(std::move(l), std::move(r))
                       : CheckExpression::or_(std::move(l), std::move(r));
    }
    case K::Not:
      return CheckExpression::not_(ZK_TRY(dec_expr(d, depth + 1)));
    case K::Arith: {
      uint8_t op = ZK_TRY(dec_bounded(d, "arith op", CheckExpression::kArithOpCount - 1));
      CheckExpression l = ZK_TRY(dec_expr(d, depth + 1));
      CheckExpression r = ZK_TRY(dec_expr(d, depth + 1));
      return CheckExpression::arith(static_cast<CheckExpression::ArithOp>(op), std::move(l),
                                    std::move(r));
    }
    case K::Conditional: {
      CheckExpression c = ZK_TRY(dec_expr(d, depth + 1));
      CheckExpression t = ZK_TRY(dec_expr(d, depth + 1));
      CheckExpression e = ZK_TRY(dec_expr(d, depth + 1));
      return CheckExpression::cond(std::move(c), std::move(t), std::move(e));
    }
  }
  // Reached when the tag matches no case above.
  return std::unexpected(KError::codec(fmt::format("invalid expr tag {}", kind)));
}

Result<UniqueConstraint> dec_unique(Dec& d) {
  UniqueConstraint u;
  u.properties = ZK_TRY(dec_list<std::string>(d, dec_text));
  // Scope is stored before timing, the reverse of the struct's field order. Both are uint8_t, so
  // swapping these reads would still compile.
  u.scope = ZK_TRY(dec_scope(d));
  u.timing = ZK_TRY(dec_timing(d));
  return u;
}

Result<CheckConstraint> dec_check(Dec& d) {
  CheckConstraint c;
  c.name = ZK_TRY(d.str());
  // The root counts as level 1, so in "not property" the property is read at level 2.
  c.expr = ZK_TRY(dec_expr(d, 1));
  c.timing = ZK_TRY(dec_timing(d));
  return c;
}

Result<CardinalityConstraint> dec_cardinality(Dec& d) {
  CardinalityConstraint c;
  c.name = ZK_TRY(d.str());
  c.rel_type = ZK_TRY(d.str());
  c.min = ZK_TRY(dec_opt_u32(d));
  c.max = ZK_TRY(dec_opt_u32(d));
  c.mode = ZK_TRY(dec_mode(d));
  c.severity = ZK_TRY(dec_severity(d));
  return c;
}

Result<TemporalConstraint> dec_temporal(Dec& d) {
  TemporalConstraint c;
  c.name = ZK_TRY(d.str());
  c.from = ZK_TRY(d.str());
  c.to = ZK_TRY(d.str());
  c.mode = ZK_TRY(dec_mode(d));
  c.severity = ZK_TRY(dec_severity(d));
  return c;
}

// Stops right after the check list and leaves the end-of-record test to the caller, because the
// current form has more bytes to read. Unique and check constraints keep mode 0 and severity 0
// here.
Result<Schema> decode_schema_v1_body(Dec& d) {
  Schema s;
  s.type_name = ZK_TRY(d.str());
  s.schema_version = ZK_TRY(d.u32());
  s.required = ZK_TRY(dec_list<std::string>(d, dec_text));
  uint8_t allowed = ZK_TRY(d.u8());
  // Tag 1 with an empty list gives an empty set, which allows no property name, whereas tag 0
  // leaves the optional empty and sets no limit. Duplicate names collapse in the set.
  if (allowed == 1) {
    std::vector<std::string> names = ZK_TRY(dec_list<std::string>(d, dec_text));
    s.allowed_properties.emplace(std::make_move_iterator(names.begin()),
                                 std::make_move_iterator(names.end()));
  } else if (allowed != 0) {
    return std::unexpected(KError::codec(fmt::format("invalid allowed_properties tag {}", allowed)));
  }
  s.properties = ZK_TRY(dec_list<SchemaProperty>(d, dec_property));
  s.unique_constraints = ZK_TRY(dec_list<UniqueConstraint>(d, dec_unique));
  s.check_constraints = ZK_TRY(dec_list<CheckConstraint>(d, dec_check));
  return s;
}

Result<Schema> decode_current(std::string_view record) {
  Dec d(record.substr(kSchemaMagic.size()));
  Schema s = ZK_TRY(decode_schema_v1_body(d));
  // These pairs carry no count or name and match constraints by position. Two unique constraints
  // and one check constraint take six bytes before the cardinality list.
  for (auto& u : s.unique_constraints) {
    u.mode = ZK_TRY(dec_mode(d));
    u.severity = ZK_TRY(dec_severity(d));
  }
  for (auto& c : s.check_constraints) {
    c.mode = ZK_TRY(dec_mode(d));
    c.severity = ZK_TRY(dec_severity(d));
  }
  s.cardinality_constraints = ZK_TRY(dec_list<CardinalityConstraint>(d, dec_cardinality));
  s.temporal_constraints = ZK_TRY(dec_list<TemporalConstraint>(d, dec_temporal));
  // Leftover bytes make this reading fail, which sends decode_schema to the older form.
  ZK_CHECK(d.finish());
  return s;
}

}  // namespace

Result<Schema> decode_schema(std::string_view record) {
  // An older body starts with the big-endian u64 length of type_name. "SCH2" in that place would
  // mean a name of about 6.0e18 bytes, so the prefix tells the two forms apart.
  if (record.size() >= kSchemaMagic.size() && record.substr(0, kSchemaMagic.size()) == kSchemaMagic) {
    auto current = decode_current(record);
    if (current) return current;
    // Falls through: the older reading decides, and its error is the one
    // reported.
  }
  Dec d(record);
  Schema s = ZK_TRY(decode_schema_v1_body(d));
  ZK_CHECK(d.finish());
  return s;
}

}  // namespace zelkor::model
