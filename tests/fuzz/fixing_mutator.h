#pragma once
// Past the checksums: a target whose format carries checksums defines
// ZELKOR_FUZZ_FIXING_MUTATOR(fix), and every second mutation libFuzzer makes
// is then made whole again by `fix` (it recomputes the checksums the
// mutation broke, in place), so mutated payloads reach the decoder behind
// them. The other half keep their broken checksums and test the refusal.
// Inputs stay plain files: a saved input replays as it is.
//
// Only the libFuzzer build (ZELKOR_LIBFUZZER) has LLVMFuzzerMutate. The
// corpus replay build does not mutate: it feeds every input as it is and
// once more with its checksums recomputed (replay_main.cc).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/sha256.h"

namespace zelkor::fuzz {

inline uint64_t get_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only (x86-64, aarch64), as the formats
}

inline uint32_t get_u32_le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void put_u64_le(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// checksum64 of `len` bytes at `from`, written at `at`.
inline void put_checksum64(uint8_t* data, size_t from, size_t len, size_t at) {
  put_u64_le(data + at, common::checksum64(std::string_view(reinterpret_cast<const char*>(data) + from, len)));
}

}  // namespace zelkor::fuzz

#ifdef ZELKOR_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);
#define ZELKOR_FUZZ_FIXING_MUTATOR(fix)                                                                     \
  extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) { \
    size = LLVMFuzzerMutate(data, size, max_size);                                                           \
    if (seed % 2 == 0) fix(data, size);                                                                      \
    return size;                                                                                             \
  }
#else
#define ZELKOR_FUZZ_FIXING_MUTATOR(fix) \
  extern "C" void ZelkorFuzzFixChecksums(uint8_t* data, size_t size) { fix(data, size); }
#endif
