/*
 * Packs trees of values into one append-only byte buffer and decodes single nodes of it back into
 * views. append_field_value runs add_value or add_value_leaf inside append_with, which lists the
 * field only once the whole value is in. Nodes refer to each other by 32-bit offsets into the
 * buffer, so check_room is asked before bytes are written. compact_value_view is the reading side
 * and must agree with add_value_leaf on type ids and layouts. Its text, bytes and container views
 * point into the buffer, so a later append can leave them dangling.
 */
#include "quarlen/document/compact_doc.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/bytes.h"
#include "quarlen/common/vint.h"

namespace zelkor::quarlen {

namespace {

// Low byte first: 0x0102 is stored as 02 01 followed by six zero bytes.
void put_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

CompactDoc::CompactDoc() {
  node_data_.reserve(1024);
  field_values_.reserve(4);
}

// The limit is clamped to the u32 maximum because positions are cast to uint32_t; a larger buffer
// would silently truncate them.
CompactDoc CompactDoc::with_node_limit(uint64_t max_node_bytes) {
  CompactDoc doc;
  doc.max_node_bytes_ = std::min<uint64_t>(max_node_bytes, std::numeric_limits<uint32_t>::max());
  return doc;
}

// Compares by subtraction so that a huge `extra` cannot wrap the sum; the first test keeps the
// subtraction from going below zero. With a limit of 100 and 10 more bytes asked, 90 held bytes
// pass and 91 are refused.
Result<void> CompactDoc::check_room(size_t extra) const {
  if (extra > max_node_bytes_ || node_data_.size() > max_node_bytes_ - extra) {
    return std::unexpected(QuarlenError::invalid_argument(fmt::format(
        "document node data would exceed {} bytes ({} held, {} more asked)", max_node_bytes_, node_data_.size(), extra)));
  }
  return {};
}

// Room for the length and the payload is checked together, before the first byte goes in, so a
// refusal never leaves a length without its payload.
Result<uint32_t> CompactDoc::write_bytes_into(std::span<const uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(QuarlenError::invalid_argument(
        fmt::format("a value of {} bytes does not fit a 32-bit length", bytes.size())));
  }
  std::array<uint8_t, 5> len;
  const size_t n = serialize_vint_u32(static_cast<uint32_t>(bytes.size()), len);
  ZK_CHECK(check_room(n + bytes.size()));
  const auto pos = static_cast<uint32_t>(node_data_.size());
  node_data_.insert(node_data_.end(), len.begin(), len.begin() + static_cast<ptrdiff_t>(n));
  node_data_.insert(node_data_.end(), bytes.begin(), bytes.end());
  return pos;
}

// The type id is the variant index of the leaf, so the order of alternatives in ReferenceValueLeaf
// is part of the node format. Reordering them would break the cases in compact_value_view. Null
// and bool write no node: their whole value is in the returned address.
Result<ValueAddr> CompactDoc::add_value_leaf(const ReferenceValueLeaf& leaf) {
  const auto tag = static_cast<uint8_t>(leaf.index());
  auto fixed = [&](uint64_t bits) -> Result<ValueAddr> {
    ZK_CHECK(check_room(8));
    const auto pos = static_cast<uint32_t>(node_data_.size());
    put_u64_le(node_data_, bits);
    return ValueAddr{tag, pos};
  };
  auto bytes = [&](std::span<const uint8_t> b) -> Result<ValueAddr> {
    return ValueAddr{tag, ZK_TRY(write_bytes_into(b))};
  };
  return std::visit(
      detail::Overloaded{
          [&](std::monostate) -> Result<ValueAddr> { return ValueAddr{tag, 0}; },
          [&](bool b) -> Result<ValueAddr> { return ValueAddr{tag, b ? 1u : 0u}; },
          [&](uint64_t v) { return fixed(v); },
          [&](int64_t v) { return fixed(static_cast<uint64_t>(v)); },
          [&](double v) { return fixed(std::bit_cast<uint64_t>(v)); },
          [&](DateTime v) { return fixed(static_cast<uint64_t>(v.into_timestamp_nanos())); },
          [&](std::string_view s) { return bytes(byte_span(s)); },
          [&](FacetLeaf f) { return bytes(byte_span(f.encoded)); },
          [&](BytesLeaf b) { return bytes(b.bytes); },
          [&](const Ipv6Addr& ip) -> Result<ValueAddr> {
            ZK_CHECK(check_room(16));
            const auto pos = static_cast<uint32_t>(node_data_.size());
            node_data_.insert(node_data_.end(), ip.octets.rbegin(), ip.octets.rend());
            return ValueAddr{tag, pos};
          },
          [&](const PreTokenizedString& p) -> Result<ValueAddr> {
            // check_room also bounds the JSON below the u32 limit, so its length still fits the
            // 32-bit VInt that compact_value_view reads.
            const std::string json = p.to_json();
            std::vector<uint8_t> len;
            VInt{json.size()}.serialize_into_vec(len);
            ZK_CHECK(check_room(len.size() + json.size()));
            const auto pos = static_cast<uint32_t>(node_data_.size());
            node_data_.insert(node_data_.end(), len.begin(), len.end());
            node_data_.insert(node_data_.end(), json.begin(), json.end());
            return ValueAddr{tag, pos};
          },
      },
      leaf);
}

// For the array [1, "a"] the buffer receives the eight bytes of 1, then the text node, then a list
// holding both addresses; the result is type 12 with the offset of that list. An empty container
// writes a list of length zero.
Result<ValueAddr> CompactDoc::add_value(Value value) {
  // Each open container collects its children's serialized addresses; its
  // own node is written once its iterator is exhausted, after every child.
  struct Frame {
    std::variant<ArrayIter, ObjectIter> iter;
    std::vector<uint8_t> list;
  };
  const size_t mark = node_data_.size();
  std::vector<Frame> stack;
  // A leaf is added at once; a container is opened and yields nothing yet.
  auto open = [&](ValueView view) -> Result<std::optional<ValueAddr>> {
    if (auto* leaf = std::get_if<ReferenceValueLeaf>(&view)) return ZK_TRY(add_value_leaf(*leaf));
    if (auto* a = std::get_if<ArrayIter>(&view)) {
      stack.push_back(Frame{*a, {}});
    } else {
      stack.push_back(Frame{std::get<ObjectIter>(view), {}});
    }
    return std::nullopt;
  };
  auto run = [&]() -> Result<ValueAddr> {
    // A leaf at the root is finished here, so the loop below starts with one open container and
    // `stack.back()` is valid.
    if (auto addr = ZK_TRY(open(value.as_value()))) return *addr;
    for (;;) {
      Frame& top = stack.back();
      std::optional<Value> child;
      if (auto* a = std::get_if<ArrayIter>(&top.iter)) {
        child = a->next();
      } else if (auto entry = std::get<ObjectIter>(top.iter).next()) {
        // The key's address goes into the list before the value is opened. If the value is a
        // container, its own address arrives only when it closes, and nothing else touches this
        // list in between, so key and value stay adjacent.
        ZK_TRY(add_value_leaf(entry->first)).write_into(top.list);
        child = entry->second;
      }
      if (!child) {
        const uint8_t type = std::holds_alternative<ArrayIter>(top.iter) ? ValueAddr::kArray : ValueAddr::kObject;
        // The list is written while its frame still exists; the address is a copy and outlives the
        // pop, after which the back of the stack is the parent.
        const ValueAddr addr{type, ZK_TRY(write_bytes_into(top.list))};
        stack.pop_back();
        if (stack.empty()) return addr;
        addr.write_into(stack.back().list);
        continue;
      }
      // Uses `stack.back()` and not `top`, since opening a container may reallocate the stack. An
      // address comes back only for a leaf, which pushes nothing, so the back is still the parent.
      if (auto addr = ZK_TRY(open(child->as_value()))) addr->write_into(stack.back().list);
    }
  };
  auto result = run();
  if (!result) node_data_.resize(mark);  // nodes are only appended: cut what this value added
  return result;
}

// The field id is checked before `add` runs, so a refused id costs no node data: 65535 is
// accepted, 65536 is not. The pair is pushed last, and a failed add cuts the buffer back to the
// mark.
template <class AddFn>
Result<void> CompactDoc::append_with(Field field, AddFn add) {
  if (field.id > std::numeric_limits<uint16_t>::max()) {
    return std::unexpected(QuarlenError::invalid_argument(std::string(kFieldIdTooLarge)));
  }
  const size_t mark = node_data_.size();
  auto addr = add();
  if (!addr) {
    node_data_.resize(mark);
    return std::unexpected(std::move(addr).error());
  }
  field_values_.push_back(FieldValueAddr{static_cast<uint16_t>(field.id), *addr});
  return {};
}

Result<void> CompactDoc::append_field_value(Field field, Value value) {
  return append_with(field, [&] { return add_value(value); });
}

Result<void> CompactDoc::append_field_value(Field field, const ReferenceValueLeaf& leaf) {
  return append_with(field, [&] { return add_value_leaf(leaf); });
}

// The returned values hold a pointer to this document, so it must outlive them and stay where it
// is. A field appended several times appears once per append.
std::vector<std::pair<Field, CompactDocValue>> CompactDoc::field_values() const {
  std::vector<std::pair<Field, CompactDocValue>> out;
  out.reserve(field_values_.size());
  for (const FieldValueAddr& fv : field_values_) out.emplace_back(Field(fv.field), CompactDocValue{this, fv.value_addr});
  return out;
}

ValueView compact_value_view(const CompactDoc& doc, ValueAddr addr) {
  const std::span<const uint8_t> data = doc.node_data();
  const ValueView unreadable = ReferenceValueLeaf(std::monostate{});
  // Null and bool live in the address itself.
  if (addr.type_id == 0) return unreadable;
  if (addr.type_id == 9) return ReferenceValueLeaf(addr.val != 0);
  // An offset equal to the size is let through and gives an empty tail, which the length checks
  // below refuse; a larger one would be out of range for subspan.
  if (addr.val > data.size()) return unreadable;
  const std::span<const uint8_t> at = data.subspan(addr.val);
  auto fixed = [&]() -> std::optional<uint64_t> {
    if (at.size() < 8) return std::nullopt;
    return common::get_u64_le(reinterpret_cast<const char*>(at.data()));
  };
  // The payload of a length-prefixed node.
  auto sized = [&]() -> std::optional<std::span<const uint8_t>> {
    auto len = read_vint_u32(at);
    // The length is compared with what remains after the prefix, so a large stored length cannot
    // overflow an addition.
    if (!len || at.size() - len->second < len->first) return std::nullopt;
    return at.subspan(len->second, len->first);
  };
  auto text = [](std::span<const uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  switch (addr.type_id) {
    case 2:
    case 3:
    case 4:
    case 5: {
      auto bits = fixed();
      if (!bits) return unreadable;
      if (addr.type_id == 2) return ReferenceValueLeaf(*bits);
      if (addr.type_id == 3) return ReferenceValueLeaf(static_cast<int64_t>(*bits));
      if (addr.type_id == 4) return ReferenceValueLeaf(std::bit_cast<double>(*bits));
      return ReferenceValueLeaf(DateTime::from_timestamp_nanos(static_cast<int64_t>(*bits)));
    }
    case 8: {
      if (at.size() < 16) return unreadable;
      Ipv6Addr ip;
      // Undoes the reversed octet order in which add_value_leaf stored the address.
      std::reverse_copy(at.begin(), at.begin() + 16, ip.octets.begin());
      return ReferenceValueLeaf(ip);
    }
    case 1:
    case 6:
    case 7:
    case 10:
    case ValueAddr::kObject:
    case ValueAddr::kArray: {
      // For containers the payload is just the list of child addresses; the iterators decode it
      // entry by entry, so no child is touched here.
      auto payload = sized();
      if (!payload) return unreadable;
      switch (addr.type_id) {
        case 1: return ReferenceValueLeaf(text(*payload));
        case 6: return ReferenceValueLeaf(FacetLeaf{text(*payload)});
        case 7: return ReferenceValueLeaf(BytesLeaf{*payload});
        case 10: {
          // The JSON is parsed again on every view of the node, and the leaf owns the result
          // instead of pointing into the buffer.
          auto p = PreTokenizedString::from_json(text(*payload));
          if (!p) return unreadable;
          return ReferenceValueLeaf(std::move(*p));
        }
        case ValueAddr::kObject: return ObjectIter(&doc, *payload);
        default: return ArrayIter(&doc, *payload);
      }
    }
    default: return unreadable;
  }
}

}  // namespace zelkor::quarlen
