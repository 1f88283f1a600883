#pragma once
// The value-range scan shared by the u64 codecs: the indexes i of a bit
// stream whose value
//   v_i = (line(i) + r_i) * gcd + min, modulo 2^64,
// lies in [lo, hi], where r_i is value i of the stream. Bitpacked scans its
// codes (no line, gcd 1, min 0) or, where codes may wrap, its values (its
// gcd and minimum); Linear scans with its line; each BlockwiseLinear block
// with its line, the gcd and the minimum. The arithmetic is the readers'
// get_val, so the scan answers as the value-by-value scan over any bytes,
// damaged statistics included.
//
// The vector paths unpack and compare eight values per step with the
// width's byte shuffle: AVX-512 (with its byte permutation and compress)
// where the processor has it, else AVX2; the generic path serves other
// processors and the edges. `scan_packed_line` picks one at run time.

#include <cstdint>
#include <span>
#include <vector>

#include "quarlen/bitpacker/bit_unpacker.h"
#include "quarlen/columnar/column_values/line.h"

namespace zelkor::quarlen::columnar {

struct PackedLine {
  std::span<const uint8_t> data;  // value i at stream bits [i*w, (i+1)*w)
  bitpacker::BitUnpacker unpacker;
  FittedLine line{};
  uint64_t gcd = 1;
  uint64_t min = 0;

  // Bits past the data read as zeros, as the unpacker reads them.
  uint64_t value(uint32_t i) const { return (line.eval(i) + unpacker.get(i, data)) * gcd + min; }
};

// Appends id_base + i, ascending, for every i in [first, last) with
// lo <= value(i) <= hi; nothing when lo > hi. Reads no byte outside `data`.
// id_base + i must fit in 32 bits.
void scan_packed_line(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                      uint32_t id_base, std::vector<uint32_t>& hits);

// The number of i in [first, last) with lo <= value(i) <= hi: the scan
// without its ids.
uint64_t count_packed_line(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi);

// out[k] = value(first + k) for every k < last - first: the values the
// scans compare, unpacked eight at a time where the processor allows.
void decode_packed_line(const PackedLine& column, uint32_t first, uint32_t last, uint64_t* out);

// The paths, public so that tests compare them with the literal loop. The
// AVX2 one must only be called when bitpacker::filter_vec::avx2_supported(),
// the AVX-512 one when avx512_supported() (F, BW, VL, DQ and VBMI).
bool avx512_supported();
void scan_packed_line_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                              uint32_t id_base, std::vector<uint32_t>& hits);
void scan_packed_line_avx2(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                           uint32_t id_base, std::vector<uint32_t>& hits);
void scan_packed_line_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi,
                             uint32_t id_base, std::vector<uint32_t>& hits);
uint64_t count_packed_line_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi);
uint64_t count_packed_line_avx2(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi);
uint64_t count_packed_line_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t lo, uint64_t hi);
void decode_packed_line_generic(const PackedLine& column, uint32_t first, uint32_t last, uint64_t* out);
void decode_packed_line_avx512(const PackedLine& column, uint32_t first, uint32_t last, uint64_t* out);

}  // namespace zelkor::quarlen::columnar
