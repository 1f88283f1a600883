/*
 * Draws random document values from a generator the caller owns, so one seed replays the same
 * tree. random_value chooses between a leaf and a container and recurses with a smaller depth,
 * while random_leaf builds the scalar kinds and takes its strings from random_text. They all
 * advance the same generator, so adding or removing a draw changes the values that follow it.
 */
#pragma once
// Random value trees of every kind for the document tests: nesting up to a
// given depth, empty containers and repeated object keys.

#include <random>
#include <string>

#include "quarlen/document/value.h"

namespace zelkor::quarlen::testing {

inline std::string random_text(std::mt19937_64& rng) {
  static const char* const kPieces[] = {"", "a", "b", "key", "é", "日本", "x y", "\t"};
  std::string s;
  for (int n = static_cast<int>(rng() % 3); n > 0; --n) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

inline OwnedValue random_leaf(std::mt19937_64& rng) {
  switch (rng() % 11) {
    case 0: return OwnedValue();
    case 1: return OwnedValue(random_text(rng));
    case 2: {
      PreTokenizedString p{random_text(rng), {}};
      for (int n = static_cast<int>(rng() % 3); n > 0; --n) p.tokens.push_back(Token{0, 1, rng() % 9, random_text(rng), 1});
      return OwnedValue(std::move(p));
    }
    case 3: return OwnedValue(static_cast<uint64_t>(rng()));
    case 4: return OwnedValue(static_cast<int64_t>(rng()));
    // Any bit pattern may come up, NaN and infinities included, so a comparison of such trees has
    // to work on bits.
    case 5: return OwnedValue(std::bit_cast<double>(rng()));
    case 6: return OwnedValue(rng() % 2 == 0);
    case 7: return OwnedValue(DateTime::from_timestamp_nanos(static_cast<int64_t>(rng())));
    case 8: return OwnedValue(Facet::from_encoded(random_text(rng)));
    case 9: {
      Bytes b(rng() % 5);
      for (auto& c : b) c = static_cast<uint8_t>(rng());
      return OwnedValue(std::move(b));
    }
    default: {
      Ipv6Addr ip;
      for (auto& o : ip.octets) o = static_cast<uint8_t>(rng());
      return OwnedValue(ip);
    }
  }
}

// A tree whose containers nest at most `depth` deep; one spine reaches it.
inline OwnedValue random_value(std::mt19937_64& rng, int depth) {
  if (depth == 0 || rng() % 3 == 0) return random_leaf(rng);
  const size_t n = rng() % 4;
  // spine may equal n, and then no child is the deep one.
  const size_t spine = rng() % (n + 1);
  if (rng() % 2) {
    OwnedValue::Array items;
    // The other children get a quarter of the depth, which keeps the tree small: at depth 9 the
    // spine child gets 8 and its siblings 2.
    for (size_t i = 0; i < n; ++i) items.push_back(random_value(rng, i == spine ? depth - 1 : (depth - 1) / 4));
    return OwnedValue(std::move(items));
  }
  OwnedValue::Object entries;
  for (size_t i = 0; i < n; ++i) {
    // Reusing the first key makes duplicates common.
    std::string key = rng() % 3 == 0 && !entries.empty() ? entries.front().first : random_text(rng);
    entries.emplace_back(std::move(key), random_value(rng, i == spine ? depth - 1 : (depth - 1) / 4));
  }
  return OwnedValue(std::move(entries));
}

}  // namespace zelkor::quarlen::testing
