#pragma once
// The in-place filter behind the bulk range scan: values[i] is replaced by
// ids, keeping first_id + i for every i with low <= values[i] <= high, in
// increasing order, and the vector is cut to the ids kept. The write position
// never passes the read position, so the values are overwritten only once
// they have been read.

#include <array>
#include <cstdint>
#include <vector>

namespace zelkor::quarlen::bitpacker::filter_vec {

// Entry m lists the positions of the set bits of m, ascending, the rest 0:
// the lane permutation that packs the hits of an 8-lane mask to the front.
constexpr std::array<std::array<uint32_t, 8>, 256> make_compaction_table() {
  std::array<std::array<uint32_t, 8>, 256> t{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint32_t k = 0;
    for (uint32_t lane = 0; lane < 8; ++lane)
      if (m & (1u << lane)) t[m][k++] = lane;
  }
  return t;
}
alignas(32) inline constexpr auto kCompaction = make_compaction_table();

// Picks the AVX2 filter when the processor has it (asked once, then cached).
void filter_vec_in_place(uint32_t low, uint32_t high, uint32_t first_id, std::vector<uint32_t>& values);

// The two filters, public so that their agreement can be tested. The AVX2 one
// must only be called when `avx2_supported()`.
void filter_vec_scalar(uint32_t low, uint32_t high, uint32_t first_id, std::vector<uint32_t>& values);
void filter_vec_avx2(uint32_t low, uint32_t high, uint32_t first_id, std::vector<uint32_t>& values);
bool avx2_supported();

}  // namespace zelkor::quarlen::bitpacker::filter_vec
