/*
 * Feeds random values to a ColumnarWriter and to a Model in the same step, then checks that the
 * written file gives back what the model predicts. A Recorder does the feeding, serialize and
 * open_file turn the writer into a reader, and check_against_model compares the reader with the
 * types, kinds and rows derived by the expected_ functions. Values from both sides meet as text
 * made by show, so one Rows type serves columns of every type. Rows must be recorded in ascending
 * order, because the model's values are compared with a walk over the file's rows. hand_column and
 * FailingOutput serve tests of damaged columns and failing outputs.
 */
#pragma once
// A plain model of what a columnar writer records, a random recorder that
// feeds the writer and the model together, and the comparison of a columnar
// file with the model: every column's type, kind and rows through the typed,
// u64 and coerced views. Shared by the writer's and the merge's tests.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarlen/columnar/column_values/monotonic_mapping.h"
#include "quarlen/columnar/column_values/u64_based.h"
#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/columnar/dynamic_column.h"
#include "quarlen/columnar/numeric_bounds.h"
#include "support/hex.h"

namespace zelkor::quarlen::columnar::qmodel {

using Bytes = std::vector<uint8_t>;
using zelkor::testing::spaced_hex;

// Uses EXPECT because the ASSERT macros work only in functions that return void. After a failed
// write the test is marked as failed and goes on with whatever bytes were written.
inline Bytes serialize(ColumnarWriter& w, uint32_t num_docs) {
  BytesWriter out;
  auto r = w.serialize(num_docs, out);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(out).take();
}

// A failed open is recorded and gives null, so a caller that wants to go on must test for it, as
// check_against_model does.
inline std::shared_ptr<const ColumnarReader> open_file(const Bytes& bytes) {
  auto r = ColumnarReader::open(FileSlice(bytes));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(nullptr);
}

// One name can have several columns of different types, so the type has to select among them.
// Without a match the test fails and the caller gets a default handle.
inline DynamicColumnHandle handle_of(const ColumnarReader& r, std::string_view name, ColumnType type) {
  auto handles = r.read_columns(name).value();
  for (auto& h : handles) {
    if (h.column_type == type) return h;
  }
  ADD_FAILURE() << "no column " << name << " of type " << column_type_name(type);
  return {};
}

template <class T>
inline Column<T> open_as(const ColumnarReader& r, std::string_view name, ColumnType type) {
  auto c = handle_of(r, name, type).open();
  EXPECT_TRUE(c.has_value()) << c.error().to_string();
  return std::get<Column<T>>(std::move(*c));
}

// Index i of the result is the term of ordinal i, which the rows_of overload for BytesColumn
// relies on. The status is read after the loop, since the end of the loop alone does not tell a
// finished stream from a failed one.
inline std::vector<std::string> terms_of(const std::shared_ptr<const sstable::Dictionary>& d) {
  std::vector<std::string> terms;
  auto stream = sstable::StreamerBuilder(d).into_stream().value();
  while (stream.advance()) terms.emplace_back(stream.key());
  EXPECT_TRUE(stream.status().has_value());
  return terms;
}

inline Ipv6Addr ip(uint8_t last, uint8_t first = 0) {
  Ipv6Addr a;
  a.octets[0] = first;
  a.octets[15] = last;
  return a;
}

// ---- Printing values the same way from the model and from a column ----

inline std::string show(int64_t v) { return fmt::format("i{}", v); }
// The leading letter keeps types apart: a signed 5 shows as i5 and an unsigned 5 as u5, so a
// column of the wrong type cannot match by value.
inline std::string show(uint64_t v) { return fmt::format("u{}", v); }
// Showing the bits makes NaN equal to itself and keeps the zeros apart: 0.0 gives f followed by
// sixteen zeros, -0.0 gives f8000000000000000.
inline std::string show(double v) { return fmt::format("f{:016x}", std::bit_cast<uint64_t>(v)); }
inline std::string show(bool v) { return v ? "true" : "false"; }
inline std::string show(DateTime v) { return fmt::format("d{}", v.into_timestamp_nanos()); }
inline std::string show(const Ipv6Addr& v) { return spaced_hex(v.octets); }

using Rows = std::vector<std::vector<std::string>>;

template <class T>
inline Rows rows_of(const Column<T>& c, uint32_t num_docs) {
  Rows rows(num_docs);
  std::vector<T> vals;
  for (uint32_t row = 0; row < num_docs; ++row) {
    // values_for_doc appends to its output, so without the clear each row would also show the
    // values of the rows before it.
    vals.clear();
    c.values_for_doc(row, vals);
    for (const T& v : vals) rows[row].push_back(show(v));
  }
  return rows;
}

inline Rows rows_of(const BytesColumn& c, uint32_t num_docs) {
  const std::vector<std::string> terms = terms_of(c.dictionary);
  Rows rows(num_docs);
  std::vector<uint64_t> ords;
  for (uint32_t row = 0; row < num_docs; ++row) {
    ords.clear();
    c.ordinals.values_for_doc(row, ords);
    for (uint64_t o : ords) rows[row].push_back(o < terms.size() ? terms[o] : "ordinal past the dictionary");
  }
  return rows;
}

inline Rows rows_of(const DynamicColumn& c, uint32_t num_docs) {
  return std::visit([&](const auto& col) { return rows_of(col, num_docs); }, c);
}

// ---- The model ----

using ModelValue = std::variant<NumericalValue, bool, Ipv6Addr, std::string>;

// A row with several values appears several times in values, and a row without any does not
// appear. Entries must be in ascending row order. An entry with no values at all stands for a
// column that was declared but not recorded.
struct ModelColumn {
  std::optional<NumericalType> forced;
  bool sort = false;
  std::vector<std::pair<uint32_t, ModelValue>> values;  // in recorded order
  std::optional<IndexKind> kind;                        // when not the one the rows give
};

using Model = std::map<std::pair<std::string, ColumnTypeCategory>, ModelColumn>;

// Numbers get the first of I64, U64 and F64 that holds all of them: 0 and 5 give I64, 2^63 alone
// gives U64, and -1 with 2^63 gives F64. One double is enough for F64, even a whole one. A forced
// type skips the derivation.
inline ColumnType expected_type(ColumnTypeCategory cat, const ModelColumn& m) {
  switch (cat) {
    case ColumnTypeCategory::Numerical: {
      if (m.forced) return static_cast<ColumnType>(*m.forced);
      bool fits_i64 = true, fits_u64 = true;
      for (const auto& [row, v] : m.values) {
        const NumericalValue& n = std::get<NumericalValue>(v);
        // The two flags only ever go from true to false, so the order of the values does not
        // matter. The bound for I64 is strict: 2^63 - 1 already rules it out, although int64_t can
        // hold it.
        if (const auto* i = std::get_if<int64_t>(&n)) fits_u64 &= *i >= 0;
        else if (const auto* u = std::get_if<uint64_t>(&n)) fits_i64 &= *u < kTwo63 - 1;
        else fits_i64 = fits_u64 = false;
      }
      return fits_i64 ? ColumnType::I64 : fits_u64 ? ColumnType::U64 : ColumnType::F64;
    }
    case ColumnTypeCategory::Bytes: return ColumnType::Bytes;
    case ColumnTypeCategory::Str: return ColumnType::Str;
    case ColumnTypeCategory::Bool: return ColumnType::Bool;
    case ColumnTypeCategory::IpAddr: return ColumnType::IpAddr;
    case ColumnTypeCategory::DateTime: return ColumnType::DateTime;
  }
  return ColumnType::U64;
}

// A recorded value as the column of `type` gives it back.
inline std::string expected_show(ColumnType type, const ModelValue& v) {
  if (const auto* n = std::get_if<NumericalValue>(&v)) {
    switch (type) {
      case ColumnType::I64:
        return std::visit([](auto x) { return show(static_cast<int64_t>(x)); }, *n);
      case ColumnType::U64:
        return std::visit([](auto x) { return show(static_cast<uint64_t>(x)); }, *n);
      case ColumnType::F64:
        return std::visit([](auto x) { return show(static_cast<double>(x)); }, *n);
      default:
        return show(DateTime::from_timestamp_nanos(std::get<int64_t>(*n)));
    }
  }
  if (const auto* b = std::get_if<bool>(&v)) return show(*b);
  if (const auto* a = std::get_if<Ipv6Addr>(&v)) return show(*a);
  return std::get<std::string>(v);
}

// Sorting the shown text equals sorting the values, because sort is set only for Str and Bytes
// columns, whose text is the value itself. Each recorded row must be below num_docs.
inline Rows expected_rows(ColumnType type, const ModelColumn& m, uint32_t num_docs) {
  Rows rows(num_docs);
  for (const auto& [row, v] : m.values) rows[row].push_back(expected_show(type, v));
  if (m.sort) {
    for (auto& r : rows) std::sort(r.begin(), r.end());
  }
  return rows;
}

// Full needs exactly one value in each row: in 3 rows, values at 0 and 2 give Optional. A second
// value in one row makes the column Multivalued whatever the others hold. Zero rows count as Full,
// since 0 == 0.
inline IndexKind expected_kind(const ModelColumn& m, uint32_t num_docs) {
  std::map<uint32_t, int> per_row;
  for (const auto& [row, v] : m.values) ++per_row[row];
  for (const auto& [row, n] : per_row) {
    if (n > 1) return IndexKind::Multivalued;
  }
  return per_row.size() == num_docs ? IndexKind::Full : IndexKind::Optional;
}

// The stored u64 form of a value: the order-preserving form of numbers,
// dates and booleans.
inline uint64_t expected_internal(ColumnType type, const ModelValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  // Strings and addresses must not come here, as std::get would throw; check_against_model handles
  // them in branches of their own. Dates are held as int64_t numbers and take the default case
  // together with I64.
  const NumericalValue& n = std::get<NumericalValue>(v);
  switch (type) {
    case ColumnType::U64:
      return std::visit([](auto x) { return static_cast<uint64_t>(x); }, n);
    case ColumnType::F64:
      return std::visit([](auto x) { return to_u64(static_cast<double>(x)); }, n);
    default:
      return std::visit([](auto x) { return to_u64(static_cast<int64_t>(x)); }, n);
  }
}

// Names are cut to 65535 bytes in column(), so this name with 1 or with 2 appended ends up as the
// same model column, and the writer is expected to merge the two as well.
inline const std::string kLong(65535, 'x');

struct Recorder {
  std::mt19937_64& rng;
  ColumnarWriter& w;
  Model& model;

