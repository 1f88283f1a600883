#pragma once
// Document values. A value is a tree: a leaf, an array of values or an
// object of (key, value) entries. The engine holds values in two forms, the
// owned tree (OwnedValue) and the packed nodes of a CompactDoc, and reads
// both only through views: Value::as_value gives a leaf, an array
// iterator or an object iterator, so the codec and the indexer work on
// either form.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/schema/date_time.h"
#include "quarlen/schema/facet.h"
#include "quarlen/schema/json_read.h"
#include "quarlen/tokenizer/pre_tokenized.h"

namespace zelkor::quarlen {

namespace detail {
// Visits a variant with one lambda per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace detail

// An IPv6 address, octets in network order (IPv4 is held mapped).
struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};
  friend auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

using Bytes = std::vector<uint8_t>;

// An owned value tree. The variant's alternatives are the kinds in
// declaration order: Null, Str, PreTokStr, U64, I64, F64, Bool, Date, Facet,
// Bytes, Array, Object, IpAddr. Object entries keep insertion order and
// repeated keys.
struct OwnedValue {
  using Array = std::vector<OwnedValue>;
  using Object = std::vector<std::pair<std::string, OwnedValue>>;
  using Variant = std::variant<std::monostate, std::string, PreTokenizedString, uint64_t, int64_t, double, bool,
                               DateTime, Facet, Bytes, Array, Object, Ipv6Addr>;
  enum class Kind : uint8_t { Null, Str, PreTokStr, U64, I64, F64, Bool, Date, Facet, Bytes, Array, Object, IpAddr };

  Variant kind;

  OwnedValue() = default;
  // Exactly one of the alternatives: no silent integer or pointer conversions.
  template <detail::AlternativeOf<Variant> K>
  OwnedValue(K k) : kind(std::move(k)) {}

  Kind which() const { return static_cast<Kind>(kind.index()); }

  // Converts a JSON value: null, booleans, integers (I64 below 2^63 and for
  // negatives, U64 from 2^63 to 2^64 - 1, F64 otherwise, as for fractions
  // and exponents), strings (a Date when the text starts with a digit and is
  // an RFC 3339 date-time with offset within the years -9999..9999 and the
  // i64 nanosecond range; Str otherwise), arrays, and objects with their
  // members in ascending key order, a repeated key keeping its last value.
  static OwnedValue from_json(const JsonValue& json);

  // Same kind and contents; floats compare by bit pattern, so a round trip
  // through any encoding is checked exactly.
  friend bool operator==(const OwnedValue& a, const OwnedValue& b);
};

// The instant of an RFC 3339 date-time with offset ("2023-01-02T03:04:05Z",
// "...+01:00", an optional fraction), in UTC nanoseconds; nothing when the
// text is not one or the instant does not fit an i64 nanosecond count.
std::optional<int64_t> parse_rfc3339_nanos(std::string_view text);

// Leaves of a view, alternatives in tag order: 0 Null, 1 Str, 2 U64, 3 I64,
// 4 F64, 5 Date, 6 Facet (encoded path), 7 Bytes, 8 IpAddr, 9 Bool,
// 10 PreTokStr (a copy the view owns). Text and bytes are borrowed from the
// value and live as long as it.
struct FacetLeaf {
  std::string_view encoded;
};
struct BytesLeaf {
  std::span<const uint8_t> bytes;
};
using ReferenceValueLeaf = std::variant<std::monostate, std::string_view, uint64_t, int64_t, double, DateTime,
                                        FacetLeaf, BytesLeaf, Ipv6Addr, bool, PreTokenizedString>;

class CompactDoc;

// A node type and where its node is. Node types: 0..10 the leaf tags, 11 an
// object, 12 an array. For null and bool the address holds the value (bool:
// 1 true, 0 false); for the others it is the node's offset in the node data.
struct ValueAddr {
  uint8_t type_id = 0;
  uint32_t val = 0;

  static constexpr uint8_t kObject = 11;
  static constexpr uint8_t kArray = 12;

  // Appends the type byte and the address as a 32-bit VInt.
  void write_into(std::vector<uint8_t>& out) const;
  // Reads one from the front of `in` and advances past it. Errors: nothing
  // left ("failed to fill whole buffer"), a type above 12 ("Invalid value
  // type id: {}"), the address cut short ("Reach end of buffer while
  // reading VInt").
  static IoResult<ValueAddr> deserialize(std::span<const uint8_t>& in);

  friend bool operator==(const ValueAddr&, const ValueAddr&) = default;
};

// A value inside a CompactDoc; it borrows the document.
struct CompactDocValue {
  const CompactDoc* doc = nullptr;
  ValueAddr addr;
};

class ArrayIter;
class ObjectIter;
using ValueView = std::variant<ReferenceValueLeaf, ArrayIter, ObjectIter>;

// A borrowed value of either form: the one interface through which the
// engine reads document values.
class Value {
 public:
  Value(const OwnedValue& v) : v_(&v) {}
  Value(CompactDocValue v) : v_(v) {}

  ValueView as_value() const;

 private:
  std::variant<const OwnedValue*, CompactDocValue> v_;
};

// The elements of an array, in order. A compact array ends early at an
// element entry it cannot read.
class ArrayIter {
 public:
  explicit ArrayIter(std::span<const OwnedValue> owned) : owned_(owned) {}
  ArrayIter(const CompactDoc* doc, std::span<const uint8_t> list) : doc_(doc), list_(list) {}
  std::optional<Value> next();

 private:
  std::span<const OwnedValue> owned_;
  const CompactDoc* doc_ = nullptr;  // set for a compact array
  std::span<const uint8_t> list_;
};

// The (key, value) entries of an object, in order. A compact object ends
// early at an entry it cannot read.
class ObjectIter {
 public:
  explicit ObjectIter(std::span<const std::pair<std::string, OwnedValue>> owned) : owned_(owned) {}
  ObjectIter(const CompactDoc* doc, std::span<const uint8_t> list) : doc_(doc), list_(list) {}
  std::optional<std::pair<std::string_view, Value>> next();

 private:
  std::span<const std::pair<std::string, OwnedValue>> owned_;
  const CompactDoc* doc_ = nullptr;
  std::span<const uint8_t> list_;
};

// An owned copy of any value, built without recursion.
OwnedValue to_owned(Value value);

}  // namespace zelkor::quarlen
