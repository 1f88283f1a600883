// CompactDoc node layout, its views and the JSON conversion of values.

#include "quarlen/document/compact_doc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zelkor::quarlen {
namespace {

using Nodes = std::vector<uint8_t>;

// Copies the bytes, so a snapshot taken before a call can be compared with the document after it.
Nodes nodes(const CompactDoc& doc) { return Nodes(doc.node_data().begin(), doc.node_data().end()); }

OwnedValue arr(std::vector<OwnedValue> items) { return OwnedValue(std::move(items)); }
OwnedValue obj(OwnedValue::Object entries) { return OwnedValue(std::move(entries)); }

TEST(CompactDocTest, NewDocumentHasNoFieldValues) {
  CompactDoc doc;
  EXPECT_TRUE(doc.field_values().empty());
  EXPECT_TRUE(doc.node_data().empty());
}

// The node data holds only the length and the characters. The type id 1 is kept in the address,
// next to offset 0.
TEST(CompactDocTest, TextLeafLayout) {
  CompactDoc doc;
  ASSERT_TRUE(doc.append_field_value(Field(0), ReferenceValueLeaf(std::string_view("hi"))));
  EXPECT_EQ(nodes(doc), (Nodes{0x82, 'h', 'i'}));
  ASSERT_EQ(doc.field_value_addrs().size(), 1u);
  EXPECT_EQ(doc.field_value_addrs()[0].field, 0);
  EXPECT_EQ(doc.field_value_addrs()[0].value_addr, (ValueAddr{1, 0}));
}

// A container's list holds the addresses of its children, so those must be written first. Here the
// number takes bytes 0 to 7 and the list starts at 8: 0x84 for four bytes of entries, then type 2
// at offset 0, then type 9 with 1 for true, which needs no node. The array's own address is
// therefore type 12 at offset 8.
TEST(CompactDocTest, ArrayIsWrittenAfterItsChildren) {
  CompactDoc doc;
  OwnedValue v = arr({OwnedValue(uint64_t{1}), OwnedValue(true)});
  auto addr = doc.add_value(v);
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, (ValueAddr{12, 8}));
  EXPECT_EQ(nodes(doc), (Nodes{1, 0, 0, 0, 0, 0, 0, 0, 0x84, 0x02, 0x80, 0x09, 0x81}));
  EXPECT_EQ(to_owned(CompactDocValue{&doc, *addr}), v);
}

// Keys are text nodes of their own, and the list alternates key address and value address. The key
// takes bytes 0 and 1, so the list starts at 2. Its length counts bytes, not entries: one pair of
// two-byte addresses gives 0x84.
TEST(CompactDocTest, ObjectKeyNodePrecedesItsValue) {
  CompactDoc doc;
  OwnedValue v = obj({{"a", OwnedValue()}});
  auto addr = doc.add_value(v);
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, (ValueAddr{11, 2}));
  EXPECT_EQ(nodes(doc), (Nodes{0x81, 'a', 0x84, 0x01, 0x80, 0x00, 0x80}));
  ValueView view = Value(CompactDocValue{&doc, *addr}).as_value();
  // The iterator is held by reference inside view, so view must outlive it, and each next() moves
  // it on.
  auto& it = std::get<ObjectIter>(view);
  auto e = it.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, "a");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(std::get<ReferenceValueLeaf>(e->second.as_value())));
  EXPECT_FALSE(it.next());
}

// An empty array and an empty object have the same node, a list of length zero. Just the type id
// in the address tells them apart, so the address must be kept with its type.
TEST(CompactDocTest, EmptyContainersAreOneByte) {
  for (OwnedValue v : {arr({}), obj({})}) {
    CompactDoc doc;
    auto addr = doc.add_value(v);
    ASSERT_TRUE(addr);
    EXPECT_EQ(nodes(doc), (Nodes{0x80}));
    EXPECT_EQ(to_owned(CompactDocValue{&doc, *addr}), v);
  }
}

// The last octet comes first, which is the 128-bit number in little-endian order. Loopback has its
// 1 in octet 15 and so starts with byte 1, while 2001:db8:: starts with twelve zeros and ends in
// 0x20. No length is written.
TEST(CompactDocTest, IpAddressesAreStoredReversed) {
  Ipv6Addr loopback;
  loopback.octets[15] = 1;
  Ipv6Addr doc_net;  // 2001:db8::
  doc_net.octets[0] = 0x20;
  doc_net.octets[1] = 0x01;
  doc_net.octets[2] = 0x0d;
  doc_net.octets[3] = 0xb8;
  struct Case {
    Ipv6Addr ip;
    Nodes want;
  };
  Nodes want_loopback(16, 0);
  want_loopback[0] = 1;
  Nodes want_doc_net(12, 0);
  want_doc_net.insert(want_doc_net.end(), {0xB8, 0x0D, 0x01, 0x20});
  for (const Case& c : {Case{loopback, want_loopback}, Case{doc_net, want_doc_net}}) {
    CompactDoc doc;
    auto addr = doc.add_value_leaf(c.ip);
    ASSERT_TRUE(addr);
    EXPECT_EQ(nodes(doc), c.want);
    EXPECT_EQ(to_owned(CompactDocValue{&doc, *addr}), OwnedValue(c.ip));
  }
}