  // The whole list is built before one item is chosen, so a rng() call inside it is spent even
  // when its item is not picked. Adding or removing one changes everything drawn afterwards for a
  // given seed.
  template <class T>
  T pick(std::initializer_list<T> items) {
    return items.begin()[rng() % items.size()];
  }

  // The short list makes names repeat, so inputs share columns and one name can occur in several
  // categories. The zero byte needs the explicit length of 3; without it the string would end
  // there and equal "a".
  std::string name() {
    return pick<std::string>({"a", "ab", "abc", "b", "", std::string("a\0b", 3), kLong + "1", kLong + "2"});
  }

  NumericalValue numerical(NumericalType t) {
    switch (t) {
      case NumericalType::I64:
        return pick<int64_t>({0, -1, 5, 300, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                              static_cast<int64_t>(rng())});
      case NumericalType::U64:
        // The values around 2^63 sit on the limits used elsewhere: 2^63 - 2 is the largest that
        // expected_type still accepts for I64, and 2^63 is the first that cannot be coerced to it.
        return pick<uint64_t>({0, 1, 7, 1000, kTwo63 - 2, kTwo63 - 1, kTwo63, UINT64_MAX, rng() >> (rng() % 64)});
      case NumericalType::F64:
        break;
    }
    return pick<double>({0.0, -0.0, 1.5, -2.25, 1e300, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), static_cast<double>(rng() % 1000) / 8});
  }

