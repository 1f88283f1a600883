#pragma once
// What an opened column index promises, whatever its bytes: opening fails
// with an error that has a text, or every operation answers over every row
// (the first rows, the rows at block boundaries and at the end, a random
// sample of the rest, rows beyond the count too) without reading outside the
// bytes, value-row ranges never run backwards, and a batch selection never
// grows. Shared by the fuzz target and the bounded mutation runs of the
// suite.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quarlen/columnar/column_index/column_index.h"

namespace zelkor::quarlen::qtest {

inline std::string check_column_index(std::span<const uint8_t> bytes, uint32_t format_version, uint64_t seed) {
  using namespace columnar;
  auto opened = open_column_index(SharedBytes(std::vector<uint8_t>(bytes.begin(), bytes.end())), format_version);
  if (!opened) return opened.error().to_string().empty() ? "an error without a text" : "";
  const ColumnIndex& index = *opened;
  std::mt19937_64 rng(seed);
  uint32_t row_count = 70000;
  if (const OptionalIndex* opt = index.optional_index()) row_count = opt->num_rows();
  if (const MultiValueIndex* m = index.multivalued_index()) {
    if (const auto* v2 = std::get_if<MultiValueIndexV2>(m)) row_count = v2->rows_with_values.num_rows();
  }
  // The first rows, both sides of every block boundary (optional indexes
  // hold blocks of 2^16 rows) and of the row count, and random rows: every
  // row of a large index would cost milliseconds an input and reach no other
  // code than these do.
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < std::min<uint32_t>(row_count, 4096) + 3; ++r) rows.push_back(r);
  const uint64_t last = std::min<uint64_t>(row_count, uint64_t{1} << 20);
  for (uint64_t edge = 1 << 16; edge <= last + (1 << 16); edge += 1 << 16) {
    const uint64_t at = std::min(edge, last);
    for (uint64_t r = at >= 3 ? at - 3 : 0; r < at + 3; ++r) rows.push_back(static_cast<uint32_t>(r));
  }
  for (int i = 0; i < 200; ++i) rows.push_back(static_cast<uint32_t>(rng()));
  for (int i = 0; i < 200; ++i) rows.push_back(static_cast<uint32_t>(rng() % (uint64_t{row_count} + 3)));
  for (uint32_t r : rows) {
    const U32Range v = index.value_row_ids(r);
    if (v.start > v.end) return "a value-row range runs backwards";
    (void)index.has_value(r);
  }
  if (const OptionalIndex* opt = index.optional_index()) {
    for (uint32_t r : rows) {
      const bool c = opt->contains(r);
      if (c != opt->rank_if_exists(r).has_value()) return "contains and rank_if_exists disagree";
      if (opt->rank(r) > opt->num_non_nulls()) return "a rank above the count of rows with a value";
    }
    const uint32_t nn = opt->num_non_nulls();
    for (uint32_t k = 0; k < std::min<uint32_t>(nn, 4096) + 2; ++k) (void)opt->select(k);
    for (uint64_t k = nn >= 3 ? nn - 3 : 0; k < uint64_t{nn} + 2; ++k) (void)opt->select(static_cast<uint32_t>(k));
    for (int i = 0; i < 200 && nn > 0; ++i) (void)opt->select(static_cast<uint32_t>(rng() % nn));
    uint64_t n = 0;
    for (auto it = opt->iter_non_null_docs(); it->next();) ++n;
    if (n != opt->num_non_nulls()) return "the iteration does not yield every row with a value";
  }
  for (int q = 0; q < 20; ++q) {
    const uint32_t a = static_cast<uint32_t>(rng() % (uint64_t{row_count} + 2));
    const uint32_t b = static_cast<uint32_t>(rng() % (uint64_t{row_count} + 2));
    const U32Range v = index.docid_range_to_rowids({std::min(a, b), std::max(a, b)});
    if (v.start > v.end) return "a converted row range runs backwards";
    std::vector<uint32_t> batch;
    uint32_t x = static_cast<uint32_t>(rng() % 1000);
    for (int i = static_cast<int>(rng() % 20); i > 0; --i) batch.push_back(x += static_cast<uint32_t>(rng() % 50));
    const size_t before = batch.size();
    index.select_batch_in_place(std::min(a, b), batch);
    if (batch.size() > before) return "a batch selection grew";
  }
  return "";
}

}  // namespace zelkor::quarlen::qtest
