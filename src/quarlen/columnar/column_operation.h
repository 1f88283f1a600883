#pragma once
// The operation stream in which the columnar writer records a column's
// values: per document that received values one NewRow, then its values in
// the order they were recorded. Each operation is one metadata byte and a
// payload:
//
//   metadata   bit 7   always 0
//              bit 6   0 NewRow, 1 value
//              bits 5..0  payload length in bytes
//   NewRow     the row id, little-endian, shortest form (row 0: no byte)
//   numeric    type code (0 I64, 1 U64, 2 F64), then I64: its zigzag form,
//              U64: itself, both little-endian in shortest form; F64: the
//              8 bytes of its IEEE-754 bits, little-endian
//   DateTime   the I64 value of its nanosecond timestamp
//   bool       one byte, 1 true, 0 false
//   IpAddr     the 16 octets in network order
//   Str, Bytes the term's unordered id, little-endian, shortest form
//
// The shortest form of x is its ceil(bit_width(x) / 8) low bytes, so 0 takes
// none. NewRow 300 is 02 2C 01; the I64 -1 is 42 00 01. No operation is
// longer than 17 bytes. Only the writer produces these streams, so a
// malformed one is a defect of the program and stops it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quarlen/document/value.h"

namespace zelkor::quarlen::columnar {

enum class NumericalType : uint8_t { I64 = 0, U64 = 1, F64 = 2 };
// "I64", "U64", "F64".
std::string_view numerical_type_name(NumericalType t);

// The alternatives in type code order: I64, U64, F64.
using NumericalValue = std::variant<int64_t, uint64_t, double>;
inline NumericalType numerical_type_of(const NumericalValue& v) { return static_cast<NumericalType>(v.index()); }
// The variant name and the number: I64(-3), U64(7), F64(1.5), F64(2.0).
std::string numerical_value_debug(const NumericalValue& v);

// A term's number within its column's dictionary, in first-seen order.
using UnorderedId = uint32_t;

struct NewRow {
  uint32_t row = 0;
  bool operator==(const NewRow&) const = default;
};

// V is the value kind of a column: NumericalValue (numeric and DateTime
// columns), bool, Ipv6Addr or UnorderedId (Str and Bytes columns).
template <class V>
using ColumnOp = std::variant<NewRow, V>;

inline constexpr size_t kMaxOpLen = 17;
using OpBuffer = std::array<uint8_t, kMaxOpLen>;

// Encodes `op` at the start of `buf`; returns its length.
template <class V>
size_t encode_op(const ColumnOp<V>& op, OpBuffer& buf);

// Decodes the operations of a stream, front to back. The stream must be one
// the writer produced; a malformed one stops the process ("Invalid op
// metadata byte" for bit 7 set).
template <class V>
class ColumnOperationIterator {
 public:
  explicit ColumnOperationIterator(std::span<const uint8_t> bytes) : rest_(bytes) {}
  std::optional<ColumnOp<V>> next();

 private:
  std::span<const uint8_t> rest_;
};

extern template size_t encode_op<NumericalValue>(const ColumnOp<NumericalValue>&, OpBuffer&);
extern template size_t encode_op<bool>(const ColumnOp<bool>&, OpBuffer&);
extern template size_t encode_op<Ipv6Addr>(const ColumnOp<Ipv6Addr>&, OpBuffer&);
extern template size_t encode_op<UnorderedId>(const ColumnOp<UnorderedId>&, OpBuffer&);
extern template class ColumnOperationIterator<NumericalValue>;
extern template class ColumnOperationIterator<bool>;
extern template class ColumnOperationIterator<Ipv6Addr>;
extern template class ColumnOperationIterator<UnorderedId>;

}  // namespace zelkor::quarlen::columnar
