#pragma once
// A node id with its distance, the element of every heap and list of the
// graph's searches.

#include <bit>
#include <cstdint>

namespace zelkor::annforge {

// Maps a float onto a signed integer whose order is the IEEE-754 total
// order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
inline int32_t total_order_key(float f) {
  int32_t i = std::bit_cast<int32_t>(f);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

// Node ids fit in 32 bits (the graph holds at most 2^32 nodes), which keeps
// the pair at 8 bytes in the search heaps.
struct DistId {
  uint32_t id = 0;
  float distance = 0.0f;

  // By distance in total order, then by id ascending.
  friend bool operator<(const DistId& a, const DistId& b) {
    int32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
    return ka < kb || (ka == kb && a.id < b.id);
  }
  friend bool operator>(const DistId& a, const DistId& b) { return b < a; }
  friend bool operator==(const DistId& a, const DistId& b) {
    return a.id == b.id && std::bit_cast<uint32_t>(a.distance) == std::bit_cast<uint32_t>(b.distance);
  }
};

}  // namespace zelkor::annforge