  std::string term(bool bytes) {
    // Longer than the 65535 bytes that value() keeps in the model, so now and then a term has to
    // come back cut.
    if (rng() % 50 == 0) return std::string(70000, 'q');
    // The length works out to 1 or 2, giving FF alone or FF followed by a zero byte.
    if (bytes && rng() % 4 == 0) return std::string("\xff\x00", 2 + rng() % 2 - 1);
    return pick<std::string>({"", "a", "b", "ab", "zz", fmt::format("t{}", rng() % 40)});
  }

  // Looking a column up creates it, which is how a declaration without values gets into the model.
  // The reference stays valid while other columns are added, since std::map does not move its
  // elements.
  ModelColumn& column(const std::string& n, ColumnTypeCategory cat) { return model[{n.substr(0, 65535), cat}]; }

  // Declares the column of `n` in `cat` (any name when none is given).
  void declare(std::string n, ColumnTypeCategory cat) {
    // Indexed by the category's value, so the entries must stay in the order of
    // ColumnTypeCategory. The Numerical entry is replaced just below by one of the three numeric
    // types.
    static constexpr ColumnType kOfCategory[] = {ColumnType::I64,  ColumnType::Bytes,  ColumnType::Str,
                                                 ColumnType::Bool, ColumnType::IpAddr, ColumnType::DateTime};
    ColumnType type = kOfCategory[static_cast<size_t>(cat)];
    if (cat == ColumnTypeCategory::Numerical) type = static_cast<ColumnType>(rng() % 3);
    ModelColumn& m = column(n, cat);
    if (cat == ColumnTypeCategory::Numerical) {
      const auto t = static_cast<NumericalType>(to_code(type));
      // A second declaration with another numeric type is dropped before it reaches the writer, so
      // the model and the writer both keep the first.
      if (m.forced && *m.forced != t) return;
      m.forced = t;
    }
    const bool sort = (type == ColumnType::Str || type == ColumnType::Bytes) && rng() % 2;
    if (type == ColumnType::Str || type == ColumnType::Bytes) m.sort = sort;
    w.record_column_type(n, type, sort);
  }

