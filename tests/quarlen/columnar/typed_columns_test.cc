// Columnar files with columns: what the writer serializes and what the
// reader opens from it, against a plain model of the recorded values, with
// the file's byte-level facts, numeric coercions, output failures and
// damaged columns.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/columnar/columnar_writer.h"
#include "quarlen/columnar/column_values/monotonic_mapping.h"
#include "quarlen/columnar/column_values/u64_based.h"
#include "quarlen/columnar/dynamic_column.h"
#include "quarlen/support/columnar_file_check.h"
#include "quarlen/support/tail_mutation.h"
#include "storage/fuzz_iters.h"
#include "support/hex.h"

namespace zelkor::quarlen::columnar {
namespace {

using Bytes = std::vector<uint8_t>;
using zelkor::testing::spaced_hex;

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

Bytes serialize(ColumnarWriter& w, uint32_t num_docs) {
  BytesWriter out;
  auto r = w.serialize(num_docs, out);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(out).take();
}

std::shared_ptr<const ColumnarReader> open_file(const Bytes& bytes) {
  auto r = ColumnarReader::open(FileSlice(bytes));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(nullptr);
}

DynamicColumnHandle handle_of(const ColumnarReader& r, std::string_view name, ColumnType type) {
  auto handles = r.read_columns(name).value();
  for (auto& h : handles) {
    if (h.column_type == type) return h;
  }
  ADD_FAILURE() << "no column " << name << " of type " << column_type_name(type);
  return {};
}

template <class T>
Column<T> open_as(const ColumnarReader& r, std::string_view name, ColumnType type) {
  auto c = handle_of(r, name, type).open();
  EXPECT_TRUE(c.has_value()) << c.error().to_string();
  return std::get<Column<T>>(std::move(*c));
}

std::vector<std::string> terms_of(const std::shared_ptr<const sstable::Dictionary>& d) {
  std::vector<std::string> terms;
  auto stream = sstable::StreamerBuilder(d).into_stream().value();
  while (stream.advance()) terms.emplace_back(stream.key());
  EXPECT_TRUE(stream.status().has_value());
  return terms;
}

Ipv6Addr ip(uint8_t last, uint8_t first = 0) {
  Ipv6Addr a;
  a.octets[0] = first;
  a.octets[15] = last;
  return a;
}

// ---- Printing values the same way from the model and from a column ----

std::string show(int64_t v) { return fmt::format("i{}", v); }
std::string show(uint64_t v) { return fmt::format("u{}", v); }
std::string show(double v) { return fmt::format("f{:016x}", std::bit_cast<uint64_t>(v)); }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(DateTime v) { return fmt::format("d{}", v.into_timestamp_nanos()); }
std::string show(const Ipv6Addr& v) { return spaced_hex(v.octets); }

using Rows = std::vector<std::vector<std::string>>;

template <class T>
Rows rows_of(const Column<T>& c, uint32_t num_docs) {
  Rows rows(num_docs);
  std::vector<T> vals;
  for (uint32_t row = 0; row < num_docs; ++row) {
    vals.clear();
    c.values_for_doc(row, vals);
    for (const T& v : vals) rows[row].push_back(show(v));
  }
  return rows;
}

Rows rows_of(const BytesColumn& c, uint32_t num_docs) {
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

Rows rows_of(const DynamicColumn& c, uint32_t num_docs) {
  return std::visit([&](const auto& col) { return rows_of(col, num_docs); }, c);
}

// ---- The model ----

using ModelValue = std::variant<NumericalValue, bool, Ipv6Addr, std::string>;

struct ModelColumn {
  std::optional<NumericalType> forced;
  bool sort = false;
  std::vector<std::pair<uint32_t, ModelValue>> values;  // in recorded order
};

using Model = std::map<std::pair<std::string, ColumnTypeCategory>, ModelColumn>;

ColumnType expected_type(ColumnTypeCategory cat, const ModelColumn& m) {
  switch (cat) {
    case ColumnTypeCategory::Numerical: {
      if (m.forced) return static_cast<ColumnType>(*m.forced);
      bool fits_i64 = true, fits_u64 = true;
      for (const auto& [row, v] : m.values) {
        const NumericalValue& n = std::get<NumericalValue>(v);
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
std::string expected_show(ColumnType type, const ModelValue& v) {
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

Rows expected_rows(ColumnType type, const ModelColumn& m, uint32_t num_docs) {
  Rows rows(num_docs);
  for (const auto& [row, v] : m.values) rows[row].push_back(expected_show(type, v));
  if (m.sort) {
    for (auto& r : rows) std::sort(r.begin(), r.end());
  }
  return rows;
}

IndexKind expected_kind(const ModelColumn& m, uint32_t num_docs) {
  std::map<uint32_t, int> per_row;
  for (const auto& [row, v] : m.values) ++per_row[row];
  for (const auto& [row, n] : per_row) {
    if (n > 1) return IndexKind::Multivalued;
  }
  return per_row.size() == num_docs ? IndexKind::Full : IndexKind::Optional;
}

// The stored u64 form of a value: the order-preserving form of numbers,
// dates and booleans.
uint64_t expected_internal(ColumnType type, const ModelValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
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

const std::string kLong(65535, 'x');

struct Recorder {
  std::mt19937_64& rng;
  ColumnarWriter& w;
  Model& model;

  template <class T>
  T pick(std::initializer_list<T> items) {
    return items.begin()[rng() % items.size()];
  }

  std::string name() {
    return pick<std::string>({"a", "ab", "abc", "b", "", std::string("a\0b", 3), kLong + "1", kLong + "2"});
  }

  NumericalValue numerical(NumericalType t) {
    switch (t) {
      case NumericalType::I64:
        return pick<int64_t>({0, -1, 5, 300, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                              static_cast<int64_t>(rng())});
      case NumericalType::U64:
        return pick<uint64_t>({0, 1, 7, 1000, kTwo63 - 2, kTwo63 - 1, kTwo63, UINT64_MAX, rng() >> (rng() % 64)});
      case NumericalType::F64:
        break;
    }
    return pick<double>({0.0, -0.0, 1.5, -2.25, 1e300, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), static_cast<double>(rng() % 1000) / 8});
  }

  std::string term(bool bytes) {
    if (rng() % 50 == 0) return std::string(70000, 'q');
    if (bytes && rng() % 4 == 0) return std::string("\xff\x00", 2 + rng() % 2 - 1);
    return pick<std::string>({"", "a", "b", "ab", "zz", fmt::format("t{}", rng() % 40)});
  }

  ModelColumn& column(const std::string& n, ColumnTypeCategory cat) { return model[{n.substr(0, 65535), cat}]; }

  // Declares the column of `n` in `cat` (any name when none is given).
  void declare(std::string n, ColumnTypeCategory cat) {
    static constexpr ColumnType kOfCategory[] = {ColumnType::I64,  ColumnType::Bytes,  ColumnType::Str,
                                                 ColumnType::Bool, ColumnType::IpAddr, ColumnType::DateTime};
    ColumnType type = kOfCategory[static_cast<size_t>(cat)];
    if (cat == ColumnTypeCategory::Numerical) type = static_cast<ColumnType>(rng() % 3);
    ModelColumn& m = column(n, cat);
    if (cat == ColumnTypeCategory::Numerical) {
      const auto t = static_cast<NumericalType>(to_code(type));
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
        if (!m.forced && mode % 3 == 1 && t == NumericalType::U64) x = std::get<uint64_t>(x) >> 2;
        // U64 columns whose largest value sits on either side of 2^63.
        if (!m.forced && mode % 3 == 2 && t == NumericalType::U64 && mode % 5 < 2) {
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
        v = t.substr(0, 65535);
        break;
      }
    }
    m.values.emplace_back(row, std::move(v));
  }
};

// Records a random segment into `w` and the model; returns its row count.
uint32_t record_random(std::mt19937_64& rng, ColumnarWriter& w, Model& model) {
  Recorder rec{rng, w, model};
  struct Target {
    std::string name;
    ColumnTypeCategory cat;
    double density;
    bool multi;
    uint64_t mode;
  };
  std::vector<Target> targets;
  for (int i = 1 + static_cast<int>(rng() % 6); i > 0; --i) {
    targets.push_back({rec.name(), static_cast<ColumnTypeCategory>(rng() % 6), rec.pick<double>({1.0, 0.6, 0.1}),
                       rng() % 3 == 0, rng()});
    if (rng() % 3 == 0) rec.declare(targets.back().name, targets.back().cat);
  }
  // Declared columns without values.
  if (rng() % 4 == 0) rec.declare(rec.name(), static_cast<ColumnTypeCategory>(rng() % 6));
  const uint32_t num_docs = rng() % 5 == 0 ? static_cast<uint32_t>(rng() % 3) : static_cast<uint32_t>(rng() % 300);
  std::uniform_real_distribution<double> unit(0, 1);
  for (uint32_t row = 0; row < num_docs; ++row) {
    for (const Target& t : targets) {
      if (unit(rng) >= t.density) continue;
      const int n = t.multi ? static_cast<int>(rng() % 4) : 1;
      for (int k = 0; k < n; ++k) rec.value(row, t.name, t.cat, t.mode);
    }
  }
  return num_docs;
}

void check_against_model(const Bytes& file, const Model& model, uint32_t num_docs, std::mt19937_64& rng) {
  auto reader = open_file(file);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->num_rows(), num_docs);
  std::vector<std::pair<std::string, ColumnType>> expected;
  for (const auto& [key, m] : model) {
    if (key.first.find('\0') == std::string::npos) expected.emplace_back(key.first, expected_type(key.second, m));
  }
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
    EXPECT_EQ(lenient->index.kind(), expected_kind(m, num_docs));
    EXPECT_EQ(lenient->num_docs(), num_docs);
    std::vector<uint64_t> got;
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
        EXPECT_EQ(code_of.emplace(to_u128(std::get<Ipv6Addr>(v)), code).first->second, code);
      }
      uint64_t last = 0;
      for (const auto& [addr, code] : code_of) {
        EXPECT_GT(code, last);
        last = code;
      }
      want = got;
    } else {
      for (const auto& [row, v] : m.values) want.push_back(expected_internal(type, v));
    }
    EXPECT_EQ(got, want);

    // A value-range scan of the u64 view finds the rows with a value in it.
    if (!got.empty()) {
      uint64_t lo = got[rng() % got.size()], hi = got[rng() % got.size()];
      if (lo > hi) std::swap(lo, hi);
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

TEST(TypedColumns, RandomRecordingsReadBackAsRecorded) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(54));
  const uint64_t iters = zelkor::testing::fuzz_iters(150);
  for (uint64_t it = 0; it < iters; ++it) {
    SCOPED_TRACE(it);
    ColumnarWriter w;
    Model model;
    const uint32_t num_docs = record_random(rng, w, model);
    check_against_model(serialize(w, num_docs), model, num_docs, rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The directory's (key, range) entries of a columnar file.
std::vector<std::pair<std::string, ByteRange>> directory_of(const Bytes& file) {
  uint64_t dir_len;
  std::memcpy(&dir_len, file.data() + file.size() - 20, 8);
  const size_t dir_start = file.size() - 20 - dir_len;
  auto dict = sstable::Dictionary::open(FileSlice(Bytes(file.begin() + dir_start, file.end() - 20)),
                                        sstable::ValueKind::Range)
                  .value();
  auto stream = sstable::StreamerBuilder(dict).into_stream().value();
  std::vector<std::pair<std::string, ByteRange>> entries;
  while (stream.advance()) entries.emplace_back(std::string(stream.key()), stream.range_value());
  EXPECT_TRUE(stream.status().has_value());
  return entries;
}

TEST(TypedColumns, DirectoryKeysInNameThenTypeOrderWithContiguousRanges) {
  ColumnarWriter w;
  w.record_bool(0, "ab", true);
  w.record_numerical(0, "b", NumericalValue(int64_t{-4}));
  w.record_str(1, "a", "x");
  w.record_numerical(1, "a", NumericalValue(kTwo63));
  const Bytes file = serialize(w, 2);
  const auto entries = directory_of(file);
  ASSERT_EQ(entries.size(), 4u);
  const std::vector<std::string> keys = {"61 00 01", "61 00 04", "61 62 00 05", "62 00 00"};
  uint64_t offset = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(spaced_hex(byte_span(entries[i].first)), keys[i]);
    EXPECT_EQ(entries[i].second.start, offset);
    EXPECT_GT(entries[i].second.end, offset);
    offset = entries[i].second.end;
  }
  uint64_t dir_len;
  std::memcpy(&dir_len, file.data() + file.size() - 20, 8);
  EXPECT_EQ(offset, file.size() - 20 - dir_len);  // the directory follows the last column
}

TEST(TypedColumns, NameHoldingAZeroByteIsLeftOut) {
  auto record = [](ColumnarWriter& w) {
    w.record_numerical(0, "a", NumericalValue(uint64_t{3}));
    w.record_str(2, "b", "t");
  };
  ColumnarWriter with, without;
  record(with);
  record(without);
  with.record_bool(1, std::string_view("a\0z", 3), true);
  with.record_str(1, std::string_view("\0", 1), "u");
  EXPECT_EQ(serialize(with, 3), serialize(without, 3));
}

TEST(TypedColumns, DateTimeColumnHasTheBytesOfAnI64Column) {
  ColumnarWriter w;
  for (auto [row, ns] : std::vector<std::pair<uint32_t, int64_t>>{{0, -5}, {0, 17}, {3, 1'000'000'000}}) {
    w.record_datetime(row, "t", DateTime::from_timestamp_nanos(ns));
    w.record_numerical(row, "t", NumericalValue(ns));
  }
  auto r = open_file(serialize(w, 5));
  auto bytes = [&](ColumnType t) { return handle_of(*r, "t", t).bytes.read_all_bytes().value(); };
  EXPECT_EQ(bytes(ColumnType::DateTime).as_string_view(), bytes(ColumnType::I64).as_string_view());
  auto c = open_as<DateTime>(*r, "t", ColumnType::DateTime);
  std::vector<DateTime> v;
  c.values_for_doc(0, v);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].into_timestamp_nanos(), 17);
}

TEST(TypedColumns, CardinalityOfTheWrittenColumn) {
  struct Case {
    std::string name;
    std::vector<uint32_t> rows;  // one U64 value per entry
    uint32_t num_docs;
    IndexKind kind;
    std::vector<uint32_t> rows_with_values;
  };
  const std::vector<Case> cases = {
      {"one value in each of 3 rows", {0, 1, 2}, 3, IndexKind::Full, {0, 1, 2}},
      {"the same in 5 rows", {0, 1, 2}, 5, IndexKind::Optional, {0, 1, 2}},
      {"rows 0 and 2", {0, 2}, 3, IndexKind::Optional, {0, 2}},
      {"two values in row 1", {1, 1}, 3, IndexKind::Multivalued, {1}},
      {"row 5 then row 3", {5, 3}, 6, IndexKind::Multivalued, {5}},
      {"declared, no value, 3 rows", {}, 3, IndexKind::Optional, {}},
      {"declared, no value, 0 rows", {}, 0, IndexKind::Full, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnarWriter w;
    w.record_column_type("c", ColumnType::U64, false);
    for (size_t i = 0; i < c.rows.size(); ++i) w.record_numerical(c.rows[i], "c", NumericalValue(uint64_t{10 + i}));
    auto r = open_file(serialize(w, c.num_docs));
    auto col = open_as<uint64_t>(*r, "c", ColumnType::U64);
    EXPECT_EQ(col.index.kind(), c.kind);
    EXPECT_EQ(col.num_docs(), c.num_docs);
    std::vector<uint32_t> with_values;
    std::vector<uint64_t> all;
    for (uint32_t row = 0; row < c.num_docs; ++row) {
      const size_t before = all.size();
      col.values_for_doc(row, all);
      if (all.size() > before) with_values.push_back(row);
    }
    EXPECT_EQ(with_values, c.rows_with_values);
    std::vector<uint64_t> recorded;
    for (size_t i = 0; i < c.rows.size(); ++i) recorded.push_back(10 + i);
    EXPECT_EQ(all, recorded);
  }
}

TEST(TypedColumns, NumericTypeOfTheWrittenColumn) {
  struct Case {
    std::vector<NumericalValue> values;
    ColumnType type;
    std::vector<std::string> read;
  };
  const std::vector<Case> cases = {
      {{uint64_t{5}, int64_t{-3}}, ColumnType::I64, {"i5", "i-3"}},
      {{uint64_t{3}, int64_t{-2}}, ColumnType::I64, {"i3", "i-2"}},
      {{kTwo63, int64_t{5}}, ColumnType::U64, {"u9223372036854775808", "u5"}},
      {{kTwo63 - 1}, ColumnType::U64, {"u9223372036854775807"}},
      {{kTwo63, int64_t{-1}}, ColumnType::F64, {show(9223372036854775808.0), show(-1.0)}},
      {{int64_t{2}, 0.5}, ColumnType::F64, {show(2.0), show(0.5)}},
  };
  for (const Case& c : cases) {
    ColumnarWriter w;
    for (const NumericalValue& v : c.values) w.record_numerical(0, "n", v);
    auto r = open_file(serialize(w, 1));
    const auto all = r->all_columns().value();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].second.column_type, c.type);
    EXPECT_EQ(rows_of(all[0].second.open().value(), 1), Rows{c.read});
  }
}

TEST(TypedColumns, TermsAreOrdinalsOfTheSortedDictionary) {
  for (bool sort : {false, true}) {
    SCOPED_TRACE(sort);
    ColumnarWriter w;
    w.record_column_type("s", ColumnType::Str, sort);
    for (const char* t : {"b", "a", "b"}) w.record_str(0, "s", t);
    w.record_str(1, "s", "");
    auto r = open_file(serialize(w, 2));
    const auto handle = handle_of(*r, "s", ColumnType::Str);
    auto col = std::get<StrColumn>(handle.open().value());
    EXPECT_EQ(terms_of(col.dictionary), (std::vector<std::string>{"", "a", "b"}));
    std::vector<uint64_t> ords;
    col.ordinals.values_for_doc(0, ords);
    EXPECT_EQ(ords, (sort ? std::vector<uint64_t>{1, 2, 2} : std::vector<uint64_t>{2, 1, 2}));
    // Leniently: the same ordinals.
    std::vector<uint64_t> lenient;
    handle.open_u64_lenient().value().values_for_doc(0, lenient);
    EXPECT_EQ(lenient, ords);
  }
}

TEST(TypedColumns, LenientFormsAndCoercionsAtTheirBoundaries) {
  ColumnarWriter w;
  w.record_numerical(0, "i", NumericalValue(int64_t{-1}));
  w.record_numerical(0, "i0", NumericalValue(int64_t{0}));
  w.record_column_type("u_max", ColumnType::U64, false);
  w.record_numerical(0, "u_max", NumericalValue(kTwo63 - 1));
  w.record_numerical(0, "u_big", NumericalValue(kTwo63));
  w.record_numerical(0, "f", NumericalValue(2.5));
  w.record_bool(0, "b", true);
  auto r = open_file(serialize(w, 1));
  std::vector<uint64_t> v;
  handle_of(*r, "i", ColumnType::I64).open_u64_lenient().value().values_for_doc(0, v);
  EXPECT_EQ(v, std::vector<uint64_t>{kTwo63 - 1});  // the stored form of -1

  struct Case {
    std::string name;
    ColumnType type;
    NumericalType target;
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {"u_max", ColumnType::U64, NumericalType::I64, "i9223372036854775807"},
      {"u_big", ColumnType::U64, NumericalType::I64, std::nullopt},
      {"u_big", ColumnType::U64, NumericalType::F64, show(9223372036854775808.0)},
      {"u_big", ColumnType::U64, NumericalType::U64, "u9223372036854775808"},
      {"i", ColumnType::I64, NumericalType::U64, std::nullopt},
      {"i0", ColumnType::I64, NumericalType::U64, "u0"},
      {"i", ColumnType::I64, NumericalType::F64, show(-1.0)},
      {"f", ColumnType::F64, NumericalType::I64, std::nullopt},
      {"f", ColumnType::F64, NumericalType::U64, std::nullopt},
      {"f", ColumnType::F64, NumericalType::F64, show(2.5)},
      {"b", ColumnType::Bool, NumericalType::U64, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " to " + std::string(numerical_type_name(c.target)));
    auto coerced = coerce_numerical(handle_of(*r, c.name, c.type).open().value(), c.target);
    ASSERT_EQ(coerced.has_value(), c.read.has_value());
    if (!coerced) continue;
    EXPECT_EQ(column_type_of(*coerced), static_cast<ColumnType>(c.target));
    EXPECT_EQ(rows_of(*coerced, 1), (Rows{{*c.read}}));
  }
}

TEST(TypedColumnsDeathTest, NumericalTypeOfANonNumericType) {
  EXPECT_EQ(numerical_type_of(ColumnType::F64), NumericalType::F64);
  EXPECT_DEATH((void)numerical_type_of(ColumnType::Str), "internal error: couldn't cast to numerical_type: Str");
}

TEST(TypedColumns, ValueInARowPastTheSegmentIsRefusedBeforeWriting) {
  ColumnarWriter w;
  w.record_str(0, "s", "x");
  w.record_bool(4, "late", true);
  BytesWriter out;
  auto r = w.serialize(4, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "column \"late\" of type Bool has a value in row 4 of a segment of 4 rows");
  EXPECT_TRUE(out.bytes().empty());
}

// Fails the `fail_at`-th call (from 1) and counts the calls after it.
struct FailingOutput final : Write {
  int fail_at;
  int calls = 0;
  int calls_after_failure = 0;
  Bytes written;
  explicit FailingOutput(int n) : fail_at(n) {}
  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    ZK_CHECK(count());
    written.insert(written.end(), buf.begin(), buf.end());
    return buf.size();
  }
  IoResult<void> write_all(std::span<const uint8_t> buf) override {
    ZK_CHECK(write(buf));
    return {};
  }
  IoResult<void> flush() override { return count(); }
  IoResult<void> count() {
    ++calls;
    if (calls > fail_at) ++calls_after_failure;
    if (calls == fail_at) return io_fail(IoErrorKind::StorageFull, "disk full");
    return {};
  }
};

TEST(TypedColumns, OutputFailureEndsSerializeAtOnce) {
  auto record = [](ColumnarWriter& w) {
    for (uint32_t row = 0; row < 50; ++row) {
      w.record_numerical(row, "n", NumericalValue(uint64_t{row * 7}));
      if (row % 3) w.record_str(row, "s", fmt::format("term{}", row % 11));
      w.record_ip_addr(row, "ip", ip(static_cast<uint8_t>(row)));
      w.record_bool(row / 2, "b", row % 2);
    }
  };
  ColumnarWriter whole;
  record(whole);
  const Bytes file = serialize(whole, 50);
  FailingOutput counting(INT32_MAX);
  ColumnarWriter again;
  record(again);
  ASSERT_TRUE(again.serialize(50, counting).has_value());
  ASSERT_EQ(counting.written, file);
  const int total = counting.calls;
  ASSERT_GT(total, 5);

  std::mt19937_64 rng(zelkor::testing::fuzz_seed(541));
  std::vector<int> points = {1, total};
  for (int i = 0; i < 8; ++i) points.push_back(2 + static_cast<int>(rng() % (total - 1)));
  for (int at : points) {
    SCOPED_TRACE(at);
    ColumnarWriter w;
    record(w);
    FailingOutput out(at);
    auto r = w.serialize(50, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::StorageFull);
    EXPECT_EQ(out.calls, at);
    EXPECT_EQ(out.calls_after_failure, 0);
    EXPECT_EQ(out.written, Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(out.written.size())));
  }
}

// A u64-framed column made by hand: index, values block, index length.
Bytes hand_column(const SerializableColumnIndex& index, std::vector<uint64_t> values) {
  BytesWriter out;
  const uint32_t len = serialize_column_index(index, out).value();
  EXPECT_TRUE(serialize_u64_values(SliceIterable<uint64_t>(values), kValueCodecs, out).has_value());
  Bytes b = std::move(out).take();
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
  return b;
}

SerializableColumnIndex optional_rows(const std::vector<uint32_t>& rows, uint32_t num_rows) {
  return SerializableOptionalIndex{std::make_unique<RowIdSlice>(rows), num_rows};
}

SerializableColumnIndex multivalued(const std::vector<uint32_t>& rows, const std::vector<uint32_t>& starts,
                                    uint32_t num_rows) {
  return SerializableMultivalueIndex{SerializableOptionalIndex{std::make_unique<RowIdSlice>(rows), num_rows},
                                     std::make_unique<SliceIterable<uint32_t>>(starts)};
}

TEST(TypedColumns, DamagedColumnsAreErrors) {
  ColumnarWriter w;
  for (uint32_t row = 0; row < 20; ++row) {
    w.record_numerical(row, "n", NumericalValue(uint64_t{row * 3}));
    w.record_str(row, "s", fmt::format("t{}", row % 4));
  }
  auto r = open_file(serialize(w, 20));
  const auto column_bytes = [&](ColumnType t) {
    const std::string_view b = handle_of(*r, t == ColumnType::Str ? "s" : "n", t).bytes.read_all_bytes().value().as_string_view();
    return Bytes(b.begin(), b.end());
  };
  const Bytes num = column_bytes(ColumnType::I64);
  const Bytes str = column_bytes(ColumnType::Str);
  auto with_u32_at_end = [](Bytes b, size_t from_end, uint32_t v) {
    std::memcpy(b.data() + b.size() - from_end, &v, 4);
    return b;
  };
  uint32_t dict_len;
  std::memcpy(&dict_len, str.data() + str.size() - 4, 4);
  uint32_t index_len;
  std::memcpy(&index_len, num.data() + num.size() - 4, 4);

  const std::vector<uint32_t> rows01 = {0, 1};
  const std::vector<uint32_t> rows02 = {0, 2};
  const std::vector<uint32_t> starts_from_1 = {1, 2, 3};
  const std::vector<uint32_t> starts_short = {0, 1, 2};
  struct Case {
    std::string name;
    Bytes bytes;
    ColumnType type;
    uint32_t version;
    std::string message;  // empty: any text
    IoErrorKind kind = IoErrorKind::InvalidData;
  };
  std::vector<Case> cases = {
      {"a column shorter than its trailer", Bytes(num.end() - 3, num.end()), ColumnType::I64, 2,
       "a column of 3 bytes is shorter than its 4-byte trailer"},
      {"an index length past its bytes", with_u32_at_end(num, 4, static_cast<uint32_t>(num.size() - 3)),
       ColumnType::I64, 2, fmt::format("a column's index length of {} bytes exceeds the {} bytes before its trailer",
                                       num.size() - 3, num.size() - 4)},
      {"a dictionary length past its bytes", with_u32_at_end(str, 4, static_cast<uint32_t>(str.size())),
       ColumnType::Str, 2, fmt::format("a column's dictionary length of {} bytes exceeds the {} bytes before its trailer",
                                       str.size(), str.size() - 4)},
      // Cut by a byte, the table's footer ends in no version it knows.
      {"a dictionary one byte short", with_u32_at_end(str, 4, dict_len - 1), ColumnType::Str, 2, "",
       IoErrorKind::Other},
      {"a values block with an unknown codec", [&] {
         Bytes b = num;
         b[index_len] = 7;
         return b;
       }(), ColumnType::I64, 2, "Failed to read codec type"},
      {"optional rows fewer than the values", hand_column(optional_rows(rows01, 3), {5, 6, 7}), ColumnType::U64, 2,
       "a column index of 2 rows with a value over 3 values"},
      {"optional rows more than the values", hand_column(optional_rows(rows01, 3), {5}), ColumnType::U64, 2,
       "a column index of 2 rows with a value over 1 values"},
      {"start offsets not from 0", hand_column(multivalued(rows02, starts_from_1, 3), {5, 6, 7}), ColumnType::U64, 2,
       "a multivalued column index whose value rows run from 1 to 3 over 3 values"},
      {"start offsets short of the values", hand_column(multivalued(rows02, starts_short, 3), {5, 6, 7}),
       ColumnType::U64, 2, "a multivalued column index whose value rows run from 0 to 2 over 3 values"},
  };
  // Version 1: the start offsets of every row, then the values.
  {
    BytesWriter v1;
    const uint8_t kind = 2;
    ASSERT_TRUE(v1.write_all(std::span(&kind, 1)).has_value());
    const std::vector<uint64_t> starts = {0, 1, 5};
    ASSERT_TRUE(serialize_u64_values(SliceIterable<uint64_t>(starts), kStartOffsetCodecs, v1).has_value());
    Bytes b = std::move(v1).take();
    const auto len = static_cast<uint32_t>(b.size());
    const std::vector<uint64_t> values = {1, 2, 3};
    BytesWriter vals;
    ASSERT_TRUE(serialize_u64_values(SliceIterable<uint64_t>(values), kValueCodecs, vals).has_value());
    b.insert(b.end(), vals.bytes().begin(), vals.bytes().end());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
    cases.push_back({"version 1 start offsets past the values", b, ColumnType::U64, 1,
                     "a multivalued column index whose value rows run from 0 to 5 over 3 values"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DynamicColumnHandle h{FileSlice(c.bytes), c.type, c.version};
    for (bool lenient : {false, true}) {
      std::optional<IoError> err;
      if (lenient) {
        auto got = h.open_u64_lenient();
        if (!got) err = got.error();
      } else {
        auto got = h.open();
        if (!got) err = got.error();
      }
      ASSERT_TRUE(err.has_value()) << (lenient ? "lenient" : "typed");
      EXPECT_EQ(err->kind(), c.kind) << err->to_string();
      if (!c.message.empty()) {
        EXPECT_EQ(err->message(), c.message);
      }
    }
  }
  // The hand-made framing itself opens when the counts agree.
  EXPECT_TRUE(DynamicColumnHandle({FileSlice(hand_column(optional_rows(rows01, 3), {5, 6})), ColumnType::U64, 2})
                  .open()
                  .has_value());
}

TEST(TypedColumns, MutatedFilesAreErrorsOrReadable) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(542));
  std::vector<std::string> seeds;
  for (uint64_t i = 0; i < 4; ++i) {
    ColumnarWriter w;
    Model model;
    const uint32_t num_docs = record_random(rng, w, model);
    const Bytes b = serialize(w, num_docs);
    seeds.emplace_back(b.begin(), b.end());
  }
  const uint64_t iters = zelkor::testing::fuzz_iters(1500);
  for (uint64_t it = 0; it < iters; ++it) {
    const std::string& base = seeds[it % seeds.size()];
    // Columns sit before the directory: mutate anywhere, or near the end.
    const std::string damaged = qtest::mutate_tail(base, rng, it % 2 ? 64 : base.size(), true);
    const std::string broken = qtest::check_columnar_file(byte_span(damaged), it);
    ASSERT_TRUE(broken.empty()) << broken << " (mutation " << it << ")";
  }
  for (const std::string& s : seeds) EXPECT_EQ(qtest::check_columnar_file(byte_span(s), 1), "");
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
