#pragma once
// What a columnar file with columns promises, whatever its bytes: opening
// the file, listing its columns and opening each column as its type and as
// u64 values fail with an error that has a text, or every row reads (the
// first rows, the rows at block boundaries, a sample of the rest, rows past
// the column too) without leaving the bytes; the u64 view of a number, date
// or boolean column holds the stored form of the typed values and that of a
// text or byte-string column its ordinals; a value-range scan gives rows of
// the column (a damaged index may give them out of order). Shared by the
// fuzz target and the bounded mutation runs of the suite.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "quarlen/columnar/column_values/monotonic_mapping.h"
#include "quarlen/columnar/columnar_reader.h"

namespace zelkor::quarlen::qtest {

namespace columnar_detail {

inline constexpr uint32_t kMaxCheckedRows = 2048;

inline std::string error_text(const IoError& e) { return e.to_string().empty() ? "an error without a text" : ""; }

// The first rows, both sides of the block boundaries of the values (512
// values a block) up to the cap and of the optional index (2^16 rows a
// block), the last rows and past them, and a few random ones: reading every
// row up to the cap would reach no code these do not.
inline std::vector<uint32_t> rows_to_read(uint32_t num_docs, std::mt19937_64& rng) {
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < std::min(num_docs, 600u) + 2; ++r) rows.push_back(r);
  const auto around = [&](uint64_t at) {
    for (uint64_t r = at >= 2 ? at - 2 : 0; r < at + 2; ++r) rows.push_back(static_cast<uint32_t>(r));
  };
  for (uint32_t at = 1024; at <= std::min(num_docs, kMaxCheckedRows * 4); at += 512) around(at);
  for (uint64_t at = 1 << 16; at <= std::min<uint64_t>(num_docs, 1 << 20); at += 1 << 16) around(at);
  around(num_docs);
  for (int i = 0; i < 20; ++i) rows.push_back(static_cast<uint32_t>(rng()));
  for (int i = 0; i < 20; ++i) rows.push_back(static_cast<uint32_t>(rng() % (uint64_t{num_docs} + 2)));
  return rows;
}

// The values of a row's value rows, at most kMaxCheckedRows of them (a
// damaged index may announce billions; reading them is safe but slow).
template <class T>
void read_row(const columnar::Column<T>& c, uint32_t row, std::vector<T>& out) {
  out.clear();
  const columnar::U32Range r = c.index.value_row_ids(row);
  for (uint32_t v = r.start; v < r.end && v - r.start < kMaxCheckedRows; ++v) out.push_back(c.values->get_val(v));
}

template <class T>
std::string check_rows(const columnar::Column<T>& typed, const columnar::Column<uint64_t>* lenient,
                       std::mt19937_64& rng) {
  const uint32_t num_docs = typed.num_docs();
  std::vector<T> values;
  std::vector<uint64_t> raw;
  for (uint32_t row : rows_to_read(num_docs, rng)) {
    read_row(typed, row, values);
    if (lenient == nullptr) continue;
    read_row(*lenient, row, raw);
    if (raw.size() != values.size()) return "the u64 view gives another number of values";
    if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                  std::is_same_v<T, bool> || std::is_same_v<T, DateTime>) {
      for (size_t i = 0; i < raw.size(); ++i) {
        // bool reads every non-zero form as true; compare through it.
        if constexpr (std::is_same_v<T, bool>) {
          if ((raw[i] != 0) != values[i]) return "the u64 view of a boolean disagrees";
        } else if (raw[i] != columnar::to_u64(values[i])) {
          return "the u64 view is not the stored form of the typed values";
        }
      }
    }
  }
  // A value range over every row: rows of the column.
  const columnar::U32Range rows{0, num_docs};
  const columnar::U32Range value_rows = typed.index.docid_range_to_rowids(rows);
  if (typed.values->num_vals() > 0 && value_rows.end - value_rows.start <= 64 * kMaxCheckedRows) {
    const T a = typed.values->get_val(static_cast<uint32_t>(rng() % typed.values->num_vals()));
    const T b = typed.values->get_val(static_cast<uint32_t>(rng() % typed.values->num_vals()));
    std::vector<uint32_t> hits;
    typed.get_docids_for_value_range(columnar::ValueRange<T>{std::min(a, b), std::max(a, b)}, rows, hits);
    for (size_t i = 0; i < hits.size(); ++i) {
      if (hits[i] < rows.start || hits[i] >= rows.end) {
        return "a scan gives row " + std::to_string(hits[i]) + " of a column of " + std::to_string(num_docs) +
               " rows (index kind " + std::to_string(static_cast<int>(typed.index.kind())) + ")";
      }
    }
  }
  return "";
}

inline std::string check_column(const columnar::DynamicColumnHandle& handle, std::mt19937_64& rng) {
  auto typed = handle.open();
  auto lenient = handle.open_u64_lenient();
  if (!typed) {
    if (lenient && handle.column_type != columnar::ColumnType::IpAddr) {
      // The u64 view reads the same bytes through the same checks, except
      // that it opens no typed values.
      return "a column opens as u64 values but not as its type";
    }
    return error_text(typed.error());
  }
  if (!lenient) return "a column opens as its type but not as u64 values";
  if (columnar::column_type_of(*typed) != handle.column_type) return "a column opens as another type";
  return std::visit(
      [&](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, columnar::BytesColumn> || std::is_same_v<C, columnar::StrColumn>) {
          return check_rows(c.ordinals, &*lenient, rng);
        } else if constexpr (std::is_same_v<C, columnar::Column<Ipv6Addr>>) {
          const std::string broken = check_rows(c, nullptr, rng);
          return broken.empty() ? check_rows(*lenient, nullptr, rng) : broken;
        } else {
          return check_rows(c, &*lenient, rng);
        }
      },
      *typed);
}

}  // namespace columnar_detail

inline std::string check_columnar_file(std::span<const uint8_t> bytes, uint64_t seed) {
  auto reader = columnar::ColumnarReader::open(FileSlice(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  if (!reader) return columnar_detail::error_text(reader.error());
  auto all = (*reader)->all_columns();
  if (!all) return columnar_detail::error_text(all.error());
  std::mt19937_64 rng(seed);
  for (const auto& [name, handle] : *all) {
    const std::string broken = columnar_detail::check_column(handle, rng);
    if (!broken.empty()) return name + ": " + broken;
  }
  return "";
}

}  // namespace zelkor::quarlen::qtest