  void value(uint32_t row, const std::string& n, ColumnTypeCategory cat, uint64_t mode) {
    ModelColumn& m = column(n, cat);
    ModelValue v;
    switch (cat) {
      case ColumnTypeCategory::Numerical: {
        // Per column a mode keeps some columns I64 or U64.
        const NumericalType t = m.forced ? *m.forced
                                         : static_cast<NumericalType>(mode % 3 == 0 ? rng() % 3 : mode % 2);
        NumericalValue x = numerical(t);
        // Even UINT64_MAX becomes 2^62 - 1 here, so values recorded as U64 still fit I64 and the
        // column's type has to come from the values and not from how they were recorded.
        if (!m.forced && mode % 3 == 1 && t == NumericalType::U64) x = std::get<uint64_t>(x) >> 2;
        // U64 columns whose largest value sits on either side of 2^63.
        if (!m.forced && mode % 3 == 2 && t == NumericalType::U64 && mode % 5 < 2) {
          // Both limits make the column U64, but they differ in check_against_model: with 2^63 - 1
          // as the largest value it can be coerced to I64, with 2^63 it cannot.
          x = pick<uint64_t>({0, 5, mode % 5 == 0 ? kTwo63 - 1 : kTwo63});
        }
        w.record_numerical(row, n, x);
        v = x;
        break;
      }
      case ColumnTypeCategory::DateTime: {
        const int64_t ns = pick<int64_t>({0, -1, 1'700'000'000'000'000'000, static_cast<int64_t>(rng())});
        w.record_datetime(row, n, DateTime::from_timestamp_nanos(ns));
        v = NumericalValue(ns);
        break;
      }
      case ColumnTypeCategory::Bool: {
        const bool b = rng() % 2;
        w.record_bool(row, n, b);
        v = b;
        break;
      }
      case ColumnTypeCategory::IpAddr: {
        Ipv6Addr a = pick<Ipv6Addr>({ip(1), ip(2), ip(200), ip(7, 0xFE), ip(0)});
        if (rng() % 4 == 0) {
          for (auto& o : a.octets) o = static_cast<uint8_t>(rng());
        }
        w.record_ip_addr(row, n, a);
        v = a;
        break;
      }
      case ColumnTypeCategory::Str:
      case ColumnTypeCategory::Bytes: {
        std::string t = term(cat == ColumnTypeCategory::Bytes);
        if (cat == ColumnTypeCategory::Str) {
          w.record_str(row, n, t);
        } else {
          w.record_bytes(row, n, byte_span(t));
        }
        // The writer received the whole term, while the model expects back only its first 65535
        // bytes.
        v = t.substr(0, 65535);
        break;
      }
    }
    m.values.emplace_back(row, std::move(v));
  }
};