// The second part of the address is the value itself here, 0 or 1 for a bool, not an offset, so it
// must not be looked up in the node data.
TEST(CompactDocTest, NullAndBoolLiveInTheAddress) {
  CompactDoc doc;
  EXPECT_EQ(*doc.add_value_leaf(std::monostate{}), (ValueAddr{0, 0}));
  EXPECT_EQ(*doc.add_value_leaf(true), (ValueAddr{9, 1}));
  EXPECT_EQ(*doc.add_value_leaf(false), (ValueAddr{9, 0}));
  EXPECT_TRUE(doc.node_data().empty());
}

// 65535 is the largest id that fits in 16 bits and is accepted.
TEST(CompactDocTest, FieldIdAbove16BitsIsRefusedAndNothingAdded) {
  CompactDoc doc;
  ASSERT_TRUE(doc.append_field_value(Field(65535), ReferenceValueLeaf(std::string_view("x"))));
  const Nodes before = nodes(doc);
  auto r = doc.append_field_value(Field(65536), ReferenceValueLeaf(std::string_view("y")));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<QuarlenError::InvalidArgument>());
  EXPECT_EQ(r.error().get_if<QuarlenError::InvalidArgument>()->text, "support only up to u16::MAX field ids");
  // An array with a text child would write several nodes. The checks below show that none of them
  // stay behind when the field id is refused.
  OwnedValue tree = arr({OwnedValue(std::string("y"))});
  EXPECT_FALSE(doc.append_field_value(Field(70000), Value(tree)));
  EXPECT_EQ(nodes(doc), before);
  EXPECT_EQ(doc.num_field_values(), 1u);
}

TEST(CompactDocTest, NodeDataPastItsLimitIsRefusedWholeNeverTruncated) {
  // The limit stands in for the 4 GiB of u32 addresses.
  CompactDoc doc = CompactDoc::with_node_limit(16);
  ASSERT_TRUE(doc.append_field_value(Field(0), ReferenceValueLeaf(uint64_t{7})));  // 8 bytes
  const Nodes before = nodes(doc);
  // Children fit, the container's list would not: the whole value goes.
  OwnedValue tree = arr({OwnedValue(std::string("abcdef")), OwnedValue(true)});
  auto r = doc.append_field_value(Field(1), Value(tree));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<QuarlenError::InvalidArgument>());
  EXPECT_EQ(nodes(doc), before);
  EXPECT_EQ(doc.num_field_values(), 1u);
  // Sixteen more bytes on top of the eight in use do not fit. The text after it shows that the
  // limit is inclusive, and that the refused values gave their space back.
  EXPECT_FALSE(doc.add_value_leaf(Ipv6Addr{}));
  EXPECT_TRUE(doc.add_value_leaf(std::string_view("1234567")));  // 1 + 7: exactly full
  EXPECT_EQ(doc.node_data().size(), 16u);
}

// An address is a type byte followed by a VInt. In the third case 0x05 lacks the 0x80 end mark, so
// the VInt runs off the end.
TEST(CompactDocTest, ValueAddrDeserialize) {
  struct Case {
    Nodes bytes;
    std::string error;  // empty: success
    ValueAddr want;
  };
  const Case cases[] = {
      {{0x0C, 0x81}, "", {12, 1}},
      {{0x0D, 0x80}, "Invalid value type id: 13", {}},
      {{0x01, 0x05}, "Reach end of buffer while reading VInt", {}},
      {{}, "failed to fill whole buffer", {}},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> in(c.bytes);
    auto r = ValueAddr::deserialize(in);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
      EXPECT_TRUE(in.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      // A failed read leaves the span where it was, even if the type byte itself was readable.
      EXPECT_EQ(in.size(), c.bytes.size());
    }
  }
}

