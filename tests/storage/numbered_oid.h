#pragma once
// ObjectIds made up by tests: a tag byte first, so each test's objects are
// its own, and a number in the last eight bytes, big-endian, so that ids of
// one tag sort by number.

#include <cstdint>

#include "storage/directory/identity.h"

namespace zelkor::storage {

inline ObjectId numbered_oid(uint8_t tag, uint64_t n) {
  ObjectId o;
  for (int i = 0; i < 8; ++i) o.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  o.bytes[0] = tag;
  return o;
}

}  // namespace zelkor::storage