// Records a random segment into `w` and the model; returns its row count.
inline uint32_t record_random(std::mt19937_64& rng, ColumnarWriter& w, Model& model) {
  Recorder rec{rng, w, model};
  struct Target {
    std::string name;
    ColumnTypeCategory cat;
    double density;
    bool multi;
    uint64_t mode;
  };
  std::vector<Target> targets;
  // All declarations come before the first value, because value() draws numbers of the declared
  // type. Two targets may land on the same column, so even one that is not multi can get several
  // values in a row.
  for (int i = 1 + static_cast<int>(rng() % 6); i > 0; --i) {
    targets.push_back({rec.name(), static_cast<ColumnTypeCategory>(rng() % 6), rec.pick<double>({1.0, 0.6, 0.1}),
                       rng() % 3 == 0, rng()});
    if (rng() % 3 == 0) rec.declare(targets.back().name, targets.back().cat);
  }
  // Declared columns without values.
  if (rng() % 4 == 0) rec.declare(rec.name(), static_cast<ColumnTypeCategory>(rng() % 6));
  // About one segment in five has at most 2 rows and often none, so empty files and columns
  // without a single row come up regularly.
  const uint32_t num_docs = rng() % 5 == 0 ? static_cast<uint32_t>(rng() % 3) : static_cast<uint32_t>(rng() % 300);
  std::uniform_real_distribution<double> unit(0, 1);
  for (uint32_t row = 0; row < num_docs; ++row) {
    for (const Target& t : targets) {
      if (unit(rng) >= t.density) continue;
      // A multi target can also draw 0, which leaves the row without a value even though it passed
      // the density test.
      const int n = t.multi ? static_cast<int>(rng() % 4) : 1;
      for (int k = 0; k < n; ++k) rec.value(row, t.name, t.cat, t.mode);
    }
  }
  return num_docs;
}

// `count` random files, written whole, for mutation runs to start from.
inline std::vector<std::string> random_files(std::mt19937_64& rng, size_t count) {
  std::vector<std::string> files;
  for (size_t i = 0; i < count; ++i) {
    ColumnarWriter w;
    // Needed only to satisfy record_random; it is dropped, since a mutated file is no longer
    // described by it.
    Model model;
    const uint32_t num_docs = record_random(rng, w, model);
    const Bytes b = serialize(w, num_docs);
    files.emplace_back(b.begin(), b.end());
  }
  return files;
}

