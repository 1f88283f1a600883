/*
 * Packs and unpacks blocks of 128 integers at one bit width per block, in a portable scalar form
 * and, where SSE2 is compiled in, in a vector form with one function per width. A caller first
 * gets the width from bit_width or strict_deltas, then packs through the table that block_codec
 * returns, and must hand the same width back to unpack or unpack_strict, since the packed bytes do
 * not hold it. The codecs keep no state between calls.
 */
#include "quarlen/postings/block_codec.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelkor::quarlen::postings {
namespace {

// memcpy lets p have any alignment, which a cast to uint32_t* would not.
uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

void store_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 4);
}

// Width 32 has its own case because shifting a 32-bit value by 32 is undefined. Width 5 gives 31.
uint32_t low_mask(uint8_t width) { return width >= 32 ? UINT32_MAX : (uint32_t{1} << width) - 1; }

void scalar_pack(const uint32_t* in, uint8_t width, uint8_t* out) {
  if (width == 0) return;
  const uint32_t mask = low_mask(width);
  for (size_t lane = 0; lane < 4; ++lane) {
    uint64_t acc = 0;
    unsigned fill = 0;
    size_t word = 0;
    for (size_t slot = 0; slot < 32; ++slot) {
      // fill is below 32 here, so even a 32-bit value ends within the 64 bits of acc. At width 5,
      // slot 6 lands on bits 30..34: word 0 goes out, and the upper 3 bits stay as the start of
      // word 1. A lane totals 32 * width bits, so the last slot always completes a word and
      // nothing is left to flush.
      acc |= uint64_t{in[4 * slot + lane] & mask} << fill;
      fill += width;
      if (fill >= 32) {
        store_le32(out + 16 * word + 4 * lane, static_cast<uint32_t>(acc));
        acc >>= 32;
        fill -= 32;
        ++word;
      }
    }
  }
}

void scalar_unpack(const uint8_t* in, uint8_t width, uint32_t* out) {
  if (width == 0) {
    std::memset(out, 0, kBlockLen * sizeof(uint32_t));
    return;
  }
  const uint32_t mask = low_mask(width);
  for (size_t lane = 0; lane < 4; ++lane) {
    uint64_t acc = 0;
    unsigned fill = 0;
    size_t word = 0;
    for (size_t slot = 0; slot < 32; ++slot) {
      // A word is loaded only when the bits at hand cannot supply a whole value. That makes
      // exactly `width` loads per lane, so the reads end with the packed block.
      if (fill < width) {
        acc |= uint64_t{load_le32(in + 16 * word + 4 * lane)} << fill;
        fill += 32;
        ++word;
      }
      out[4 * slot + lane] = static_cast<uint32_t>(acc) & mask;
      acc >>= width;
      fill -= width;
    }
  }
}

void scalar_unpack_strict(const uint8_t* in, uint8_t width, uint32_t base, uint32_t* out) {
  scalar_unpack(in, width, out);
  uint32_t prev = base;
  for (size_t i = 0; i < kBlockLen; ++i) {
    // The + 1 undoes the - 1 of strict_deltas. With base UINT32_MAX and a first delta of 7 the sum
    // wraps to 7, the id itself.
    prev = prev + out[i] + 1;
    out[i] = prev;
  }
}

#if defined(__SSE2__)

// One instantiation per width, fully unrolled, so every shift and every
// word boundary is a constant.
template <int W>
void sse_pack(const uint32_t* in, uint8_t* out) {
  if constexpr (W > 0) {
    auto* o = reinterpret_cast<__m128i*>(out);
    const __m128i mask = _mm_set1_epi32(static_cast<int>(W == 32 ? UINT32_MAX : (uint32_t{1} << W) - 1));
    __m128i acc = _mm_setzero_si128();
    int fill = 0;
#pragma GCC unroll 32
    for (int slot = 0; slot < 32; ++slot) {
      const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * slot)), mask);
      acc = _mm_or_si128(acc, _mm_slli_epi32(v, fill));
      fill += W;
      if (fill >= 32) {
        _mm_storeu_si128(o++, acc);
        fill -= 32;
        // Lanes are 32 bits wide, so the left shift above dropped the top `fill` bits of v; they
        // are recovered here to open the next word. With W = 5 at slot 6, fill is 3 and v is
        // shifted right by 2, the number of bits already stored.
        acc = fill > 0 ? _mm_srli_epi32(v, W - fill) : _mm_setzero_si128();
      }
    }
  }
}

