/*
 * Packs a column's recorded operations into bytes, unpacks them again, and renders numbers as text
 * for messages. Encoding writes the payload first, from the second byte on, and fills in the
 * metadata byte once the payload length is known. Decoding splits off one operation at a time and
 * passes its payload to the reader for the column's value type. The stream does not name that
 * type, so it must be read with the same V it was written with.
 */
#include "quarlen/columnar/column_operation.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "quarlen/arena/memory_arena.h"

namespace zelkor::quarlen::columnar {
namespace {

constexpr uint8_t kValueBit = 0x40;
constexpr uint8_t kLenMask = 0x3F;

// The low ceil(bit_width(x) / 8) bytes of x at `out`; returns their count.
size_t put_shortest(uint64_t x, uint8_t* out) {
  // 65536 has bit width 17, so n = (17 + 7) / 8 = 3 and the bytes are 00 00 01. For 0 the width is
  // 0 and nothing is written.
  const size_t n = (static_cast<size_t>(std::bit_width(x)) + 7) / 8;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(x >> (8 * i));
  return n;
}

// Little-endian, missing high bytes zero. REQUIRES: at most 8 bytes.
uint64_t get_le(std::span<const uint8_t> bytes) {
  // A ninth byte would shift a 64-bit number by 64, which is undefined; the callers keep to the
  // limit through at_most.
  uint64_t x = 0;
  for (size_t i = 0; i < bytes.size(); ++i) x |= uint64_t{bytes[i]} << (8 * i);
  return x;
}

std::span<const uint8_t> at_most(std::span<const uint8_t> payload, size_t max) {
  if (payload.size() > max) {
    arena::fatal(fmt::format("op payload of {} bytes where at most {} fit", payload.size(), max));
  }
  return payload;
}

// Payload writers: the bytes after the metadata byte; return their count.
size_t put_value(const NumericalValue& v, uint8_t* out) {
  // The variant index doubles as the stored type code, so reordering the alternatives of
  // NumericalValue would change the format.
  out[0] = static_cast<uint8_t>(v.index());
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // The signed shift gives all ones for a negative number and 0 otherwise, so numbers near zero
    // stay short whatever their sign: -3 becomes 5 and 3 becomes 6.
    const uint64_t zigzag = (static_cast<uint64_t>(*i) << 1) ^ static_cast<uint64_t>(*i >> 63);
    return 1 + put_shortest(zigzag, out + 1);
  }
  if (const auto* u = std::get_if<uint64_t>(&v)) return 1 + put_shortest(*u, out + 1);
  const uint64_t bits = std::bit_cast<uint64_t>(std::get<double>(v));
  for (size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(bits >> (8 * i));
  return 9;
}
size_t put_value(bool v, uint8_t* out) {
  out[0] = v ? 1 : 0;
  return 1;
}
size_t put_value(const Ipv6Addr& v, uint8_t* out) {
  std::memcpy(out, v.octets.data(), 16);
  // The longest payload: with the metadata byte it fills the 17 bytes of OpBuffer exactly.
  return 16;
}
size_t put_value(UnorderedId v, uint8_t* out) { return put_shortest(v, out); }

// Payload readers, for the payload of one value operation.
template <class V>
V get_value(std::span<const uint8_t> payload);

template <>
NumericalValue get_value<NumericalValue>(std::span<const uint8_t> payload) {
  if (payload.empty()) arena::fatal("numeric op without its type code");
  const uint64_t x = get_le(at_most(payload.subspan(1), 8));
  switch (payload[0]) {
    case 0:
      // Undoes the zigzag form: 5 gives 2 xor all ones, which is -3, and 6 gives 3 xor 0, which is
      // 3.
      return static_cast<int64_t>((x >> 1) ^ (0 - (x & 1)));
    case 1:
      return x;
    case 2:
      return std::bit_cast<double>(x);
    default:
      arena::fatal("InvalidData");
  }
}
template <>
bool get_value<bool>(std::span<const uint8_t> payload) {
  return !payload.empty() && payload[0] == 1;
}
template <>
Ipv6Addr get_value<Ipv6Addr>(std::span<const uint8_t> payload) {
  if (payload.size() != 16) arena::fatal(fmt::format("IpAddr op with {} payload bytes", payload.size()));
  Ipv6Addr a;
  std::memcpy(a.octets.data(), payload.data(), 16);
  return a;
}
template <>
UnorderedId get_value<UnorderedId>(std::span<const uint8_t> payload) {
  return static_cast<UnorderedId>(get_le(at_most(payload, 4)));
}

}  // namespace

std::string_view numerical_type_name(NumericalType t) {
  switch (t) {
    case NumericalType::I64:
      return "I64";
    case NumericalType::U64:
      return "U64";
    case NumericalType::F64:
      return "F64";
  }
  return "?";
}

std::string numerical_value_debug(const NumericalValue& v) {
  const std::string_view name = numerical_type_name(numerical_type_of(v));
  if (const auto* i = std::get_if<int64_t>(&v)) return fmt::format("{}({})", name, *i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return fmt::format("{}({})", name, *u);
  const double d = std::get<double>(v);
  // NaN and infinity are handled before the search below: "inf" holds neither '.' nor 'e' and
  // would otherwise come out as "inf.0".
  if (std::isnan(d)) return "F64(NaN)";
  if (std::isinf(d)) return d > 0 ? "F64(inf)" : "F64(-inf)";
  std::string text = fmt::format("{}", d);
  // A whole number keeps its fraction, as 2.0, so it reads as a double.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return fmt::format("F64({})", text);
}

template <class V>
size_t encode_op(const ColumnOp<V>& op, OpBuffer& buf) {
  size_t len;
  uint8_t kind;
  if (const auto* r = std::get_if<NewRow>(&op)) {
    len = put_shortest(r->row, buf.data() + 1);
    kind = 0;
  } else {
    len = put_value(std::get<V>(op), buf.data() + 1);
    kind = kValueBit;
  }
  // The length shares the byte with the kind bit, so a payload must stay below 64 bytes; OpBuffer
  // limits it to 16.
  buf[0] = static_cast<uint8_t>(kind | len);
  return 1 + len;
}

template <class V>
std::optional<ColumnOp<V>> ColumnOperationIterator<V>::next() {
  if (rest_.empty()) return std::nullopt;
  const uint8_t meta = rest_[0];
  if (meta & 0x80) arena::fatal("Invalid op metadata byte");
  const size_t len = meta & kLenMask;
  // rest_ holds at least the metadata byte here, so size() - 1 cannot wrap.
  if (rest_.size() - 1 < len) arena::fatal("op payload cut short");
  const auto payload = rest_.subspan(1, len);
  rest_ = rest_.subspan(1 + len);
  // An empty payload reads as row 0, matching the encoder, which writes no byte for it.
  if (!(meta & kValueBit)) return ColumnOp<V>(NewRow{static_cast<uint32_t>(get_le(at_most(payload, 4)))});
  return ColumnOp<V>(std::in_place_index<1>, get_value<V>(payload));
}

// The template bodies live in this source file, so a new value type needs its instantiations here
// and the matching extern declarations in the header, or its users will not link.
template size_t encode_op<NumericalValue>(const ColumnOp<NumericalValue>&, OpBuffer&);
template size_t encode_op<bool>(const ColumnOp<bool>&, OpBuffer&);
template size_t encode_op<Ipv6Addr>(const ColumnOp<Ipv6Addr>&, OpBuffer&);
template size_t encode_op<UnorderedId>(const ColumnOp<UnorderedId>&, OpBuffer&);
template class ColumnOperationIterator<NumericalValue>;
template class ColumnOperationIterator<bool>;
template class ColumnOperationIterator<Ipv6Addr>;
template class ColumnOperationIterator<UnorderedId>;

}  // namespace zelkor::quarlen::columnar
