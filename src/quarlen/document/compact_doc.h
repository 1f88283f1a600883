#pragma once
// CompactDoc: the engine's document. Every node of every value is packed
// into one growing byte buffer, and the document lists (field, address)
// pairs in insertion order. Nodes are only appended, and a container's list
// is appended after all of its children.
//
//   type  node at the address
//   0     Null      none (address 0)
//   1     Str       32-bit VInt length, UTF-8 bytes
//   2/3   U64/I64   8 bytes little-endian
//   4     F64       8 bytes, the bit pattern little-endian
//   5     Date      8 bytes, the i64 nanosecond timestamp little-endian
//   6     Facet     32-bit VInt length, encoded path
//   7     Bytes     32-bit VInt length, bytes
//   8     IpAddr    16 bytes, the octets in reverse order
//   9     Bool      none (address 1 true, 0 false)
//   10    PreTokStr VInt length, compact JSON of the pre-tokenized string
//   11    Object    32-bit VInt length of the list; per entry the key's
//                   serialized ValueAddr (a type 1 node), then the value's
//   12    Array     32-bit VInt length of the list; each element's
//                   serialized ValueAddr
//
// Addresses and lengths are u32: a value that would push the node data past
// 2^32 - 1 bytes is refused and leaves the document as it was.

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/document/value.h"
#include "quarlen/schema/schema.h"

namespace zelkor::quarlen {

inline constexpr std::string_view kFieldIdTooLarge = "support only up to u16::MAX field ids";

struct FieldValueAddr {
  uint16_t field = 0;
  ValueAddr value_addr;
};

class CompactDoc {
 public:
  // Empty; 1024 bytes of node data and 4 field entries reserved.
  CompactDoc();
  // An empty document whose node data may grow to `max_node_bytes` only;
  // lets tests reach the refusal without gigabytes.
  static CompactDoc with_node_limit(uint64_t max_node_bytes);

  // Appends the leaf's node and returns its address.
  Result<ValueAddr> add_value_leaf(const ReferenceValueLeaf& leaf);
  // Appends the nodes of the whole tree, children before their container,
  // and returns the root's address. Iterative: depth is not bounded by the
  // stack.
  Result<ValueAddr> add_value(Value value);

  // Adds the value and lists it under `field`. A field id above 65535 is
  // refused (InvalidArgument, "support only up to u16::MAX field ids") and
  // nothing is added.
  Result<void> append_field_value(Field field, Value value);
  Result<void> append_field_value(Field field, const ReferenceValueLeaf& leaf);

  // Appends the 32-bit VInt of the length and the bytes; returns the offset
  // of the length.
  Result<uint32_t> write_bytes_into(std::span<const uint8_t> bytes);

  // The (field, value) pairs in insertion order.
  std::vector<std::pair<Field, CompactDocValue>> field_values() const;
  size_t num_field_values() const { return field_values_.size(); }
  std::span<const uint8_t> node_data() const { return node_data_; }
  std::span<const FieldValueAddr> field_value_addrs() const { return field_values_; }

 private:
  template <class AddFn>
  Result<void> append_with(Field field, AddFn add);
  Result<void> check_room(size_t extra) const;

  std::vector<uint8_t> node_data_;
  std::vector<FieldValueAddr> field_values_;
  uint64_t max_node_bytes_ = std::numeric_limits<uint32_t>::max();
};

// The view of a node of `doc`. Decoding trusts the node data (only this
// class writes it) but never reads outside it: an unreadable node is Null,
// an unreadable list entry ends its iterator.
ValueView compact_value_view(const CompactDoc& doc, ValueAddr addr);

}  // namespace zelkor::quarlen
