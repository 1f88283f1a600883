/*
 * Tracks minimum, maximum, gcd and row count of a u64 sequence and stores them as four
 * variable-length integers. A difference between values is tested with the multiplication in
 * ExactDivider; only when the current gcd does not divide it does the slower update_gcd run and
 * rebuild the divider. stats() copies the state at that moment, before or after further values.
 */
#include "quarlen/columnar/column_values/stats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace zelkor::quarlen::columnar {

// For d = 12, shift_ is 2, odd is 3 and low_mask_ is 3: 24 >> 2 is 6, and 6 times the inverse of 3
// gives 2. Zero has no odd part, hence d >= 1.
ExactDivider::ExactDivider(uint64_t d) : divisor_(d) {
  shift_ = static_cast<unsigned>(std::countr_zero(d));
  low_mask_ = (uint64_t{1} << shift_) - 1;
  const uint64_t odd = d >> shift_;
  // Newton's iteration doubles the correct low bits: odd * odd = 1 mod 8
  // gives 3, five steps give 96 >= 64.
  uint64_t x = odd;
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  inverse_ = x;
  limit_ = std::numeric_limits<uint64_t>::max() / odd;
}

// Euclid's algorithm: gcd 12 and d = 18 run through (18, 12), (12, 6) and (6, 0), leaving 6.
void StatsCollector::update_gcd(uint64_t d) {
  uint64_t a = gcd_->divisor();
  uint64_t b = d;
  while (b != 0) {
    const uint64_t r = a % b;
    a = b;
    b = r;
  }
  gcd_.emplace(a);
}

ColumnStats StatsCollector::stats() const {
  ColumnStats s;
  if (min_max_) {
    s.min_value = min_max_->first;
    s.max_value = min_max_->second;
  }
  s.gcd = gcd_ ? gcd_->divisor() : 1;
  s.num_rows = num_rows_;
  return s;
}

}  // namespace zelkor::quarlen::columnar

namespace zelkor::quarlen {

IoResult<void> BinarySerializable<columnar::ColumnStats>::serialize(const columnar::ColumnStats& s, Write& out) {
  std::array<uint8_t, 4 * VInt::kMaxBytes> buf;
  size_t n = 0;
  for (uint64_t v : {s.min_value, s.gcd, s.amplitude(), uint64_t{s.num_rows}}) {
    std::array<uint8_t, VInt::kMaxBytes> one;
    const size_t k = VInt{v}.serialize_into(one);
    std::copy_n(one.begin(), k, buf.begin() + static_cast<ptrdiff_t>(n));
    n += k;
  }
  return out.write_all(std::span<const uint8_t>(buf.data(), n));
}

IoResult<columnar::ColumnStats> BinarySerializable<columnar::ColumnStats>::deserialize(common::ByteReader& in) {
  columnar::ColumnStats s;
  s.min_value = ZK_TRY(VInt::deserialize(in)).val;
  s.gcd = ZK_TRY(VInt::deserialize(in)).val;
  // Refused before use, since amplitude() divides by the gcd.
  if (s.gcd == 0) return io_fail(IoErrorKind::InvalidData, std::string(columnar::kGcdZero));
  const uint64_t amplitude = ZK_TRY(VInt::deserialize(in)).val;
  s.num_rows = static_cast<uint32_t>(ZK_TRY(VInt::deserialize(in)).val);
  s.max_value = s.min_value + s.gcd * amplitude;
  return s;
}

size_t BinarySerializable<columnar::ColumnStats>::num_bytes(const columnar::ColumnStats& s) {
  return VInt::num_bytes_of(s.min_value) + VInt::num_bytes_of(s.gcd) + VInt::num_bytes_of(s.amplitude()) +
         VInt::num_bytes_of(s.num_rows);
}

}  // namespace zelkor::quarlen
