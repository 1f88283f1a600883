#include "quarlen/bitpacker/bit_unpacker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "quarlen/bitpacker/filter_vec.h"

namespace zelkor::quarlen::bitpacker {
namespace {

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Decodes 32 values of width W from exactly 4*W bytes: the same layout seen
// as 32-bit little-endian words. Unrolled at compile time per width.
template <unsigned W, size_t... I>
void unpack32_impl(const uint8_t* in, uint32_t* out, std::index_sequence<I...>) {
  if constexpr (W == 0) {
    ((out[I] = 0), ...);
  } else {
    constexpr uint64_t mask = (uint64_t{1} << W) - 1;
    auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
      constexpr size_t bit = K * W;
      constexpr size_t word = bit / 32;
      constexpr unsigned shift = bit % 32;
      uint64_t v = load_u32(in + 4 * word);
      if constexpr (shift + W > 32) v |= uint64_t{load_u32(in + 4 * (word + 1))} << 32;
      out[K] = static_cast<uint32_t>((v >> shift) & mask);
    };
    (one(std::integral_constant<size_t, I>{}), ...);
  }
}

template <unsigned W>
void unpack32(const uint8_t* in, uint32_t* out) {
  unpack32_impl<W>(in, out, std::make_index_sequence<32>{});
}

using Unpack32 = void (*)(const uint8_t*, uint32_t*);

template <size_t... W>
constexpr std::array<Unpack32, sizeof...(W)> make_unpackers(std::index_sequence<W...>) {
  return {&unpack32<static_cast<unsigned>(W)>...};
}
constexpr auto kUnpack32 = make_unpackers(std::make_index_sequence<33>{});

}  // namespace

uint8_t num_bits_for(uint64_t value) {
  if (value >= (uint64_t{1} << 56)) return 64;
  return static_cast<uint8_t>(64 - std::countl_zero(value));
}

IoResult<BitUnpacker> BitUnpacker::create(uint8_t num_bits) {
  if (num_bits > 56 && num_bits != 64)
    return io_fail(IoErrorKind::InvalidData, "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  return BitUnpacker(num_bits);
}

uint64_t BitUnpacker::get_slow_path(uint64_t byte, uint32_t shift, std::span<const uint8_t> data) const {
  uint8_t word[8] = {};
  if (byte < data.size()) std::memcpy(word, data.data() + byte, data.size() - byte);
  return (load_u64(word) >> shift) & mask_;
}

void BitUnpacker::decode_range(uint32_t first, uint32_t n, std::span<const uint8_t> data, uint32_t* out) const {
  const uint32_t head = 8 - (first % 8);
  uint32_t i = 0;
  if (n >= head + 32) {
    for (; i < head; ++i) out[i] = static_cast<uint32_t>(get(first + i, data));
    // first + head is a multiple of 8, so the blocks start on a byte.
    const uint8_t* block = data.data() + (uint64_t{first + head} * num_bits_) / 8;
    const Unpack32 unpack = kUnpack32[num_bits_];
    for (uint32_t b = 0; b < (n - head) / 32; ++b, i += 32, block += 4 * num_bits_) unpack(block, out + i);
  }
  for (; i < n; ++i) out[i] = static_cast<uint32_t>(get(first + i, data));
}

IoResult<void> BitUnpacker::get_ids_for_value_range(uint64_t low, uint64_t high, uint32_t first, uint32_t last,
                                                    std::span<const uint8_t> data,
                                                    std::vector<uint32_t>& out_ids) const {
  const uint32_t n = last > first ? last - first : 0;
  const bool narrow = num_bits_ <= 32;
  if (narrow && low > UINT32_MAX) {  // no value of this width can match
    out_ids.clear();
    return {};
  }
  // Both paths check what the ids need, so a length taken from a damaged
  // file is reported instead of read as zeros.
  if (((uint64_t{first} + n) * num_bits_ + 7) / 8 > data.size())
    return io_fail(IoErrorKind::InvalidData, "Requested index is out of bounds.");
  if (!narrow) {
    if (low > high) {
      out_ids.clear();
      return {};
    }
    // Every id is written and the count moves on a hit only: no branch to
    // mispredict at middling selectivity.
    out_ids.resize(n);
    uint32_t* out = out_ids.data();
    const uint64_t span = high - low;
    size_t hits = 0;
    for (uint32_t id = first; id < last; ++id) {
      out[hits] = id;
      hits += get(id, data) - low <= span ? 1 : 0;
    }
    out_ids.resize(hits);
    return {};
  }
  out_ids.resize(n);
  decode_range(first, n, data, out_ids.data());
  filter_vec::filter_vec_in_place(static_cast<uint32_t>(low), static_cast<uint32_t>(std::min<uint64_t>(high, UINT32_MAX)),
                                  first, out_ids);
  return {};
}

}  // namespace zelkor::quarlen::bitpacker
