#pragma once
// Ranking a long list of scored values in linear time: a radix sort on a
// 32-bit key that orders scores as the top-k order does (higher first, a
// NaN last, -0 together with +0), followed by ordering each run of equal
// scores by the caller's own tie order. A comparison sort of every match
// costs several times as much once lists hold thousands of values.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quarlen/common/doc_set.h"

namespace zelkor::quarlen::collector {

// Ascending keys are scores best first: higher numbers first, every NaN
// last, -0 and +0 equal.
inline uint32_t score_rank_key(Score s) {
  if (std::isnan(s)) return UINT32_MAX;
  if (s == 0.0f) s = 0.0f;
  uint32_t u = std::bit_cast<uint32_t>(s);
  // Ascending with the number, then reversed.
  u = (u & 0x80000000u) != 0 ? ~u : (u | 0x80000000u);
  return ~u;
}

// Sorts `items` best score first (score_of(item) gives the score), items of
// equal score ordered by `tie_before`, a strict weak order on such items.
template <class T, class ScoreOf, class TieBefore>
void sort_by_score(std::vector<T>& items, ScoreOf score_of, TieBefore tie_before) {
  const size_t n = items.size();
  if (n < 256) {
    std::sort(items.begin(), items.end(), [&](const T& a, const T& b) {
      const uint32_t ka = score_rank_key(score_of(a));
      const uint32_t kb = score_rank_key(score_of(b));
      return ka != kb ? ka < kb : tie_before(a, b);
    });
    return;
  }
  // (key, position) pairs through three stable counting passes of 11, 11
  // and 10 bits; a pass whose digit is the same for every key is skipped.
  struct Slot {
    uint32_t key;
    uint32_t at;
  };
  std::vector<Slot> slots(n);
  std::vector<Slot> spare(n);
  constexpr std::array<uint32_t, 3> kShift = {0, 11, 22};
  std::vector<std::array<uint32_t, 2048>> counts(3);
  for (auto& c : counts) c.fill(0);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = score_rank_key(score_of(items[i]));
    slots[i] = {key, static_cast<uint32_t>(i)};
    for (size_t p = 0; p < 3; ++p) ++counts[p][(key >> kShift[p]) & 2047u];
  }
  for (size_t p = 0; p < 3; ++p) {
    auto& c = counts[p];
    if (c[(slots[0].key >> kShift[p]) & 2047u] == n) continue;
    uint32_t sum = 0;
    for (auto& x : c) {
      const uint32_t k = x;
      x = sum;
      sum += k;
    }
    for (const Slot& s : slots) spare[c[(s.key >> kShift[p]) & 2047u]++] = s;
    slots.swap(spare);
  }
  std::vector<T> out;
  out.reserve(n);
  for (const Slot& s : slots) out.push_back(std::move(items[s.at]));
  // Runs of one score, each put in tie order.
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && slots[j].key == slots[i].key) ++j;
    if (j - i > 1 && !std::is_sorted(out.begin() + static_cast<std::ptrdiff_t>(i),
                                     out.begin() + static_cast<std::ptrdiff_t>(j), tie_before)) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j),
                tie_before);
    }
    i = j;
  }
  items.swap(out);
}

}  // namespace zelkor::quarlen::collector
