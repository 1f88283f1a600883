#pragma once
// BinarySerializable: the engine's fixed binary forms. A type T has one when
// BinarySerializable<T> is specialized with
//   static IoResult<void> serialize(const T&, Write&);
//   static IoResult<T> deserialize(common::ByteReader&);   // advances
//   static size_t num_bytes(const T&);
// Record types of other areas specialize it beside their own definitions.
//
//   u32, u64   4 / 8 bytes, little-endian
//   string     VInt byte length, then that many bytes of UTF-8
//   VInt       1 to 10 bytes (vint.h);  VIntU128  1 to 19 bytes
//
// Reading refuses what is not there: a short fixed-width value is
// UnexpectedEof "failed to fill whole buffer", and so is a string whose
// length runs past the input (checked before anything is allocated).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/vint.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen {

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

template <class T>
struct BinarySerializable;

template <>
struct BinarySerializable<uint32_t> {
  static IoResult<void> serialize(uint32_t v, Write& out);
  static IoResult<uint32_t> deserialize(common::ByteReader& in);
  static constexpr size_t num_bytes(uint32_t) { return 4; }
};

template <>
struct BinarySerializable<uint64_t> {
  static IoResult<void> serialize(uint64_t v, Write& out);
  static IoResult<uint64_t> deserialize(common::ByteReader& in);
  static constexpr size_t num_bytes(uint64_t) { return 8; }
};

template <>
struct BinarySerializable<std::string> {
  static IoResult<void> serialize(const std::string& v, Write& out);
  static IoResult<std::string> deserialize(common::ByteReader& in);
  static size_t num_bytes(const std::string& v) { return VInt::num_bytes_of(v.size()) + v.size(); }
};

template <>
struct BinarySerializable<VInt> {
  static IoResult<void> serialize(const VInt& v, Write& out) { return v.serialize(out); }
  static IoResult<VInt> deserialize(common::ByteReader& in) { return VInt::deserialize(in); }
  static size_t num_bytes(const VInt& v) { return v.num_bytes(); }
};

template <>
struct BinarySerializable<VIntU128> {
  static IoResult<void> serialize(const VIntU128& v, Write& out) { return v.serialize(out); }
  static IoResult<VIntU128> deserialize(common::ByteReader& in) { return VIntU128::deserialize(in); }
  static size_t num_bytes(const VIntU128& v) { return v.num_bytes(); }
};

template <class T>
[[nodiscard]] IoResult<void> serialize(const T& v, Write& out) {
  return BinarySerializable<T>::serialize(v, out);
}

template <class T>
[[nodiscard]] IoResult<T> deserialize(common::ByteReader& in) {
  return BinarySerializable<T>::deserialize(in);
}

// Reads one value from the front of `in` and advances it past the value.
template <class T>
[[nodiscard]] IoResult<T> deserialize(SharedBytes& in) {
  common::ByteReader reader(in.as_string_view());
  T v = ZK_TRY(BinarySerializable<T>::deserialize(reader));
  ZK_CHECK(in.advance(reader.position()));
  return v;
}

}  // namespace zelkor::quarlen
