#pragma once
// What the columnar merge promises over damaged inputs: a file that opens is
// merged with itself, stacked and with every other row deleted, into a file
// or an error with a text, never a crash; a merged file keeps the promises
// of check_columnar_file. Shared by the fuzz target and the bounded mutation
// runs of the suite.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarlen/columnar/merge.h"
#include "quarlen/support/columnar_file_check.h"

namespace zelkor::quarlen::qtest {

inline std::string check_columnar_merge(std::span<const uint8_t> bytes, uint64_t seed) {
  using namespace columnar;
  auto reader = ColumnarReader::open(FileSlice(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  if (!reader) return "";
  const std::vector<std::shared_ptr<const ColumnarReader>> inputs = {*reader, *reader};
  const uint32_t rows = (*reader)->num_rows();
  // Bounded: a damaged footer may announce billions of rows.
  if (rows > (1u << 16)) return "";
  BitSet alive = BitSet::with_max_value_and_full(rows);
  ShuffleMergeOrder shuffled;
  for (uint32_t r = 0; r < rows; ++r) {
    if (r % 2) alive.remove(r);
    else shuffled.new_row_id_to_old_row_id.push_back({0, r});
  }
  for (uint32_t r = 0; r < rows; ++r) shuffled.new_row_id_to_old_row_id.push_back({1, r});
  shuffled.alive_bitsets = {ReadOnlyBitSet::from(alive), std::nullopt};
  for (const MergeRowOrder& order : {MergeRowOrder(StackMergeOrder::stack(inputs)), MergeRowOrder(shuffled)}) {
    BytesWriter out;
    auto merged = merge_columnar_files(inputs, {}, order, out);
    if (!merged) {
      if (merged.error().to_string().empty()) return "a merge error without a text";
      continue;
    }
    const std::string broken = check_columnar_file(out.bytes(), seed);
    if (!broken.empty()) return "the merged file: " + broken;
  }
  return "";
}

}  // namespace zelkor::quarlen::qtest