TEST(CompactDocTest, IteratorsEndAtAnEntryTheyCannotRead) {
  CompactDoc doc;
  const ValueAddr key = *doc.add_value_leaf(std::string_view("k"));
  ASSERT_EQ(key, (ValueAddr{1, 0}));
  // Lists made by hand: a readable entry, then a type id of 13, then one
  // whose address is cut short.
  const Nodes array_list{0x02, 0x80, 0x0D, 0x80, 0x02, 0x80};
  // The offset returned by write_bytes_into is paired with a container type id below, which makes
  // the raw bytes readable as a list.
  const uint32_t array_at = *doc.write_bytes_into(array_list);
  const Nodes object_list{0x01, 0x80, 0x09, 0x81, 0x01, 0x80, 0x02};
  const uint32_t object_at = *doc.write_bytes_into(object_list);

  ValueView a = Value(CompactDocValue{&doc, {ValueAddr::kArray, array_at}}).as_value();
  auto& ai = std::get<ArrayIter>(a);
  ASSERT_TRUE(ai.next());
  EXPECT_FALSE(ai.next());
  // The third entry, 0x02, 0x80, is well formed, but the iterator must not resume after the bad
  // one: once ended, it stays ended.
  EXPECT_FALSE(ai.next());

  ValueView o = Value(CompactDocValue{&doc, {ValueAddr::kObject, object_at}}).as_value();
  auto& oi = std::get<ObjectIter>(o);
  auto first = oi.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "k");
  EXPECT_EQ(std::get<bool>(std::get<ReferenceValueLeaf>(first->second.as_value())), true);
  // The second key can be read and only its value's address is cut short. The pair is then dropped
  // as a whole, not returned without a value.
  EXPECT_FALSE(oi.next());
}

TEST(CompactDocTest, EveryLeafKindRoundTripsThroughTheView) {
  PreTokenizedString pre{"Hello", {Token{0, 5, 0, "hello", 1}}};
  // These values are picked for their edges: the largest uint64_t, a negative zero, a time before
  // 1970, and a facet with a zero byte inside, which needs the explicit length 3. The NaN case
  // passes only if OwnedValue's equality treats a NaN as equal to itself.
  const std::vector<OwnedValue> leaves = {
      OwnedValue(),
      OwnedValue(std::string("text")),
      OwnedValue(pre),
      OwnedValue(std::numeric_limits<uint64_t>::max()),
      OwnedValue(int64_t{-5}),
      OwnedValue(-0.0),
      OwnedValue(std::nan("")),
      OwnedValue(false),
      OwnedValue(DateTime::from_timestamp_nanos(-1)),
      OwnedValue(Facet::from_encoded(std::string("a\0b", 3))),
      OwnedValue(Bytes{0, 255, 7}),
      OwnedValue(Ipv6Addr{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}),
  };
  CompactDoc doc;
  // All values go to the same field, so this also checks that repeated fields stay separate and in
  // the order they were added.
  for (const OwnedValue& v : leaves) ASSERT_TRUE(doc.append_field_value(Field(3), Value(v)));
  auto fvs = doc.field_values();
  ASSERT_EQ(fvs.size(), leaves.size());
  for (size_t i = 0; i < leaves.size(); ++i) {
    EXPECT_EQ(fvs[i].first, Field(3));
    EXPECT_EQ(to_owned(fvs[i].second), leaves[i]) << i;
  }
}

TEST(CompactDocTest, DeepNestingDoesNotUseTheStack) {
  // 50000 nested arrays: a recursive builder or reader would overflow.
  CompactDoc doc;
  OwnedValue::Array* inner = nullptr;
  OwnedValue root = arr({});
  inner = &std::get<OwnedValue::Array>(root.kind);
  // inner points at the innermost array, still empty. Each step adds one child and moves inner
  // down to it, and the outer array is not grown again, so the pointer stays valid.
  for (int i = 0; i < 50000; ++i) {
    inner->push_back(arr({}));
    inner = &std::get<OwnedValue::Array>(inner->back().kind);
  }
  // Unlike the stored record codec, which refuses more than 128 levels, the document takes this
  // depth.
  auto addr = doc.add_value(root);
  ASSERT_TRUE(addr);
  OwnedValue back = to_owned(CompactDocValue{&doc, *addr});
  int depth = 0;
  // Follows first children until an empty array. The root is also an array, so 50000 steps down
  // pass through 50001 arrays.
  for (const OwnedValue* v = &back; !std::get<OwnedValue::Array>(v->kind).empty();
       v = &std::get<OwnedValue::Array>(v->kind)[0]) {
    ++depth;
  }
  EXPECT_EQ(depth, 50000);
  // Take both trees apart leaf-first: their destructors recurse.
  for (OwnedValue* t : {&root, &back}) {
    // Each value gives its children to pending before it is destroyed, so every destructor meets
    // an empty array and goes no deeper. Letting root or back go out of scope whole would recurse
    // through all the levels.
    std::vector<OwnedValue> pending;
    pending.push_back(std::move(*t));
    while (!pending.empty()) {
      OwnedValue v = std::move(pending.back());
      pending.pop_back();
      for (auto& c : std::get<OwnedValue::Array>(v.kind)) pending.push_back(std::move(c));
      std::get<OwnedValue::Array>(v.kind).clear();
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen
