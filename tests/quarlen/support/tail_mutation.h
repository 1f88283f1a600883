#pragma once
// One to three random mutations of a file's bytes for the bounded fuzz
// runs of the readers whose tables and footers sit at the end of a file:
// bit flips clustered within `window` bytes of the end (two chances in four,
// in five with overwrites), a byte overwritten (only with `overwrite`), one
// to three bytes erased, or a byte inserted.

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>

namespace zelkor::quarlen::qtest {

inline std::string mutate_tail(std::string s, std::mt19937_64& rng, size_t window, bool overwrite) {
  for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
    uint64_t op = rng() % (overwrite ? 5 : 4);
    if (!overwrite && op >= 2) ++op;  // past the overwrite
    switch (op) {
      case 0:
      case 1:
        if (!s.empty()) {
          const size_t back = rng() % std::min<size_t>(s.size(), window);
          s[s.size() - 1 - back] ^= static_cast<char>(1u << (rng() % 8));
        }
        break;
      case 2:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 3:
        if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 3);
        break;
      default:
        s.insert(s.begin() + static_cast<ptrdiff_t>(rng() % (s.size() + 1)), static_cast<char>(rng()));
    }
  }
  return s;
}

}  // namespace zelkor::quarlen::qtest
