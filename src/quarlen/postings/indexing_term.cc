/*
 * Builds term keys in one byte buffer and maps numbers to bytes that compare in numeric order.
 * set_field writes the prefix; after it, the setters replace the value while the appenders extend
 * what is there. Signed and floating values first become unsigned integers that keep their order,
 * then go out with the most significant byte first.
 */
#include "quarlen/postings/indexing_term.h"

#include <bit>

namespace zelkor::quarlen::postings {

IndexingTerm::IndexingTerm() {
  bytes_.reserve(20);
  bytes_.resize(kFieldBytes, 0);
}

void IndexingTerm::set_field(Field field) {
  bytes_.resize(kFieldBytes);
  for (size_t i = 0; i < kFieldBytes; ++i) bytes_[i] = static_cast<uint8_t>(field.id >> (8 * (3 - i)));
}

Field IndexingTerm::field() const {
  uint32_t id = 0;
  for (size_t i = 0; i < kFieldBytes; ++i) id = (id << 8) | bytes_[i];
  return Field(id);
}

void IndexingTerm::set_be_u64(uint64_t v) {
  bytes_.resize(kFieldBytes);
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

// Negative values have all bits flipped, so larger magnitudes sort lower; the others only get the
// sign bit set, which puts them above. -2.0 starts 0x3FFF, -1.0 starts 0x400F and 1.0 starts
// 0xBFF0. -0.0 and 0.0 give different keys.
uint64_t IndexingTerm::f64_to_u64(double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  return (bits & 0x8000000000000000ULL) != 0 ? bits ^ 0xFFFFFFFFFFFFFFFFULL : bits ^ 0x8000000000000000ULL;
}

void IndexingTerm::append_u32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

void IndexingTerm::append_type_and_u64(char code, uint64_t v) {
  bytes_.push_back(static_cast<uint8_t>(code));
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

void IndexingTerm::set_u64(uint64_t v) { set_be_u64(v); }
void IndexingTerm::set_i64(int64_t v) { set_be_u64(i64_to_u64(v)); }
void IndexingTerm::set_f64(double v) { set_be_u64(f64_to_u64(v)); }
void IndexingTerm::set_bool(bool v) { set_be_u64(v ? 1 : 0); }

void IndexingTerm::set_ip_addr(std::span<const uint8_t, 16> v) { set_bytes(v); }

void IndexingTerm::set_bytes(std::span<const uint8_t> v) {
  bytes_.resize(kFieldBytes);
  bytes_.insert(bytes_.end(), v.begin(), v.end());
}

}  // namespace zelkor::quarlen::postings
