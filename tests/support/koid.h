#pragma once
// KOIDs made up by tests: a tag byte first, so each test's objects are its
// own, and a number in the last four bytes, big-endian, so they sort by
// number.

#include <cstdint>

#include "model/koid.h"

namespace zelkor::testing {

inline model::KOID numbered_koid(uint8_t tag, uint32_t n) {
  model::KOID k;
  k.bytes[0] = tag;
  k.bytes[12] = static_cast<uint8_t>(n >> 24);
  k.bytes[13] = static_cast<uint8_t>(n >> 16);
  k.bytes[14] = static_cast<uint8_t>(n >> 8);
  k.bytes[15] = static_cast<uint8_t>(n);
  return k;
}

}  // namespace zelkor::testing
