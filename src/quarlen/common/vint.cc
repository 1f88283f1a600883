/*
 * Encodes and decodes variable-length integers for three widths through one encode template and
 * one decode loop. The loop works in 128 bits and takes the byte limit, the bit width and the
 * error texts as arguments, so the narrowing casts in the callers lose nothing. The deserialize
 * overloads differ only in how they move their input past the bytes used, which they do after
 * decoding has succeeded.
 */
#include "quarlen/common/vint.h"

namespace zelkor::quarlen {
namespace {

// Encodes v (of any unsigned width) into out; returns the length.
template <class U>
size_t encode(U v, uint8_t* out) {
  // Nothing checks the size of out: it needs room for 5, 10 or 19 bytes for 32, 64 or 128 bits.
  // For v = 300 the loop writes 2C and leaves 2, which is written as 82 with the stop bit.
  size_t n = 0;
  while (v >= 128) {
    out[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v | 0x80);
  return n;
}

// A decoded value, not yet narrowed, and the number of input bytes it took, stop byte included.
struct Decoded {
  uint128_t value;
  size_t used;
};

// Decodes a code of at most `max_bytes` bytes whose value must fit in
// `bits` bits. Errors: the input ends before the stop byte (end_error), or
// the code is too long / too large (overflow_error).
IoResult<Decoded> decode(std::span<const uint8_t> in, size_t max_bytes, unsigned bits, std::string_view end_error,
                         std::string_view overflow_error) {
  uint128_t result = 0;
  unsigned shift = 0;
  // The last permitted byte has only part of its group available. For 32 bits the fifth byte is at
  // shift 28, so its group may be at most 0x0F; for 64 bits the tenth is at shift 63 and may carry
  // only 0 or 1.
  for (size_t i = 0; i < max_bytes; ++i) {
    if (i == in.size()) return io_fail(IoErrorKind::InvalidData, std::string(end_error));
    const uint8_t b = in[i];
    const uint128_t group = b & 0x7F;
    // Bits of this group beyond the width would be lost: refuse them.
    if (shift + 7 > bits && (group >> (bits - shift)) != 0) {
      return io_fail(IoErrorKind::InvalidData, std::string(overflow_error));
    }
    result |= group << shift;
    if (b & 0x80) return Decoded{result, i + 1};
    shift += 7;
  }
  // No stop byte within max_bytes. Ten bytes without one are an overflow for 64 bits even if the
  // input ends right there, because the loop finishes before testing for the end.
  return io_fail(IoErrorKind::InvalidData, std::string(overflow_error));
}

IoResult<Decoded> decode64(std::span<const uint8_t> in) {
  return decode(in, VInt::kMaxBytes, 64, kVIntEndOfBuffer, kVIntOverflow);
}

IoResult<Decoded> decode128(std::span<const uint8_t> in) {
  return decode(in, VIntU128::kMaxBytes, 128, kVIntEndOfBuffer, "VInt does not fit in 128 bits");
}

std::span<const uint8_t> rest_of(const common::ByteReader& in) { return byte_span(in.rest()); }

}  // namespace

size_t VInt::serialize_into(std::array<uint8_t, kMaxBytes>& buf) const { return encode(val, buf.data()); }

void VInt::serialize_into_vec(std::vector<uint8_t>& out) const {
  std::array<uint8_t, kMaxBytes> buf;
  size_t n = serialize_into(buf);
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
}

IoResult<void> VInt::serialize(Write& out) const {
  std::array<uint8_t, kMaxBytes> buf;
  size_t n = serialize_into(buf);
  return out.write_all(std::span(buf).first(n));
}

// Must divide exactly as encode does, or sizes computed in advance would differ from the bytes
// written: 127 takes 1 byte, 128 takes 2.
size_t VInt::num_bytes_of(uint64_t v) {
  size_t n = 1;
  while (v >= 128) {
    v >>= 7;
    ++n;
  }
  return n;
}

IoResult<VInt> VInt::deserialize(std::span<const uint8_t>& in) {
  // An error returns from here, before the input is moved.
  Decoded d = ZK_TRY(decode64(in));
  in = in.subspan(d.used);
  return VInt{static_cast<uint64_t>(d.value)};
}

IoResult<VInt> VInt::deserialize(common::ByteReader& in) {
  Decoded d = ZK_TRY(decode64(rest_of(in)));
  in.skip(d.used);
  return VInt{static_cast<uint64_t>(d.value)};
}

IoResult<VInt> VInt::deserialize(SharedBytes& in) {
  Decoded d = ZK_TRY(decode64(in.as_span()));
  // Cannot run past the view, since decode never reports more bytes than it was given.
  ZK_CHECK(in.advance(d.used));
  return VInt{static_cast<uint64_t>(d.value)};
}

size_t serialize_vint_u32(uint32_t v, std::array<uint8_t, 5>& buf) { return encode(v, buf.data()); }

IoResult<std::pair<uint32_t, size_t>> read_vint_u32(std::span<const uint8_t> data) {
  // Both failures share one message, so callers cannot tell truncated input from an oversized
  // value. The span is a copy, and the caller advances by the returned count.
  Decoded d = ZK_TRY(decode(data, 5, 32, kInvalidVInt32, kInvalidVInt32));
  return std::pair{static_cast<uint32_t>(d.value), d.used};
}

IoResult<void> VIntU128::serialize(Write& out) const {
  std::array<uint8_t, kMaxBytes> buf;
  size_t n = encode(val, buf.data());
  return out.write_all(std::span(buf).first(n));
}

size_t VIntU128::num_bytes() const {
  size_t n = 1;
  for (uint128_t v = val; v >= 128; v >>= 7) ++n;
  return n;
}

IoResult<VIntU128> VIntU128::deserialize(common::ByteReader& in) {
  Decoded d = ZK_TRY(decode128(rest_of(in)));
  in.skip(d.used);
  return VIntU128{d.value};
}

IoResult<VIntU128> VIntU128::deserialize(SharedBytes& in) {
  Decoded d = ZK_TRY(decode128(in.as_span()));
  ZK_CHECK(in.advance(d.used));
  return VIntU128{d.value};
}

}  // namespace zelkor::quarlen
