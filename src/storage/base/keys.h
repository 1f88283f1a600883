#pragma once
// Key order and key copies for the read paths that meet every key of a
// scan: the kernel's keys are a few tens of bytes, where a library call per
// comparison or copy costs more than the work itself.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace zelkor::storage {

// a.compare(b) as -1, 0 or 1: unsigned bytes, a proper prefix first.
// Eight bytes at a time as big-endian words; long keys go to memcmp.
[[gnu::always_inline]] inline int compare_keys(common::BytesView a, common::BytesView b) {
  const size_t n = std::min(a.size(), b.size());
  const int by_length = a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  if (n > 64) {
    const int c = std::memcmp(a.data(), b.data(), n);
    return c != 0 ? (c < 0 ? -1 : 1) : by_length;
  }
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t x = common::get_u64_be(a.data() + i), y = common::get_u64_be(b.data() + i);
      if (x != y) return x < y ? -1 : 1;
    }
    if (i < n) {
      // The last eight bytes, overlapping what is known equal.
      const uint64_t x = common::get_u64_be(a.data() + n - 8), y = common::get_u64_be(b.data() + n - 8);
      if (x != y) return x < y ? -1 : 1;
    }
    return by_length;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return by_length;
}

[[gnu::always_inline]] inline bool keys_equal(common::BytesView a, common::BytesView b) {
  return a.size() == b.size() && compare_keys(a, b) == 0;
}

// memcpy(to, from, n) for the few tens of bytes of a key or a key's
// suffix: at most 32 bytes move as two overlapping words of a fixed size,
// which the compiler keeps inline, where a variable length would call the
// library. The two must not overlap.
[[gnu::always_inline]] inline void copy_key_bytes(char* to, const char* from, size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(to, from, n);
  }
}

// to = from, reusing to's buffer without a library call when the lengths
// already match (keys of one kind have one length). The two must not
// overlap.
inline void assign_key(common::Bytes& to, common::BytesView from) {
  if (to.size() == from.size()) {
    copy_key_bytes(to.data(), from.data(), from.size());
  } else {
    to.assign(from);
  }
}

}  // namespace zelkor::storage
