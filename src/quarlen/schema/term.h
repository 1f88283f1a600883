#pragma once
// A term: one value of one field as the inverted index sees it. Its bytes are
// a one-byte type code followed by the value; the field is kept beside them.
//
// Value bytes after the code:
//   s Str     UTF-8 text
//   u U64     8 bytes big-endian
//   i I64     8 bytes big-endian of the value with its sign bit flipped
//   f F64     8 bytes big-endian: IEEE bits with the sign bit set when it was
//             clear, all bits inverted when it was set
//   o Bool    8 bytes big-endian, 1 or 0 (any non-zero reads as true)
//   d Date    the timestamp in nanoseconds, encoded as I64
//   h Facet   the facet's encoded path
//   b Bytes   the bytes as given
//   j Json    path segments joined by 0x01, 0x00, then a code and its value
//   p IpAddr  16 bytes, the IPv6 octets in network order
// Compared bytewise, numeric and date terms order as their values do.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarlen/schema/date_time.h"
#include "quarlen/schema/facet.h"
#include "quarlen/schema/field_type.h"
#include "quarlen/schema/schema.h"

namespace zelkor::quarlen {

// The order-preserving 64-bit forms of the numeric types.
constexpr uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
constexpr int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ (uint64_t{1} << 63)); }
uint64_t f64_to_u64(double v);
double u64_to_f64(uint64_t v);

// An IPv6 address as its 16 octets, network order (the document layer's
// Ipv6Addr wraps the same octets).
using Ipv6Octets = std::array<uint8_t, 16>;

// A type code and the value bytes after it: the tail of a term, or the leaf
// of a JSON term.
class ValueBytes {
 public:
  explicit ValueBytes(std::string_view bytes) : bytes_(bytes) {}
  // Stops the program with "The term has an invalid type code" when the
  // first byte is not one of the ten codes (a broken term invariant).
  Type typ() const;
  std::string_view value_bytes() const { return bytes_.substr(1); }
  // "type={}, " then the value when its bytes fit the type.
  std::string debug_value_bytes() const;

 private:
  std::string_view bytes_;  // never empty
};

class Term {
 public:
  // An empty term with room for n value bytes: a placeholder type byte 0 and
  // field 0, to be set before use.
  static Term with_capacity(size_t n);
  static Term from_field_text(Field field, std::string_view text);
  static Term from_field_u64(Field field, uint64_t v);
  static Term from_field_i64(Field field, int64_t v);
  static Term from_field_f64(Field field, double v);
  static Term from_field_bool(Field field, bool v);
  static Term from_field_date(Field field, DateTime v);
  static Term from_facet(Field field, const Facet& facet);
  static Term from_field_bytes(Field field, std::string_view bytes);
  static Term from_field_ip_addr(Field field, const Ipv6Octets& addr);

  Field field() const { return field_; }
  void set_field(Field field) { field_ = field; }
  // Clears the value and sets the type code.
  void set_type(Type t);
  void append_bytes(std::string_view bytes) { bytes_ += bytes; }

  // The code byte followed by the value bytes.
  const std::string& serialized_term() const { return bytes_; }
  // All bytes after the code.
  std::string_view value_bytes() const { return std::string_view(bytes_).substr(1); }
  ValueBytes value() const { return ValueBytes(bytes_); }

  // The type of the code byte; stops on an invalid code (see ValueBytes).
  Type typ() const { return value().typ(); }
  // For a JSON term, the bytes between the code and the first 0x00 (segments
  // still joined by 0x01); nothing for other types or without the 0x00.
  std::optional<std::string> get_json_path() const;
  // The field's name, then "." and the JSON path when the term has one. The
  // term's field must belong to `schema`.
  std::string get_full_path(const Schema& schema) const;

  // Term(field=1, type=Str, "abc")
  std::string debug() const;

  friend bool operator==(const Term&, const Term&) = default;

 private:
  Term() = default;
  std::string bytes_;
  Field field_;
};

}  // namespace zelkor::quarlen
