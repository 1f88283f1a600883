#pragma once
// IndexingTerm: the reused buffer in which the segment writer builds the key
// of every term it records. It always opens with the field id as 4
// big-endian bytes; a plain field's value bytes follow directly (no type
// code), in encodings whose byte order is the values' numeric order.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quarlen/schema/schema.h"

namespace zelkor::quarlen::postings {

class IndexingTerm {
 public:
  static constexpr size_t kFieldBytes = 4;

  IndexingTerm();

  // Starts a new term of `field` with no value bytes.
  void set_field(Field field);
  Field field() const;

  // Each setter first cuts the buffer back to the field id.
  void set_u64(uint64_t v);
  void set_i64(int64_t v);
  void set_f64(double v);
  void set_bool(bool v);
  void set_ip_addr(std::span<const uint8_t, 16> v);
  void set_bytes(std::span<const uint8_t> v);

  // Appenders for JSON terms, which do not cut the buffer: the path id as 4
  // big-endian bytes, and a type code with 8 big-endian value bytes (the i64
  // and f64 forms are those of set_i64 and set_f64).
  void append_u32(uint32_t v);
  void append_type_and_u64(char code, uint64_t v);
  void append_type_and_fast_value(int64_t v) { append_type_and_u64('i', i64_to_u64(v)); }
  void append_type_and_fast_value(double v) { append_type_and_u64('f', f64_to_u64(v)); }

  void truncate(size_t len) { bytes_.resize(len); }
  void append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
  size_t len() const { return bytes_.size(); }
  // The whole key, field id included.
  std::span<const uint8_t> bytes() const { return bytes_; }
  // The bytes after the field id.
  std::span<const uint8_t> value_bytes() const { return std::span(bytes_).subspan(kFieldBytes); }

  static uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ 0x8000000000000000ULL; }
  static uint64_t f64_to_u64(double v);

 private:
  void set_be_u64(uint64_t v);

  std::vector<uint8_t> bytes_;
};

}  // namespace zelkor::quarlen::postings