// The list of columns is compared first, and a mismatch ends the check, since the steps after it
// look columns up by name and type. A fatal failure returns only from this function, so callers
// that loop must test for it. rng serves only to pick the value range to scan.
inline void check_against_model(const Bytes& file, const Model& model, uint32_t num_docs, std::mt19937_64& rng) {
  auto reader = open_file(file);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->num_rows(), num_docs);
  std::vector<std::pair<std::string, ColumnType>> expected;
  for (const auto& [key, m] : model) {
    // Columns with a zero byte in the name are expected to be missing from the file: listed is
    // compared in full, so one that showed up would fail.
    if (key.first.find('\0') == std::string::npos) expected.emplace_back(key.first, expected_type(key.second, m));
  }
  // The model is ordered by category, but the file lists columns of one name by type code, so the
  // expected list has to be sorted again.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return std::pair(a.first, to_code(a.second)) < std::pair(b.first, to_code(b.second)); });
  std::vector<std::pair<std::string, ColumnType>> listed;
  const auto all = reader->all_columns().value();
  for (const auto& [name, h] : all) listed.emplace_back(name, h.column_type);
  ASSERT_EQ(listed, expected);

  for (const auto& [key, m] : model) {
    const std::string& name = key.first;
    if (name.find('\0') != std::string::npos) continue;
    const ColumnType type = expected_type(key.second, m);
    SCOPED_TRACE(fmt::format("column {} ({} bytes) of type {}", name.substr(0, 8), name.size(), column_type_name(type)));
    const DynamicColumnHandle handle = handle_of(*reader, name, type);
    auto opened = handle.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    ASSERT_EQ(column_type_of(*opened), type);
    EXPECT_EQ(rows_of(*opened, num_docs), expected_rows(type, m, num_docs));

    auto lenient = handle.open_u64_lenient();
    ASSERT_TRUE(lenient.has_value()) << lenient.error().to_string();
    EXPECT_EQ(lenient->index.kind(), m.kind.value_or(expected_kind(m, num_docs)));
    EXPECT_EQ(lenient->num_docs(), num_docs);
    std::vector<uint64_t> got;
    // Not cleared between rows: got collects the values of the whole column in row order, ready to
    // be compared with the model's flat list. The size is asserted because the address branch
    // reads one code per model value.
    for (uint32_t row = 0; row < num_docs; ++row) lenient->values_for_doc(row, got);
    ASSERT_EQ(got.size(), m.values.size());
    std::vector<uint64_t> want;
    if (type == ColumnType::Str || type == ColumnType::Bytes) {
      // The ordinals: ranks among the distinct terms, in byte order.
      std::set<std::string> distinct;
      for (const auto& [row, v] : m.values) distinct.insert(std::get<std::string>(v));
      const std::vector<std::string> sorted(distinct.begin(), distinct.end());
      const BytesColumn& bytes = std::holds_alternative<BytesColumn>(*opened)
                                     ? std::get<BytesColumn>(*opened)
                                     : static_cast<const BytesColumn&>(std::get<StrColumn>(*opened));
      EXPECT_EQ(terms_of(bytes.dictionary), sorted);
      // The rows come from expected_rows and not from m.values, so that want follows the sorted
      // order within a row where the column has sort set. With the terms a, b and d, a row of d, a
      // in a sorted column gives 0, 2.
      const Rows rows = expected_rows(type, m, num_docs);
      for (const auto& r : rows) {
        for (const auto& t : r) want.push_back(std::lower_bound(sorted.begin(), sorted.end(), t) - sorted.begin());
      }
    } else if (type == ColumnType::IpAddr) {
      // Compact codes keep the addresses' order.
      std::map<uint128_t, uint64_t> code_of;
      size_t i = 0;
      for (const auto& [row, v] : m.values) {
        const uint64_t code = got[i++];
        // emplace keeps the entry already there, so the first code seen for an address is the one
        // that each repeat must match.
        EXPECT_EQ(code_of.emplace(to_u128(std::get<Ipv6Addr>(v)), code).first->second, code);
      }
      uint64_t last = 0;
      for (const auto& [addr, code] : code_of) {
        // code_of runs in ascending address order, so the codes must rise strictly. Starting from
        // 0 also requires the lowest code to be at least 1.
        EXPECT_GT(code, last);
        last = code;
      }
      // The exact codes cannot be worked out from the model, so the comparison after the branches
      // is made to hold and the checks above stand in its place.
      want = got;
    } else {
      for (const auto& [row, v] : m.values) want.push_back(expected_internal(type, v));
    }
    EXPECT_EQ(got, want);

    // A value-range scan of the u64 view finds the rows with a value in it.
    if (!got.empty()) {
      uint64_t lo = got[rng() % got.size()], hi = got[rng() % got.size()];
      if (lo > hi) std::swap(lo, hi);
      // Leaves out rows at both ends, so that the scan's row bounds are tested too: 10 rows give 2
      // up to but not including 8. A single row gives 0 to 1 and is still scanned.
      const U32Range rows{num_docs / 4, num_docs - num_docs / 5};
      std::vector<uint32_t> hits, brute;
      lenient->get_docids_for_value_range(ValueRange<uint64_t>{lo, hi}, rows, hits);
      std::vector<uint64_t> vals;
      for (uint32_t row = rows.start; row < rows.end; ++row) {
        vals.clear();
        lenient->values_for_doc(row, vals);
        if (std::ranges::any_of(vals, [&](uint64_t v) { return lo <= v && v <= hi; })) brute.push_back(row);
      }
      EXPECT_EQ(hits, brute);
    }

    if (key.second == ColumnTypeCategory::Numerical && !m.values.empty()) {
      for (NumericalType target : {NumericalType::I64, NumericalType::U64, NumericalType::F64}) {
        SCOPED_TRACE(numerical_type_name(target));
        bool possible = to_code(type) == static_cast<uint8_t>(target) || target == NumericalType::F64;
        if (type == ColumnType::F64) possible = target == NumericalType::F64;
        if (type == ColumnType::I64 && target == NumericalType::U64) {
          possible = std::ranges::all_of(m.values, [](const auto& rv) {
            return std::visit([](auto x) { return static_cast<int64_t>(x) >= 0; }, std::get<NumericalValue>(rv.second));
          });
        }
        // This bound is one looser than in expected_type: a column with 2^63 - 1 is stored as U64,
        // yet it can be seen as I64, since int64_t holds that value.
        if (type == ColumnType::U64 && target == NumericalType::I64) {
          possible = std::ranges::all_of(m.values, [](const auto& rv) {
            return std::visit([](auto x) { return static_cast<uint64_t>(x) < kTwo63; }, std::get<NumericalValue>(rv.second));
          });
        }
        auto coerced = coerce_numerical(*opened, target);
        ASSERT_EQ(coerced.has_value(), possible);
        if (!coerced) continue;
        const auto coerced_type = static_cast<ColumnType>(target);
        ASSERT_EQ(column_type_of(*coerced), coerced_type);
        Rows want_rows(num_docs);
        for (const auto& [row, v] : m.values) {
          // Stored as `type`, then seen as the target.
          const NumericalValue stored = std::visit(
              [&](auto x) -> NumericalValue {
                if (type == ColumnType::I64) return static_cast<int64_t>(x);
                if (type == ColumnType::U64) return static_cast<uint64_t>(x);
                return static_cast<double>(x);
              },
              std::get<NumericalValue>(v));
          want_rows[row].push_back(expected_show(coerced_type, stored));
        }
        EXPECT_EQ(rows_of(*coerced, num_docs), want_rows);
      }
    }
  }
}