// Calls emit(slot, values) for the 32 vectors of four values in order.
template <int W, class Emit>
inline void sse_unpack_with(const uint8_t* in, Emit&& emit) {
  if constexpr (W == 0) {
#pragma GCC unroll 32
    for (int slot = 0; slot < 32; ++slot) emit(slot, _mm_setzero_si128());
  } else {
    const auto* p = reinterpret_cast<const __m128i*>(in);
    const __m128i mask = _mm_set1_epi32(static_cast<int>(W == 32 ? UINT32_MAX : (uint32_t{1} << W) - 1));
    __m128i cur = _mm_loadu_si128(p++);
    int pos = 0;
#pragma GCC unroll 32
    for (int slot = 0; slot < 32; ++slot) {
      __m128i v = _mm_srli_epi32(cur, pos);
      // The value crosses into the next word: cur holds its low 32 - pos bits and the next vector
      // the rest. With W = 5 and pos = 30, two bits come from cur and three from the next, and pos
      // becomes 3.
      if (pos + W > 32) {
        cur = _mm_loadu_si128(p++);
        v = _mm_or_si128(v, _mm_slli_epi32(cur, 32 - pos));
        pos = pos + W - 32;
      } else {
        pos += W;
        // The last slot always ends at bit 32. Loading again there would read 16 bytes past the
        // packed block.
        if (pos == 32 && slot < 31) {
          cur = _mm_loadu_si128(p++);
          pos = 0;
        }
      }
      emit(slot, W == 32 ? v : _mm_and_si128(v, mask));
    }
  }
}

template <int W>
void sse_unpack(const uint8_t* in, uint32_t* out) {
  sse_unpack_with<W>(in, [out](int slot, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * slot), v);
  });
}

template <int W>
void sse_unpack_strict(const uint8_t* in, uint32_t base, uint32_t* out) {
  const __m128i one = _mm_set1_epi32(1);
  __m128i carry = _mm_set1_epi32(static_cast<int>(base));
  sse_unpack_with<W>(in, [&](int slot, __m128i v) {
    // Prefix sum of (delta + 1) inside the vector, then the carry.
    v = _mm_add_epi32(v, one);
    // Each step adds a copy moved up by one lane, then by two. Deltas 0, 2, 0, 1 are 1, 3, 1, 2
    // after adding one, then 1, 4, 4, 3, then 1, 4, 5, 7; a carry of 9 makes them 10, 13, 14, 16.
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * slot), v);
    // Copies the last value into all four lanes as the base of the next vector, which is why emit
    // has to be called in slot order.
    carry = _mm_shuffle_epi32(v, 0xff);
  });
}

template <size_t... W>
constexpr auto pack_table(std::index_sequence<W...>) {
  return std::array<void (*)(const uint32_t*, uint8_t*), sizeof...(W)>{&sse_pack<W>...};
}
template <size_t... W>
constexpr auto unpack_table(std::index_sequence<W...>) {
  return std::array<void (*)(const uint8_t*, uint32_t*), sizeof...(W)>{&sse_unpack<W>...};
}
template <size_t... W>
constexpr auto unpack_strict_table(std::index_sequence<W...>) {
  return std::array<void (*)(const uint8_t*, uint32_t, uint32_t*), sizeof...(W)>{&sse_unpack_strict<W>...};
}

// Entry w is the function for width w. There are 33 entries because widths 0 and 32 both count.
constexpr auto kPack = pack_table(std::make_index_sequence<33>());
constexpr auto kUnpack = unpack_table(std::make_index_sequence<33>());
constexpr auto kUnpackStrict = unpack_strict_table(std::make_index_sequence<33>());

const BlockCodec kVectorCodec{
    "sse2",
    [](const uint32_t* in, uint8_t width, uint8_t* out) {
      assert(width <= kMaxWidth);
      kPack[width](in, out);
    },
    [](const uint8_t* in, uint8_t width, uint32_t* out) {
      assert(width <= kMaxWidth);
      kUnpack[width](in, out);
    },
    [](const uint8_t* in, uint8_t width, uint32_t base, uint32_t* out) {
      assert(width <= kMaxWidth);
      kUnpackStrict[width](in, base, out);
    },
};

bool cpu_has_vector() {
#if defined(__x86_64__) || defined(__i386__)
  // Fills in the processor data that the next call reads, which matters if this runs during static
  // initialization.
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2");
#else
  return true;
#endif
}

#endif  // __SSE2__

const BlockCodec kScalarCodec{"scalar", &scalar_pack, &scalar_unpack, &scalar_unpack_strict};

}  // namespace

uint8_t bit_width(const uint32_t* values) {
  uint32_t acc = 0;
  // The OR of the values has the same highest set bit as their maximum, so no comparison is
  // needed: 5 and 8 give 13, and both 8 and 13 take 4 bits.
  for (size_t i = 0; i < kBlockLen; ++i) acc |= values[i];
  return static_cast<uint8_t>(32 - std::countl_zero(acc));
}

uint8_t strict_deltas(const uint32_t* ids, uint32_t base, uint32_t* deltas) {
  uint32_t prev = base;
  for (size_t i = 0; i < kBlockLen; ++i) {
    // Ids 10, 11, 15 after base 9 give 0, 0, 3. A repeated id would wrap to UINT32_MAX and force
    // the block to width 32.
    deltas[i] = ids[i] - prev - 1;
    prev = ids[i];
  }
  return bit_width(deltas);
}

const BlockCodec& scalar_codec() { return kScalarCodec; }

const BlockCodec* vector_codec() {
#if defined(__SSE2__)
  // Tested on the first call only; threads that arrive meanwhile wait for that one result.
  static const bool available = cpu_has_vector();
  return available ? &kVectorCodec : nullptr;
#else
  return nullptr;
#endif
}

const BlockCodec& block_codec() {
  static const BlockCodec& chosen = vector_codec() ? *vector_codec() : scalar_codec();
  return chosen;
}

}  // namespace zelkor::quarlen::postings
