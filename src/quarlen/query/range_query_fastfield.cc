/*
 * Builds, for one segment, the scorer of a range of terms over a column.
 * FastFieldRangeWeight::scorer picks a search by the field's type, and that search translates the
 * bounds into the order the column stores, opens the column and wraps the matching values in a
 * constant-score doc set. Numbers, dates, text and JSON paths all end in search_on_u64_ff, while
 * IP addresses build a 128-bit doc set of their own. A segment without the column gives an empty
 * scorer, a malformed bound gives an error, and a term of another type than its field aborts.
 * explain and for_each_pruning build the same scorer with boost 1.0 and run it.
 */
#include "quarlen/query/range_query_fastfield.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "quarlen/query/all_scorer.h"
#include "quarlen/query/const_scorer.h"
#include "quarlen/query/empty_scorer.h"
#include "quarlen/query/range_doc_set.h"

namespace zelkor::quarlen::query {
namespace {

using columnar::ColumnType;
using columnar::DynamicColumnHandle;

// For mistakes of the calling code, which have no Result to travel in. Being noreturn, it can also
// end scorer, whose switch leaves the facet case without a value.
[[noreturn]] void broken_invariant(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Reads the most significant byte first: six zero bytes, then 0x01 and 0x02, give 258. Any length
// other than eight gives nullopt, which the callers turn into InvalidArgument.
std::optional<uint64_t> be_u64(std::string_view bytes) {
  if (bytes.size() != 8) return std::nullopt;
  uint64_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0xff would otherwise widen to all
  // ones and overwrite the bytes already shifted in.
  for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

BoxedScorer empty() { return std::make_unique<EmptyScorer>(); }

// The columns of the name, in type-code order.
Result<std::vector<DynamicColumnHandle>> columns_named(const SegmentReader& reader, std::string_view name) {
  return ZK_TRY(reader.fast_fields().columnar().read_columns(name));
}

// The order of `types` has no effect: the first column whose type is among them wins. nullopt
// means that no column fits, while a failed read comes back as an error.
Result<std::optional<DynamicColumnHandle>> first_of(const SegmentReader& reader, std::string_view name,
                                                    std::initializer_list<ColumnType> types) {
  for (auto& handle : ZK_TRY(columns_named(reader, name))) {
    if (std::ranges::find(types, handle.column_type) != types.end()) return handle;
  }
  return std::nullopt;
}

Bound<uint64_t> to_u64_bound(const sstable::OrdBound& b) {
  switch (b.kind) {
    case sstable::OrdBound::Kind::Included: return Bound<uint64_t>::included(b.value);
    case sstable::OrdBound::Kind::Excluded: return Bound<uint64_t>::excluded(b.value);
    case sstable::OrdBound::Kind::Unbounded: break;
  }
  return Bound<uint64_t>::unbounded();
}

sstable::KeyBound to_key_bound(const Bound<std::string>& b) {
  switch (b.kind) {
    case Bound<std::string>::Kind::Included: return sstable::KeyBound::included(b.value);
    case Bound<std::string>::Kind::Excluded: return sstable::KeyBound::excluded(b.value);
    case Bound<std::string>::Kind::Unbounded: break;
  }
  return sstable::KeyBound::unbounded();
}

// Text and bytes: the byte bounds become term-ordinal bounds through the
// column's dictionary.
Result<BoxedScorer> search_on_terms(const SegmentReader& reader, std::string_view name, ColumnType type,
                                    const BoundsRange<std::string>& bounds, Score boost) {
  auto handle = ZK_TRY(first_of(reader, name, {type}));
  if (!handle) return empty();
  columnar::DynamicColumn column = ZK_TRY(handle->open());
  // std::get throws on the wrong alternative, so the choice here has to follow the type first_of
  // was asked for. A StrColumn is used through its BytesColumn base, which lets both kinds share
  // the dictionary lookup.
  columnar::BytesColumn* terms = type == ColumnType::Str ? &std::get<columnar::StrColumn>(column)
                                                          : &std::get<columnar::BytesColumn>(column);
  // The column stores ordinals rather than terms, so the byte bounds are resolved once here and
  // the search itself compares only integers.
  const auto [lo, hi] = ZK_TRY(terms->dictionary->term_bounds_to_ord(to_key_bound(bounds.lower_bound),
                                                                     to_key_bound(bounds.upper_bound)));
  return search_on_u64_ff(std::move(terms->ordinals), boost, BoundsRange<uint64_t>(to_u64_bound(lo), to_u64_bound(hi)));
}

Result<BoxedScorer> search_on_u64_column(const SegmentReader& reader, std::string_view name,
                                         std::initializer_list<ColumnType> types, const BoundsRange<uint64_t>& bounds,
                                         Score boost) {
  // The span points into the initializer list's temporary array, so it must not be kept beyond
  // this call.
  const std::span<const ColumnType> accepted(types.begin(), types.size());
  auto column = ZK_TRY(reader.fast_fields().u64_column_named(name, accepted));
  if (!column) return empty();
  return search_on_u64_ff(std::move(column->first), boost, bounds);
}

// An octet that wraps to 0 carries into the one before it: last octets 00 ff become 01 00. The
// all-0xff address would wrap to all zeros, so the caller rules it out first.
Ipv6Addr next_address(Ipv6Addr a) {
  for (int i = 15; i >= 0; --i) {
    if (++a.octets[static_cast<size_t>(i)] != 0) break;
  }
  return a;
}

// The test sees the octet before the decrement: one that was 0 becomes 0xff and borrows from the
// octet before it, so 01 00 becomes 00 ff. The all-zero address would wrap to all 0xff, so the
// caller rules it out first.
Ipv6Addr previous_address(Ipv6Addr a) {
  for (int i = 15; i >= 0; --i) {
    if (a.octets[static_cast<size_t>(i)]-- != 0) break;
  }
  return a;
}

Result<BoxedScorer> search_on_ip(const SegmentReader& reader, std::string_view name, const BoundsRange<Term>& bounds,
                                 Score boost) {
  // The bounds are checked before the column is looked up, so a wrong term is an error even in a
  // segment that lacks the column.
  const auto addresses = ZK_TRY(bounds.map_bound_res([](const Term& t) -> Result<Ipv6Addr> {
    const std::string_view v = t.value_bytes();
    if (t.typ() != Type::IpAddr || v.size() != 16) {
      return std::unexpected(QuarlenError::invalid_argument("Expected ip address"));
    }
    Ipv6Addr a;
    std::copy(v.begin(), v.end(), a.octets.begin());
    return a;
  }));
  auto handle = ZK_TRY(first_of(reader, name, {ColumnType::IpAddr}));
  if (!handle) return empty();
  columnar::DynamicColumn opened = ZK_TRY(handle->open());
  auto& column = std::get<columnar::Column<Ipv6Addr>>(opened);
  constexpr Ipv6Addr kFirst{};
  Ipv6Addr kLast;
  kLast.octets.fill(0xff);
  using K = Bound<Ipv6Addr>::Kind;
  // An unbounded side takes the column's own extreme. The doc set wants two inclusive ends, so an
  // excluded address moves one step inward.
  Ipv6Addr lo = column.values->min_value();
  if (addresses.lower_bound.kind == K::Included) lo = addresses.lower_bound.value;
  if (addresses.lower_bound.kind == K::Excluded) {
    // No address lies above the last one. Stepping past it would wrap to zero and open the range
    // to every address.
    if (addresses.lower_bound.value == kLast) return empty();
    lo = next_address(addresses.lower_bound.value);
  }
  Ipv6Addr hi = column.values->max_value();
  if (addresses.upper_bound.kind == K::Included) hi = addresses.upper_bound.value;
  if (addresses.upper_bound.kind == K::Excluded) {
    if (addresses.upper_bound.value == kFirst) return empty();
    hi = previous_address(addresses.upper_bound.value);
  }
  return std::make_unique<ConstScorer>(
      std::make_unique<RangeDocSet<Ipv6Addr>>(columnar::ValueRange<Ipv6Addr>{lo, hi}, std::move(column)), boost);
}

// A wrong type and a wrong length give the same error. The value stays in its stored u64 form,
// with no conversion between number types.
Result<BoundsRange<uint64_t>> number_bounds(const BoundsRange<Term>& bounds) {
  return bounds.map_bound_res([](const Term& t) -> Result<uint64_t> {
    const Type typ = t.typ();
    const bool numeric = typ == Type::U64 || typ == Type::I64 || typ == Type::Date || typ == Type::F64;
    const std::optional<uint64_t> v = numeric ? be_u64(t.value_bytes()) : std::nullopt;
    if (!v) {
      return std::unexpected(
          QuarlenError::invalid_argument(fmt::format("Expected term with u64, i64, f64 or date, but got {}", t.debug())));
    }
    return *v;
  });
}

// A JSON term's path and its value (type code and bytes).
struct JsonLeaf {
  std::string path;
  std::string value;  // code byte, then the value bytes
};

JsonLeaf json_leaf(const Term& t) {
  std::optional<std::string> path = t.get_json_path();
  if (!path) broken_invariant("expected json type in term");
  // The value bytes hold the path, one byte after it, then the type code: with a path of 3 bytes
  // the value starts at offset 4. The code byte has to be there, as the callers read the type from
  // it and strip it with substr(1).
  std::string value(t.value_bytes().substr(path->size() + 1));
  if (value.empty()) broken_invariant("expected json type in term");
  return {std::move(*path), std::move(value)};
}

Result<BoxedScorer> search_on_json(const SegmentReader& reader, const FieldEntry& entry,
                                   const BoundsRange<Term>& bounds, const Term& first, Score boost) {
  // The column is named as the writer names it: the field's name, 0x01, the
  // path as the term stores it (never re-split at its dots).
  const JsonLeaf leaf = json_leaf(first);
  const std::string name = entry.name + '\x01' + leaf.path;
  // The type of `first` picks the branch below. Each branch then checks both bounds against it, so
  // a text bound paired with a number is an error.
  const Type value_type = ValueBytes(leaf.value).typ();
  const BoundsRange<JsonLeaf> leaves = bounds.map_bound(json_leaf);
  auto unsupported = [] {
    return std::unexpected(QuarlenError::invalid_argument("unsupported value bytes type in json term value_bytes Json"));
  };
  switch (value_type) {
    case Type::Date:
    case Type::U64:
    case Type::I64:
    case Type::F64: {
      // Each bound keeps its own number type: a range from 1 to 2.5 mixes them.
      struct Raw {
        Type type;
        uint64_t value;
      };
      const auto raw = ZK_TRY(leaves.map_bound_res([&](const JsonLeaf& l) -> Result<Raw> {
        const Type t = ValueBytes(l.value).typ();
        // Dates pair only with dates, while the three number types mix freely: U64 1 with F64 2.5
        // passes, a date with U64 1 does not.
        const bool fits = value_type == Type::Date ? t == Type::Date : t == Type::U64 || t == Type::I64 || t == Type::F64;
        const std::optional<uint64_t> v = be_u64(std::string_view(l.value).substr(1));
        if (!v || !fits) return unsupported();
        return Raw{t, *v};
      }));
      if (value_type == Type::Date) {
        return search_on_u64_column(reader, name, {ColumnType::DateTime},
                                    raw.map_bound([](const Raw& r) { return r.value; }), boost);
      }
      constexpr ColumnType kNumbers[] = {ColumnType::F64, ColumnType::I64, ColumnType::U64};
      // The same path may be stored as a different number type in each segment, so the bounds can
      // be converted only once the column is found and its type, column->second, is known.
      auto column = ZK_TRY(reader.fast_fields().u64_column_named(name, kNumbers));
      if (!column) return empty();
      auto convert = [&](const Bound<Raw>& b, bool is_lower) {
        if (b.is_unbounded()) return JsonNumberBound{false, Bound<uint64_t>::unbounded()};
        // Each Bound instantiation has its own Kind type, hence the cast. It relies on the
        // enumerators having the same values in both, which holds as they come from one template.
        const Bound<uint64_t> v{static_cast<Bound<uint64_t>::Kind>(b.kind), b.value.value};
        return json_number_bound(v, b.value.type, column->second, is_lower);
      };
      const JsonNumberBound lo = convert(raw.lower_bound, true);
      const JsonNumberBound hi = convert(raw.upper_bound, false);
      // One side that no value satisfies empties the whole range, whatever the other side says.
      if (lo.empty || hi.empty) return empty();
      return search_on_u64_ff(std::move(column->first), boost, BoundsRange<uint64_t>(lo.bound, hi.bound));
    }
    case Type::Str: {
      const auto text = ZK_TRY(leaves.map_bound_res([&](const JsonLeaf& l) -> Result<std::string> {
        if (ValueBytes(l.value).typ() != Type::Str) return unsupported();
        return l.value.substr(1);
      }));
      return search_on_terms(reader, name, ColumnType::Str, text, boost);
    }
    default: return unsupported();
  }
}

}  // namespace

// Reduces both bounds to an inclusive start and end. With column values from 5 to 40, a lower
// bound excluding 9 and no upper bound give 10 to 40.
BoxedScorer search_on_u64_ff(columnar::Column<uint64_t> column, Score boost, const BoundsRange<uint64_t>& bounds) {
  using K = Bound<uint64_t>::Kind;
  const uint64_t min = column.values->min_value();
  const uint64_t max = column.values->max_value();
  uint64_t start = min;
  if (bounds.lower_bound.kind == K::Included) start = bounds.lower_bound.value;
  if (bounds.lower_bound.kind == K::Excluded) {
    // Nothing is above the largest u64, and adding 1 would wrap to 0 and match everything. The
    // upper side guards 0 in the same way.
    if (bounds.lower_bound.value == std::numeric_limits<uint64_t>::max()) return empty();
    start = bounds.lower_bound.value + 1;
  }
  // Lets the start > end test catch a range wholly below the column: 1 to 3 on values from 5
  // becomes 5 to 3, which is empty.
  start = std::max(start, min);
  uint64_t end = max;
  if (bounds.upper_bound.kind == K::Included) end = bounds.upper_bound.value;
  if (bounds.upper_bound.kind == K::Excluded) {
    if (bounds.upper_bound.value == 0) return empty();
    end = bounds.upper_bound.value - 1;
  }
  if (start > end) return empty();
  // Covering all the values is not enough: only a Full index has a value for each document. With
  // another index kind, documents without a value must stay out, so the doc set is needed.
  if (min >= start && max <= end && column.index.kind() == columnar::IndexKind::Full) {
    auto all = std::make_unique<AllScorer>(column.num_docs());
    if (boost == 1.0f) return all;
    return std::make_unique<ConstScorer>(std::move(all), boost);
  }
  return std::make_unique<ConstScorer>(
      std::make_unique<RangeDocSet<uint64_t>>(columnar::ValueRange<uint64_t>{start, end}, std::move(column)), boost);
}

// An unbounded bound or one of the column's own type passes through unchanged. Otherwise the
// result is inclusive, unbounded or empty: an F64 column takes the nearest double on the inner
// side, an integer column the nearest integer. An upper bound of 2.5 on an I64 column becomes an
// inclusive 2.
JsonNumberBound json_number_bound(const Bound<uint64_t>& bound, Type value_type, ColumnType column, bool is_lower) {
  using K = Bound<uint64_t>::Kind;
  if (bound.is_unbounded()) return {false, bound};
  const bool same = (value_type == Type::U64 && column == ColumnType::U64) ||
                    (value_type == Type::I64 && column == ColumnType::I64) ||
                    (value_type == Type::F64 && column == ColumnType::F64);
  if (same) return {false, bound};
  // long double holds every u64, i64 and f64 value exactly, so the
  // comparisons below are exact.
  long double v = 0;
  if (value_type == Type::U64) v = static_cast<long double>(bound.value);
  if (value_type == Type::I64) v = static_cast<long double>(u64_to_i64(bound.value));
  if (value_type == Type::F64) v = static_cast<long double>(u64_to_f64(bound.value));
  // NaN compares false with everything, so no value satisfies it. Left in, it would pass the limit
  // checks below and reach an integer cast that is undefined for it.
  if (std::isnan(v)) return {true, {}};
  const bool excluded = bound.kind == K::Excluded;
  if (column == ColumnType::F64) {
    double d = static_cast<double>(v);
    if (is_lower) {
      // Conversion to double may round to the wrong side. A U64 lower bound of 9007199254740993
      // becomes 9007199254740992, which is too low, so it steps up to 9007199254740994. An
      // excluded bound that converts exactly takes the same step.
      if (static_cast<long double>(d) < v || (excluded && static_cast<long double>(d) == v)) {
        d = std::nextafter(d, std::numeric_limits<double>::infinity());
      }
      if (d == 0.0) d = -0.0;  // -0.0 equals 0 and orders below +0.0
    } else {
      if (static_cast<long double>(d) > v || (excluded && static_cast<long double>(d) == v)) {
        d = std::nextafter(d, -std::numeric_limits<double>::infinity());
      }
      // Assigns +0.0 whichever zero d holds, so that an upper bound of 0 admits both stored zeros.
      if (d == 0.0) d = 0.0;
    }
    return {false, Bound<uint64_t>::included(f64_to_u64(d))};
  }
  const bool is_u64 = column == ColumnType::U64;
  const long double cmin = is_u64 ? 0.0L : static_cast<long double>(std::numeric_limits<int64_t>::min());
  const long double cmax = is_u64 ? static_cast<long double>(std::numeric_limits<uint64_t>::max())
                                  : static_cast<long double>(std::numeric_limits<int64_t>::max());
  // Call only after the limit checks: casting a floating value outside the integer's range is
  // undefined.
  auto stored = [&](long double x) {
    return is_u64 ? static_cast<uint64_t>(x) : i64_to_u64(static_cast<int64_t>(x));
  };
  if (is_lower) {
    // Included 2 stays 2 and excluded 2 becomes 3, while 2.5 becomes 3 either way.
    const long double x = excluded ? std::floor(v) + 1 : std::ceil(v);
    if (x > cmax) return {true, {}};
    // At or below the column's minimum the bound excludes nothing: a lower bound of -5 on a U64
    // column is unbounded, while an upper bound of -5 there is empty.
    if (x <= cmin) return {false, Bound<uint64_t>::unbounded()};
    return {false, Bound<uint64_t>::included(stored(x))};
  }
  // Mirrors the lower side: included 2 stays 2, excluded 2 becomes 1, and 2.5 becomes 2 either
  // way.
  const long double x = excluded ? std::ceil(v) - 1 : std::floor(v);
  if (x < cmin) return {true, {}};
  if (x >= cmax) return {false, Bound<uint64_t>::unbounded()};
  return {false, Bound<uint64_t>::included(stored(x))};
}

Result<BoxedScorer> FastFieldRangeWeight::scorer(const SegmentReader& reader, Score boost) const {
  // Without a bound there is no term to name a field, so every document matches, even one without
  // a value.
  if (bounds_.lower_bound.is_unbounded() && bounds_.upper_bound.is_unbounded()) {
    return std::make_unique<AllScorer>(reader.max_doc());
  }
  // At least one side is bounded here. Its term supplies the field and the type for the whole
  // range, the lower one being preferred.
  const Term& first = bounds_.lower_bound.is_unbounded() ? bounds_.upper_bound.value : bounds_.lower_bound.value;
  const FieldEntry& entry = reader.schema().get_field_entry(first.field());
  const Type term_type = first.typ();
  const Type field_type = entry.field_type.value_type();
  if (term_type != field_type) {
    broken_invariant(fmt::format("Field is of type {}, but got term of type {}", type_name(field_type),
                                 type_name(term_type)));
  }
  const std::string& name = entry.name;
  auto value_bytes = [](const Term& t) { return std::string(t.value_bytes()); };
  switch (field_type) {
    case Type::Str: return search_on_terms(reader, name, ColumnType::Str, bounds_.map_bound(value_bytes), boost);
    case Type::Bytes: return search_on_terms(reader, name, ColumnType::Bytes, bounds_.map_bound(value_bytes), boost);
    case Type::U64:
    case Type::I64:
    case Type::F64:
    case Type::Bool:
    case Type::Date:
      return search_on_u64_column(reader, name, {ColumnType::U64, ColumnType::I64, ColumnType::F64, ColumnType::DateTime},
                                  ZK_TRY(number_bounds(bounds_)), boost);
    case Type::Json: return search_on_json(reader, entry, bounds_, first, boost);
    case Type::IpAddr: return search_on_ip(reader, name, bounds_, boost);
    case Type::Facet: break;
  }
  broken_invariant("a facet field has no fast-field range");
}

Result<Explanation> FastFieldRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  // seek lands on another document when `doc` is not in the range, so only an exact hit is
  // explained.
  if (s->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("Const", s->score());
}

Result<void> FastFieldRangeWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                 const PruningCallback& callback) const {
  BoxedScorer s = ZK_TRY(scorer(reader, 1.0f));
  return for_each_pruning_constant(threshold, *s, callback);
}

}  // namespace zelkor::quarlen::query