// A u64-framed column made by hand: index, values block, index length.
inline Bytes hand_column(const SerializableColumnIndex& index, std::vector<uint64_t> values) {
  BytesWriter out;
  // Neither the index nor the number of values is checked against the other here, which lets tests
  // build columns that disagree with themselves.
  const uint32_t len = serialize_column_index(index, out).value();
  EXPECT_TRUE(serialize_u64_values(SliceIterable<uint64_t>(values), kValueCodecs, out).has_value());
  Bytes b = std::move(out).take();
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
  return b;
}

// Fails the `fail_at`-th call (from 1) and counts the calls after it.
struct FailingOutput final : Write {
  int fail_at;
  int calls = 0;
  int calls_after_failure = 0;
  Bytes written;
  explicit FailingOutput(int n) : fail_at(n) {}
  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    // Counting comes first, so the failing call leaves nothing in written.
    ZK_CHECK(count());
    written.insert(written.end(), buf.begin(), buf.end());
    return buf.size();
  }
  IoResult<void> write_all(std::span<const uint8_t> buf) override {
    ZK_CHECK(write(buf));
    return {};
  }
  IoResult<void> flush() override { return count(); }
  // With fail_at = 3, calls 1 and 2 succeed, call 3 fails, and call 4 succeeds again but raises
  // calls_after_failure. That counter is therefore what reveals a caller that carries on after the
  // error.
  IoResult<void> count() {
    ++calls;
    if (calls > fail_at) ++calls_after_failure;
    if (calls == fail_at) return io_fail(IoErrorKind::StorageFull, "disk full");
    return {};
  }
};

}  // namespace zelkor::quarlen::columnar::qmodel
