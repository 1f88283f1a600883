#pragma once
// Mutations of JSON texts for the bounded fuzz runs of the text engine's
// JSON readers: byte flips, JSON-shaped insertions, cuts and repeats, so
// most inputs stay close to the accepted shape and reach the record rules
// (duplicate and missing members, wrong types, ranges) rather than failing
// at the first byte.

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace zelkor::testing {

class JsonMutator {
 public:
  explicit JsonMutator(uint64_t seed) : rng_(seed) {}

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string mutate(std::string s) {
    for (uint64_t n = 1 + below(4); n > 0; --n) {
      size_t at = below(s.size() + 1);
      switch (below(6)) {
        case 0:
          if (!s.empty()) s[at % s.size()] = static_cast<char>(below(256));
          break;
        case 1: {
          static const char* const kPieces[] = {
              "\"", "{", "}", "[", "]", ",", ":", "null", "true", "-1", "0", "1e400", "4294967296",
              "18446744073709551616", "\"zstd\"", "\"lz4\"", "\"text\"", "\"name\":\"a\",", "\"opstamp\":1,",
              "\"segments\":[],", "\\", "\\u0000", "\xff", "\u00e9", "1.5", "{}", "[]"};
          s.insert(at, kPieces[below(std::size(kPieces))]);
          break;
        }
        case 2:
          s.erase(at, below(16));
          break;
        case 3: {
          size_t len = below(32);
          std::string piece = s.substr(at, len);
          s.insert(below(s.size() + 1), piece);
          break;
        }
        case 4:
          s.resize(at);
          break;
        default: {
          // Swap two digits' worth of text: numbers drift out of range.
          if (!s.empty() && s[at % s.size()] >= '0' && s[at % s.size()] <= '9') {
            s[at % s.size()] = static_cast<char>('0' + below(10));
          }
          break;
        }
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace zelkor::testing
