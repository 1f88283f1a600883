// Byte-exact forms of tables, blocks, headers, LEB128 numbers and the block
// index records; writer refusals; version-2 tables.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "quarlen/sstable/block_addr_store.h"
#include "quarlen/sstable/leb128.h"
#include "quarlen/sstable/sstable_index.h"
#include "sstable_test_util.h"

namespace zelkor::quarlen::sstable {
namespace {

using testing::drain;
using testing::bytes_from_hex;
using testing::open_dict;
using testing::spaced_hex;
using testing::void_table;

// The 32 bytes are the 4-byte end marker, a zero FST length, the index offset 4, the term count 0
// and the version. With no terms, the successor of any key is ordinal 0, and bounds become the
// empty range from 0 to 0.
TEST(SSTableFormat, EmptyTableIs32Bytes) {
  const auto bytes = void_table({});
  EXPECT_EQ(spaced_hex(bytes), spaced_hex(bytes_from_hex("00000000 0000000000000000 0400000000000000 0000000000000000 03000000")));
  auto d = open_dict(bytes, ValueKind::Void);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->index().single(), nullptr);
  for (std::string key : {"", "a", "\xFF\xFF"}) {
    EXPECT_EQ(d->term_ord_or_next(key).value(), TermOrdLookup::successor(0));
  }
  auto bounds = d->term_bounds_to_ord(KeyBound::included("a"), KeyBound::included("z")).value();
  EXPECT_EQ(bounds.first, OrdBound::included(0));
  EXPECT_EQ(bounds.second, OrdBound::excluded(0));
  auto s = StreamerBuilder(d).into_stream().value();
  EXPECT_TRUE(drain(s, false).keys.empty());
}

// The block takes 7 bytes: length 3, flag 0, header 10 and the letter. The end marker brings the
// index offset to 11 (0B), and 28 more bytes follow.
TEST(SSTableFormat, OneKeyTableIs39Bytes) {
  const auto bytes = void_table({"a"});
  EXPECT_EQ(spaced_hex(bytes), spaced_hex(bytes_from_hex("03000000 00 10 61 00000000 0000000000000000 0B00000000000000 "
                                           "0100000000000000 03000000")));
  auto d = open_dict(bytes, ValueKind::Void);
  EXPECT_EQ(d->term_ord_or_next("a").value(), TermOrdLookup::found(0));
  EXPECT_EQ(d->term_ord_or_next("").value(), TermOrdLookup::successor(0));
  // One block, no index: above every key is the number of terms.
  EXPECT_EQ(d->term_ord_or_next("b").value(), TermOrdLookup::successor(1));
  // Without an index there is no last key to compare with, so block 0 is named even for a key
  // above its contents.
  EXPECT_EQ(d->index().locate_with_key("b").value(), std::optional<uint64_t>(0));
}

TEST(SSTableFormat, RangeTableValuesSection) {
  // Each range must start where the one before ended, so three ranges need only four boundaries.
  // 295 is written as A7 02: its low seven bits, 27, with the continuation bit, then 295 >> 7 = 2.
  // The block length 0D covers the flag, 6 bytes of values and 6 of keys.
  const auto bytes = testing::range_table({{"a", {0, 5}}, {"b", {5, 5}}, {"c", {5, 300}}});
  // m = 4 boundaries: 0, then differences 5, 0, 295 (A7 02).
  EXPECT_EQ(spaced_hex(std::span(bytes).subspan(0, 17)), spaced_hex(bytes_from_hex("0D000000 00 04 00 05 00 A702 10 61 10 62 10 63")));
  auto d = open_dict(bytes, ValueKind::Range);
  auto s = StreamerBuilder(d).into_stream().value();
  auto got = drain(s, true);
  EXPECT_EQ(got.ranges, (std::vector<ByteRange>{{0, 5}, {5, 5}, {5, 300}}));
}

// The keys section of the only block of a void table.
std::string keys_section(const std::vector<std::string>& keys) {
  // A void table stores no values, so all that follows the flag byte is keys; len counts the flag,
  // hence len - 1. The keys passed in must fit one uncompressed block.
  const auto bytes = void_table(keys);
  uint32_t len;
  std::memcpy(&len, bytes.data(), 4);
  EXPECT_EQ(bytes[4], 0) << "raw block expected";
  return spaced_hex(std::span(bytes).subspan(5, len - 1));
}

// When both lengths are under 16, the header is one byte, 16 * add + keep: keep 2 and add 1 give
// 12. Otherwise it is 01 followed by both lengths as LEB128. As a short header, 01 would mean keep
// 1 and add 0, a prefix of the previous key, which increasing keys cannot produce, so the value is
// free to mark the long form.
TEST(SSTableFormat, KeyHeaderForms) {
  const std::string a15(15, 'a'), b15(15, 'b'), a16(16, 'a');
  struct Case {
    std::string name;
    std::string prev, key;
    std::string header;  // of the second key
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"keep 15 add 15", a15, a15 + b15, "FF", b15},
      {"keep 16", a16, a16 + "b", "01 10 01", "b"},
      {"add 16", "a", "a" + std::string(16, 'b'), "01 01 10", std::string(16, 'b')},
      {"keep 2 add 1", "ab", "abc", "12", "c"},
      {"nothing kept", "a", "b", "10", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first key keeps nothing, so its short header is 16 times its length, at most F0; from 16
    // bytes on it takes the long form with keep 0.
    const std::string first_header = c.prev.size() < 16 ? spaced_hex(std::vector<uint8_t>{uint8_t(16 * c.prev.size())})
                                                        : "01 00 " + spaced_hex(std::vector<uint8_t>{uint8_t(c.prev.size())});
    const std::string want = first_header + " " + spaced_hex(testing::bytes_from_hex("")) +
                             spaced_hex(std::span(reinterpret_cast<const uint8_t*>(c.prev.data()), c.prev.size())) + " " +
                             c.header + " " +
                             spaced_hex(std::span(reinterpret_cast<const uint8_t*>(c.suffix.data()), c.suffix.size()));
    EXPECT_EQ(keys_section({c.prev, c.key}), want);
    auto d = open_dict(void_table({c.prev, c.key}), ValueKind::Void);
    EXPECT_EQ(d->term_ord_or_next(c.key).value(), TermOrdLookup::found(1));
  }
  EXPECT_EQ(keys_section({""}), "00");
}

TEST(SSTableFormat, CompressionOnlyAboveThresholdAndWhenSmaller) {
  // One key of n bytes: a long header 01 00 + LEB128 n (2 bytes) and the key.
  struct Case {
    size_t key_len;
    bool random;
    uint8_t flag;
  };
  // The 4 header bytes bring a key of 2044 to a payload of 2048, which stays raw, while 2045 gives
  // 2049 and is compressed. Random bytes of the same length do not shrink, so that block is stored
  // raw as well.
  for (const Case c : {Case{2044, false, 0}, Case{2045, false, 1}, Case{2045, true, 0}}) {
    SCOPED_TRACE(c.key_len);
    std::string key(c.key_len, 'a');
    std::mt19937 rng(7);
    if (c.random) {
      for (auto& ch : key) ch = static_cast<char>(rng());
    }
    const auto bytes = void_table({key});
    EXPECT_EQ(bytes[4], c.flag);
    uint32_t len;
    std::memcpy(&len, bytes.data(), 4);
    if (c.flag == 0) {
      // Four header bytes and the flag byte are counted on top of the key.
      EXPECT_EQ(len, c.key_len + 4 + 1);
    } else {
      EXPECT_LT(len, 200u);
    }
    auto d = open_dict(bytes, ValueKind::Void);
    EXPECT_EQ(d->term_ord_or_next(key).value(), TermOrdLookup::found(0));
  }
}

TEST(SSTableFormat, BlockOfOneKeyOverOneMebibyte) {
  // Compresses to a few hundred bytes, whatever its frame claims: the reader
  // grows its buffer with the bytes produced.
  std::string key(3 << 20, 'k');
  // The byte at position 0 becomes 'a' (0 % 26 is 0), which keeps the key between "a" and "z" as
  // the insertion order requires.
  for (size_t i = 0; i < key.size(); i += 4096) key[i] = static_cast<char>('a' + i % 26);
  auto d = open_dict(void_table({"a", key, "z"}), ValueKind::Void);
  EXPECT_EQ(d->term_ord_or_next(key).value(), TermOrdLookup::found(1));
  auto s = StreamerBuilder(d).gt("a").into_stream().value();
  auto got = drain(s, false);
  ASSERT_EQ(got.keys.size(), 2u);
  EXPECT_EQ(got.keys[0], key);
}

TEST(SSTableFormat, BlockIsCutAfterTheCrossingKey) {
  // Keys of 1000 bytes with nothing shared: 1003 bytes each in the keys
  // section. The fourth key passes 4000 bytes and closes the first block.
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'e'; ++c) keys.emplace_back(1000, c);
  auto d = open_dict(void_table(keys), ValueKind::Void);
  ASSERT_NE(d->index().v3(), nullptr);
  const auto& store = d->index().v3()->block_addr_store();
  auto b0 = store.get(0).value();
  auto b1 = store.get(1).value();
  ASSERT_TRUE(b0 && b1);
  EXPECT_EQ(b1->first_ordinal, 4u);
  EXPECT_FALSE(store.get(2).value().has_value());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(d->term_ord_or_next(keys[i]).value(), TermOrdLookup::found(i));
  // The first block's last key is shortened to "de" before "eee...".
  EXPECT_EQ(d->index().locate_with_key(std::string(1000, 'd') + "x").value(), std::optional<uint64_t>(0));
  EXPECT_EQ(d->index().locate_with_key("e").value(), std::optional<uint64_t>(1));
  EXPECT_EQ(d->index().locate_with_key("f").value(), std::nullopt);
}

TEST(SSTableFormat, LastKeyShortening) {
  struct Case {
    std::string left, right, want;
  };
  // The result must be no less than left and still less than right, so that it separates two
  // blocks. Past the common prefix and the first differing byte, the next byte that is not FF is
  // raised by one and the rest is cut: "abc" before "b" gives "ac". If there is no such byte, the
  // key stays as it is. The literal with "c" is split in two because the hex escape would
  // otherwise swallow the c.
  const std::vector<Case> cases = {
      {"ab", "abc", "ab"},
      {"abc", "b", "ac"},
      {"abcz", "abd", "abc{"},
      {"a\xFF\xFF", "b", "a\xFF\xFF"},
      {"a\xFF" "c", "b", "a\xFF" "d"},
      {"", "a", ""},
  };
  for (const auto& c : cases) {
    std::string k = c.left;
    shorten_last_key(k, c.right);
    EXPECT_EQ(k, c.want) << c.left << " before " << c.right;
  }
}

TEST(SSTableFormat, Leb128Vectors) {
  struct Case {
    uint64_t value;
    std::string hex;
  };
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 is 2C with that
  // bit, AC, then 300 >> 7 = 2. Nine bytes carry 63 bits, so UINT64_MAX needs a tenth holding just
  // 1.
  for (const auto& c : std::vector<Case>{{0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"},
                                          {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"}}) {
    std::vector<uint8_t> out;
    vint::serialize_into_vec(c.value, out);
    EXPECT_EQ(spaced_hex(out), c.hex);
    out.push_back(0x55);  // a following byte is not consumed
    auto [v, n] = vint::deserialize(out).value();
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(n, out.size() - 1);
  }
  struct Bad {
    std::string hex;
    IoErrorKind kind;
  };
  // Input that ends while the top bit still promises more is an end-of-file error. A tenth byte of
  // 02 would set bit 64, and a tenth byte with its top bit set asks for an eleventh; both are
  // invalid data.
  for (const auto& c : std::vector<Bad>{{"", IoErrorKind::UnexpectedEof},
                                        {"80", IoErrorKind::UnexpectedEof},
                                        {"FF FF FF", IoErrorKind::UnexpectedEof},
                                        {"FF FF FF FF FF FF FF FF FF 02", IoErrorKind::InvalidData},
                                        {"80 80 80 80 80 80 80 80 80 80 00", IoErrorKind::InvalidData}}) {
    auto r = vint::deserialize(bytes_from_hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().kind(), c.kind) << c.hex;
  }
}

TEST(SSTableFormat, TwoBlockAddressRecord) {
  BlockAddrStoreWriter w;
  ASSERT_TRUE(w.write_block_meta({{0, 100}, 0}).has_value());
  ASSERT_TRUE(w.write_block_meta({{100, 250}, 40}).has_value());
  ASSERT_TRUE(w.flush_block().has_value());
  // The deviations are packed from the lowest bit up, each raised by half its range. With slope
  // 117 and width 6, the start of block 1 is 100 - 117 + 32 = 15; its ordinal, with slope 40 and
  // width 1, is 40 - 40 + 1 = 1; the end of the run is 250 - 234 + 32 = 48. So 15 + (1 << 7 >> 1)
  // + (48 << 7) = 184F, stored low byte first. Block 0 needs no entry, as the record holds its
  // start and ordinal.
  EXPECT_EQ(spaced_hex(w.packed()), "4F 18");
  ASSERT_EQ(w.metadata().size(), kMetadataLen);
  const auto meta = BlockAddrBlockMetadata::deserialize(std::span<const uint8_t, kMetadataLen>(w.metadata().data(), kMetadataLen));
  EXPECT_EQ(meta, (BlockAddrBlockMetadata{0, 0, 0, 117, 40, 1, 6, 1}));
  BlockAddrStore store{SharedBytes(w.metadata()), SharedBytes(w.packed())};
  EXPECT_EQ(store.get(0).value(), (BlockAddr{{0, 100}, 0}));
  EXPECT_EQ(store.get(1).value(), (BlockAddr{{100, 250}, 40}));
  EXPECT_EQ(store.get(2).value(), std::nullopt);
  EXPECT_EQ(store.binary_search_ord(39).value().first, 0u);
  EXPECT_EQ(store.binary_search_ord(40).value().first, 1u);
  // There is no upper limit: ordinals beyond the last block's first one all fall in that block.
  EXPECT_EQ(store.binary_search_ord(1000).value().first, 1u);
}

TEST(SSTableFormat, GroupsOf128Blocks) {
  // 129 blocks of varying sizes: the last group holds one block.
  BlockAddrStoreWriter w;
  std::mt19937_64 rng(3);
  std::vector<BlockAddr> addrs;
  uint64_t start = 0, ord = 0;
  for (int i = 0; i < 129; ++i) {
    const uint64_t len = 50 + rng() % 5000;
    addrs.push_back({{start, start + len}, ord});
    // Blocks must touch, since a record stores starts and one final end but no separate end for
    // each block. Ordinals grow by at least 1, so every first ordinal belongs to a single block.
    start += len;
    ord += 1 + rng() % 300;
    ASSERT_TRUE(w.write_block_meta(addrs.back()).has_value());
  }
  ASSERT_TRUE(w.flush_block().has_value());
  ASSERT_EQ(w.metadata().size(), 2 * kMetadataLen);
  const auto last = BlockAddrBlockMetadata::deserialize(
      std::span<const uint8_t, kMetadataLen>(w.metadata().data() + kMetadataLen, kMetadataLen));
  // A group of one block has no second ordinal to derive a slope from, so the slope is 0 and the
  // width is still 1; start and ordinal are read from the record itself.
  EXPECT_EQ(last.last_index, 0);
  EXPECT_EQ(last.ordinal_slope, 0u);
  EXPECT_EQ(last.ordinal_num_bits, 1);
  EXPECT_EQ(last.ref_start, addrs[128].byte_range.start);
  EXPECT_EQ(last.ref_first_ordinal, addrs[128].first_ordinal);
  BlockAddrStore store{SharedBytes(w.metadata()), SharedBytes(w.packed())};
  for (size_t i = 0; i < addrs.size(); ++i) {
    EXPECT_EQ(store.get(i).value(), addrs[i]) << i;
    EXPECT_EQ(store.binary_search_ord(addrs[i].first_ordinal).value().first, i);
    EXPECT_EQ(store.binary_search_ord(addrs[i].first_ordinal + (i + 1 < addrs.size() ? 0 : 5)).value().first, i);
    // Checks the last ordinal of block i. With a step of 1 that is also its first ordinal, which
    // is covered above.
    if (i + 1 < addrs.size() && addrs[i + 1].first_ordinal > addrs[i].first_ordinal + 1) {
      EXPECT_EQ(store.binary_search_ord(addrs[i + 1].first_ordinal - 1).value().first, i);
    }
  }
  EXPECT_EQ(store.get(129).value(), std::nullopt);
}

TEST(SSTableFormat, WriterRefusalsLeaveTheTableUnchanged) {
  struct Case {
    std::vector<std::string> before;
    std::string refused;
    std::string message;
  };
  // The refused keys are a duplicate, a prefix of the previous key, a smaller key, a second empty
  // key and bytes that are not UTF-8. The last are compared as unsigned bytes but printed as
  // U+FFFD, so both look alike in the message.
  const std::vector<Case> cases = {
      {{"a", "b"}, "b", "Keys should be increasing. (\"b\" > \"b\")"},
      {{"a", "bc"}, "b", "Keys should be increasing. (\"bc\" > \"b\")"},
      {{"a", "c"}, "b", "Keys should be increasing. (\"c\" > \"b\")"},
      {{""}, "", "Keys should be increasing. (\"\" > \"\")"},
      {{"\xFF"}, "\xFE", "Keys should be increasing. (\"\xEF\xBF\xBD\" > \"\xEF\xBF\xBD\")"},
  };
  for (const auto& c : cases) {
    BytesWriter out;
    Writer w = Writer::void_table(out);
    for (const auto& k : c.before) ASSERT_TRUE(w.insert(k).has_value());
    auto r = w.insert(c.refused);
    ASSERT_FALSE(r.has_value()) << c.refused;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.message);
    ASSERT_TRUE(std::move(w).finish().has_value());
    // A refused key must leave no trace in the writer: the finished table equals one that never
    // saw it.
    EXPECT_EQ(out.bytes(), void_table(c.before));
  }
  // Across a block boundary the previous block's last key holds the order.
  BytesWriter out2;
  Writer w2 = Writer::void_table(out2);
  // The fourth key closes the block, so the next insert is checked against the closed block's last
  // key while that key is being shortened. This is why the message differs from the one within a
  // block.
  for (char c = 'a'; c <= 'd'; ++c) ASSERT_TRUE(w2.insert(std::string(1000, c)).has_value());
  auto r = w2.insert(std::string(1000, 'd'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "assertion failed: &left[..] < right");
  auto r2 = w2.insert("");
  ASSERT_FALSE(r2.has_value());

  BytesWriter out3;
  Writer ranges = Writer::range_table(out3);
  ASSERT_TRUE(ranges.insert("a", {0, 4}).has_value());
  // A range has to start where the previous one ended, here at 4, and a range table takes no key
  // without a range. Neither refusal changes the writer, so "b" with {4, 6} is accepted
  // afterwards.
  EXPECT_FALSE(ranges.insert("b", {5, 6}).has_value());
  EXPECT_FALSE(ranges.insert("b").has_value());
  EXPECT_TRUE(ranges.insert("b", {4, 6}).has_value());
}

// A version-2 table with the same blocks as a version-3 one: its index is a
// table of block addresses keyed by each block's last key.
std::vector<uint8_t> as_version2(const std::vector<uint8_t>& v3, ValueKind kind) {
  auto d = open_dict(v3, kind);
  const uint64_t data_len = d->data_len();
  std::vector<BlockAddr> addrs;
  std::vector<std::string> last_keys;
  for (uint64_t b = 0;; ++b) {
    auto addr = d->index().get_block(b).value();
    // data_len includes the 4-byte end marker, so a block starting there is the marker and not
    // data. In an empty table this holds for the first address already, and no addresses are
    // collected.
    if (!addr || addr->byte_range.start >= data_len - 4) break;
    addrs.push_back(*addr);
    DeltaReader r(d->read_block_bytes(addr->byte_range).value(), kind);
    std::string key;
    // Keys are stored as differences, so the last one is known only after every key of the block
    // has been rebuilt from its predecessor.
    while (r.advance().value()) {
      key.resize(r.keep());
      key.append(r.suffix_view());
    }
    last_keys.push_back(key);
    if (d->index().single()) break;
  }
  std::vector<uint8_t> values;
  // The values section holds the block count, the start of the first block, and then a length and
  // an ordinal step for each block; starts are not stored, as the blocks touch.
  vint::serialize_into_vec(addrs.size(), values);
  vint::serialize_into_vec(addrs.empty() ? 0 : addrs[0].byte_range.start, values);
  uint64_t prev_ord = 0;
  for (const auto& a : addrs) {
    vint::serialize_into_vec(a.byte_range.end - a.byte_range.start, values);
    vint::serialize_into_vec(a.first_ordinal - prev_ord, values);
    prev_ord = a.first_ordinal;
  }
  for (const auto& k : last_keys) {
    // Every key uses the long header with keep 0, which is valid for any length and saves working
    // out shared prefixes.
    values.push_back(0x01);
    vint::serialize_into_vec(0, values);
    vint::serialize_into_vec(k.size(), values);
    values.insert(values.end(), k.begin(), k.end());
  }
  std::vector<uint8_t> out(v3.begin(), v3.begin() + data_len);
  const uint32_t block_len = values.size() + 1;
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&block_len), reinterpret_cast<const uint8_t*>(&block_len) + 4);
  out.push_back(0);
  out.insert(out.end(), values.begin(), values.end());
  auto put = [&](auto v) { out.insert(out.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + sizeof v); };
  // The footer points at the index block, which directly follows the copied data; version 2 has no
  // FST length before it.
  put(uint64_t{data_len});
  put(d->num_terms());
  put(uint32_t{2});
  return out;
}

TEST(SSTableFormat, Version2TablesAreRead) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("key" + std::to_string(100000 + i * 7));
  const auto v3 = void_table(keys);
  auto d = open_dict(as_version2(v3, ValueKind::Void), ValueKind::Void);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->index().v2(), nullptr);
  EXPECT_GT(d->index().v2()->blocks().size(), 2u);
  for (size_t i = 0; i < keys.size(); i += 13) EXPECT_EQ(d->term_ord_or_next(keys[i]).value(), TermOrdLookup::found(i));
  EXPECT_EQ(d->term_ord_or_next("key1").value(), TermOrdLookup::successor(0));
  // Above the last block's key no block is found, and the answer is UINT64_MAX instead of the
  // number of terms that a table without index gives.
  EXPECT_EQ(d->term_ord_or_next("zzz").value(), TermOrdLookup::successor(UINT64_MAX));
  auto s = StreamerBuilder(d).ge(keys[1000]).lt(keys[2000]).into_stream().value();
  auto got = drain(s, false);
  ASSERT_EQ(got.keys.size(), 1000u);
  EXPECT_EQ(got.keys.front(), keys[1000]);
  EXPECT_EQ(got.ords.front(), 1000u);
  auto limited = StreamerBuilder(d).gt(keys[5]).limit(3).into_stream().value();
  auto lim = drain(limited, false);
  // The limit is tested as a minimum: the stream may deliver more than three keys.
  ASSERT_GE(lim.keys.size(), 3u);
  EXPECT_EQ(lim.keys[0], keys[6]);
}

TEST(SSTableFormat, UnsupportedVersion) {
  auto bytes = void_table({"a", "b"});
  // The version is the last little-endian 32-bit field, so changing its lowest byte turns 3 into
  // 4.
  bytes[bytes.size() - 4] = 4;
  auto d = Dictionary::open(FileSlice(bytes), ValueKind::Void);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(d.error().message(), "Unsupported sstable version, expected one of [2, 3], found 4");
}

}  // namespace
}  // namespace zelkor::quarlen::sstable
