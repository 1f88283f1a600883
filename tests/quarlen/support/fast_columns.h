#pragma once
// A segment's fast-field columns read back through its fast-field readers,
// every value printed as text, so that a test compares a column with the
// values it expects per document; and the documents' ids from the "id"
// column, to map a segment's documents back to a model.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarlen/columnar/dynamic_column.h"
#include "quarlen/reader/fast_field_readers.h"
#include "quarlen/reader/segment_reader.h"
#include "quarlen/sstable/dictionary.h"

namespace zelkor::quarlen::ftest {

// Per document, its values in the column's order.
using Rows = std::vector<std::vector<std::string>>;

inline std::string print(uint64_t v) { return fmt::format("u{}", v); }
inline std::string print(int64_t v) { return fmt::format("i{}", v); }
inline std::string print(double v) { return fmt::format("f{}", v); }
inline std::string print(bool v) { return v ? "true" : "false"; }
inline std::string print(DateTime v) { return fmt::format("d{}", v.into_timestamp_nanos()); }
inline std::string print(const Ipv6Addr& v) { return fmt::format("ip{:02x}", fmt::join(v.octets, "")); }

inline std::vector<std::string> dictionary_terms(const std::shared_ptr<const sstable::Dictionary>& d) {
  std::vector<std::string> terms;
  auto stream = sstable::StreamerBuilder(d).into_stream();
  EXPECT_TRUE(stream);
  if (!stream) return terms;
  while (stream->advance()) terms.emplace_back(stream->key());
  return terms;
}

// The column of `handle` read for documents 0 .. num_docs - 1; none when it
// does not open. A Str or Bytes value prints as its term.
inline std::optional<Rows> column_rows(const columnar::DynamicColumnHandle& handle, uint32_t num_docs) {
  auto column = handle.open();
  EXPECT_TRUE(column) << column.error().to_string();
  if (!column) return std::nullopt;
  Rows rows(num_docs);
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, columnar::StrColumn> || std::is_same_v<C, columnar::BytesColumn>) {
          const std::vector<std::string> terms = dictionary_terms(c.dictionary);
          std::vector<uint64_t> ords;
          for (uint32_t d = 0; d < num_docs; ++d) {
            ords.clear();
            c.ordinals.values_for_doc(d, ords);
            for (uint64_t o : ords) rows[d].push_back(o < terms.size() ? terms[o] : "?");
          }
        } else {
          EXPECT_EQ(c.num_docs(), num_docs);
          std::vector<std::decay_t<decltype(c.values->get_val(0))>> values;
          for (uint32_t d = 0; d < num_docs; ++d) {
            values.clear();
            c.values_for_doc(d, values);
            for (const auto& v : values) rows[d].push_back(print(v));
          }
        }
      },
      *column);
  return rows;
}

// The column `name` of `type` read for documents 0 .. num_docs - 1; none
// when the segment has no such column.
inline std::optional<Rows> read_rows(const reader::FastFieldReaders& fast, std::string_view name,
                                     columnar::ColumnType type, uint32_t num_docs) {
  auto handle = fast.dynamic_column_handle(name, type);
  EXPECT_TRUE(handle) << handle.error().debug();
  if (!handle || !*handle) return std::nullopt;
  return column_rows(**handle, num_docs);
}

// The model ids of a segment's documents, in document order, read from its
// u64 column "id" (deleted documents too).
inline std::vector<uint64_t> ids_of(const reader::SegmentReader& reader) {
  const auto rows = read_rows(reader.fast_fields(), "id", columnar::ColumnType::U64, reader.max_doc());
  EXPECT_TRUE(rows);
  std::vector<uint64_t> ids;
  if (!rows) return ids;
  for (const auto& row : *rows) {
    EXPECT_EQ(row.size(), 1u);
    ids.push_back(row.empty() ? 0 : std::stoull(row[0].substr(1)));
  }
  return ids;
}

}  // namespace zelkor::quarlen::ftest
