#pragma once
// KOIDs for the text index benchmarks, as the kernel mints them:
// milliseconds, a counter within the millisecond, the store's salt; 50
// objects a millisecond, so that ascending numbers give ascending KOIDs.

#include <cstdint>

#include "model/koid.h"

namespace zelkor::bench {

inline model::KOID minted_koid(uint64_t n) {
  model::KOID k;
  const uint64_t ms = 1'700'000'000'000 + n / 50;
  for (int i = 0; i < 6; ++i) k.bytes[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  for (int i = 0; i < 4; ++i) k.bytes[6 + i] = static_cast<uint8_t>((n % 50) >> (24 - 8 * i));
  for (int i = 10; i < 16; ++i) k.bytes[i] = static_cast<uint8_t>(0x5a + i);
  return k;
}

}  // namespace zelkor::bench
