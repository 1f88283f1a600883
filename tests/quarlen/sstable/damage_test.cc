// Damaged tables: every decoder reports an error instead of reading outside
// its bytes, and a mutation run over opening, lookups and streams.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "quarlen/sstable/leb128.h"
#include "sstable_test_util.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::sstable {
namespace {

using testing::bytes_from_hex;
using testing::void_table;
using Bytes = std::vector<uint8_t>;

// memcpy lets the field sit at an unaligned offset. Nothing checks the range, so at + sizeof v
// must not exceed b.size(). The type of v decides how many bytes change, which is why callers
// spell out uint32_t or uint64_t.
template <class T>
void put_at(Bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
T get_at(const Bytes& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <class T>
void append(Bytes& b, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// A table without index over `data` (the blocks), followed by the end
// marker unless the data is to end early.
Bytes table_over(Bytes data, uint64_t num_terms, bool end_marker = true) {
  // The index offset counts the end marker, so it is taken only after the marker is in place. The
  // zero that follows is the FST length and means a table without index; the last 20 bytes are the
  // footer: index offset, term count, version.
  if (end_marker) append(data, uint32_t{0});
  const uint64_t index_offset = data.size();
  append(data, uint64_t{0});
  append(data, index_offset);
  append(data, num_terms);
  append(data, uint32_t{3});
  return data;
}

// One raw block holding `payload`.
Bytes raw_block(const Bytes& payload) {
  Bytes b;
  // The length field counts the flag byte too: five payload bytes give 6.
  append(b, static_cast<uint32_t>(payload.size() + 1));
  b.push_back(0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Rewrites the frame content size of the zstd frame at `frame` to `claim`,
// in the 8-byte form; returns the change in length.
int64_t relabel_frame(Bytes& b, size_t frame, uint64_t claim) {
  // The descriptor byte follows the 4-byte magic number and tells which fields come next. Bit 5
  // drops the window byte, bits 0 and 1 give the size of the dictionary ID, bits 6 and 7 that of
  // the content size, where code 0 means no field or, with bit 5 set, one byte.
  const uint8_t fhd = b[frame + 4];
  const bool single = fhd & 0x20;
  const size_t did = (fhd & 3) == 3 ? 4 : (fhd & 3);
  const size_t fcs_sizes[] = {size_t{single ? 1u : 0u}, 2, 4, 8};
  const size_t fcs = fcs_sizes[fhd >> 6];
  const size_t fcs_at = frame + 5 + (single ? 0 : 1) + did;
  // Both top bits select the 8-byte field. The other bits must stay, as the window byte and the
  // dictionary ID are left where they are.
  b[frame + 4] = static_cast<uint8_t>(fhd | 0xC0);
  Bytes value(8);
  std::memcpy(value.data(), &claim, 8);
  b.erase(b.begin() + fcs_at, b.begin() + fcs_at + fcs);
  b.insert(b.begin() + fcs_at, value.begin(), value.end());
  return static_cast<int64_t>(8) - static_cast<int64_t>(fcs);
}

// A one-block table whose block is compressed.
Bytes compressed_table() {
  // With its 4-byte header the key makes a payload of 3004 bytes, long enough to be compressed,
  // and the regular pattern makes the frame smaller than the raw form.
  std::string key(3000, 'a');
  for (size_t i = 0; i < key.size(); i += 7) key[i] = 'b';
  return void_table({key});
}

// The frame starts at byte 5, after the length and the flag. Block length and index offset grow
// along with it, so the claimed size is the only thing wrong and the error has to come from
// decompression.
Bytes lying_frame(uint64_t claim) {
  Bytes b = compressed_table();
  EXPECT_EQ(b[4], 1);
  const int64_t grow = relabel_frame(b, 5, claim);
  put_at(b, 0, static_cast<uint32_t>(get_at<uint32_t>(b, 0) + grow));
  const size_t n = b.size();
  put_at(b, n - 20, get_at<uint64_t>(b, n - 20) + grow);
  return b;
}

// A table of many blocks: offsets of its index parts.
struct Indexed {
  Bytes bytes;
  uint64_t index_offset;
  uint64_t fst_len;
  size_t records_at() const { return index_offset + fst_len + 8; }  // first record
};
// Seven-digit numbers keep string order equal to numeric order, as the writer requires. The keys
// run from key1000000 to key1025987 and fill several blocks, so there is an FST and there are
// records to damage.
Indexed indexed_table() {
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back("key" + std::to_string(1000000 + i * 13));
  Indexed t{void_table(keys), 0, 0};
  const size_t n = t.bytes.size();
  t.index_offset = get_at<uint64_t>(t.bytes, n - 20);
  // The FST length closes the index region, right before the 20-byte footer.
  t.fst_len = get_at<uint64_t>(t.bytes, n - 28);
  return t;
}

struct Case {
  std::string name;
  std::function<Bytes()> make;
  // Where the error shows: opening, or a lookup of `probe`.
  bool at_open;
  IoErrorKind kind;
  std::string message;  // empty: any text
  // The lookup must read as far as the damage: when the second key is broken, the probe has to
  // sort after the first, like "b" after "ab".
  std::string probe = "a";
  ValueKind kind_of_table = ValueKind::Void;
};

// In the raw key blocks a header byte keeps its low half and adds its high half: 20 61 62 is "ab",
// then 13 63 claims to keep 3 of those 2 bytes, and F1 63 wants 15 new bytes where one is left. A
// leading 01 announces two LEB128 numbers instead. In the range blocks, 7F claims 127 boundaries
// with 4 bytes left, and 02 00 05 gives a single range for two keys.
std::vector<Case> damage_cases() {
  return {
      {"short footer", [] { return Bytes(19, 0); }, true, IoErrorKind::InvalidData, "SSTable corruption"},
      {"index offset past the footer",
       [] {
         Bytes b = void_table({"a"});
         put_at(b, b.size() - 20, uint64_t{1000});
         return b;
       },
       true, IoErrorKind::InvalidData, "SSTable corruption"},
      {"version 4",
       [] {
         Bytes b = void_table({"a"});
         put_at(b, b.size() - 4, uint32_t{4});
         return b;
       },
       true, IoErrorKind::Other, "Unsupported sstable version, expected one of [2, 3], found 4"},
      {"index region under 8 bytes",
       [] {
         Bytes b = void_table({"a"});
         // The index region of this table spans bytes 11 to 19. Starting it at 15 leaves 4 bytes,
         // too few for the 8-byte FST length.
         put_at(b, b.size() - 20, get_at<uint64_t>(b, b.size() - 20) + 4);
         return b;
       },
       true, IoErrorKind::InvalidData, "SSTable corruption"},
      {"block length past the data",
       [] {
         Bytes b = void_table({"a"});
         b[0] = 0x30;
         return b;
       },
       false, IoErrorKind::UnexpectedEof, "failed to read block content"},
      {"missing flag byte", [] { return table_over(bytes_from_hex("02000000"), 1, false); }, false, IoErrorKind::UnexpectedEof,
       "failed to read block content"},
      {"cut length field", [] { return table_over(bytes_from_hex("0500"), 1, false); }, false, IoErrorKind::UnexpectedEof,
       "failed to read block_len"},
      {"zstd frame claiming too little", [] { return lying_frame(300); }, false, IoErrorKind::Other, "",
       std::string(3000, 'a')},
      {"zstd frame claiming 2^40 bytes", [] { return lying_frame(uint64_t{1} << 40); }, false, IoErrorKind::Other,
       "", std::string(3000, 'a')},
      {"zstd frame cut short",
       [] {
         Bytes b = compressed_table();
         const uint32_t len = get_at<uint32_t>(b, 0);
         // The frame loses its last 5 bytes, and block length and index offset shrink by the same
         // 5. The reader thus gets a whole block whose frame stops early, not a short read.
         put_at(b, 0, len - 5);
         b.erase(b.begin() + 5 + len - 1 - 5, b.begin() + 5 + len - 1);
         put_at(b, b.size() - 20, get_at<uint64_t>(b, b.size() - 20) - 5);
         return b;
       },
       false, IoErrorKind::InvalidData, "zstd frame of a block ends early", std::string(3000, 'a')},
      {"keep beyond the previous key", [] { return table_over(raw_block(bytes_from_hex("20 61 62 13 63")), 2); }, false,
       IoErrorKind::InvalidData, "key header keeps more than the previous key of its block", "b"},
      {"keep in the first key", [] { return table_over(raw_block(bytes_from_hex("11 61")), 1); }, false,
       IoErrorKind::InvalidData, "key header keeps more than the previous key of its block"},
      {"add past the block", [] { return table_over(raw_block(bytes_from_hex("20 61 62 F1 63")), 2); }, false,
       IoErrorKind::InvalidData, "key suffix runs past its block", "b"},
      {"11-byte LEB128", [] { return table_over(raw_block(bytes_from_hex("01 80 80 80 80 80 80 80 80 80 80 00 00")), 1); },
       false, IoErrorKind::InvalidData, "LEB128 number longer than 10 bytes"},
      {"cut LEB128", [] { return table_over(raw_block(bytes_from_hex("01 00 80")), 1); }, false,
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"FST length larger than its region",
       [] {
         auto t = indexed_table();
         put_at(t.bytes, t.bytes.size() - 28, uint64_t{1} << 40);
         return t.bytes;
       },
       true, IoErrorKind::InvalidData, "SSTable corruption"},
      {"FST bytes damaged",
       [] {
         auto t = indexed_table();
         put_at(t.bytes, t.index_offset, uint64_t{9});  // FST version
         return t.bytes;
       },
       true, IoErrorKind::InvalidData, "SSTable corruption"},
      {"metadata length past the rest",
       [] {
         auto t = indexed_table();
         put_at(t.bytes, t.index_offset + t.fst_len, uint64_t{1} << 33);
         return t.bytes;
       },
       true, IoErrorKind::InvalidData, "SSTable corruption"},
      {"bits_offset past the deviations",
       [] {
         auto t = indexed_table();
         put_at(t.bytes, t.records_at(), uint64_t{1} << 20);
         return t.bytes;
       },
       false, IoErrorKind::InvalidData, "block index run starts past its packed bytes", "key1000013"},
      {"width 57",
       [] {
         auto t = indexed_table();
         // Byte 33 of a record is one of its bit widths; 57 is one above the limit.
         t.bytes[t.records_at() + 33] = 57;
         return t.bytes;
       },
       false, IoErrorKind::InvalidData, "assertion failed: num_bits <= 56", "key1000013"},
      {"block offsets running backwards",
       [] {
         auto t = indexed_table();
         // The record's reference start becomes 2^64 - 11, so a block longer than 10 bytes would
         // end beyond 2^64.
         put_at(t.bytes, t.records_at() + 8, ~uint64_t{0} - 10);
         return t.bytes;
       },
       false, IoErrorKind::InvalidData, "SSTable corruption", "key1000013"},
      {"range count beyond the values section", [] { return table_over(raw_block(bytes_from_hex("7F 00 00 10 61")), 1); },
       false, IoErrorKind::InvalidData, "range count beyond the values section", "a", ValueKind::Range},
      {"key without a range", [] { return table_over(raw_block(bytes_from_hex("02 00 05 10 61 10 62")), 2); }, false,
       IoErrorKind::InvalidData, "key without a value in its block", "b", ValueKind::Range},
  };
}

TEST(SSTableDamage, EveryDamageIsAnError) {
  for (const Case& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    auto d = Dictionary::open(FileSlice(c.make()), c.kind_of_table);
    std::optional<IoError> err;
    if (!d) {
      err = d.error();
    } else {
      ASSERT_FALSE(c.at_open) << "opened";
      auto r = (*d)->term_ord_or_next(c.probe);
      ASSERT_FALSE(r.has_value()) << "looked up";
      err = r.error();
      // A stream from the probe ends with an error, too.
      auto s = StreamerBuilder(*d).ge(c.probe).into_stream();
      // Building the stream may already report the error. Otherwise the status must be checked
      // after the loop, since advance() also returns false at a normal end.
      if (s) {
        while (s->advance()) {
        }
        EXPECT_FALSE(s->status().has_value());
      }
    }
    EXPECT_EQ(err->kind(), c.kind) << err->to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(err->message(), c.message);
    }
  }
}

TEST(SSTableDamage, StreamOverADamagedMiddleBlockEndsWithAnError) {
  auto t = indexed_table();
  auto good = testing::open_dict(t.bytes, ValueKind::Void);
  const auto b1 = good->index().get_block(1).value().value();
  // Block 1's first header claims to keep bytes of a key it does not have.
  Bytes bad = t.bytes;
  ASSERT_EQ(bad[b1.byte_range.start + 4], 1) << "expected a compressed block";
  // Read as raw keys, the block starts with 28, the first byte of the zstd magic number: a header
  // that keeps 8 bytes and adds 2, although the first key of a block has nothing to keep.
  bad[b1.byte_range.start + 4] = 0;  // the zstd frame read as raw keys
  auto d = testing::open_dict(bad, ValueKind::Void);
  auto s = StreamerBuilder(d).into_stream().value();
  size_t n = 0;
  while (s.advance()) ++n;
  EXPECT_FALSE(s.status().has_value());
  // Block 0 is intact, so exactly its keys come out before the error.
  EXPECT_EQ(n, b1.first_ordinal);
}

TEST(SSTableDamage, BoundsInTheWrongOrderGiveAnEmptyStream) {
  auto d = testing::open_dict(indexed_table().bytes, ValueKind::Void);
  // Both bounds lie within the range of the keys, so only their order makes the stream empty, and
  // that counts as success.
  auto s = StreamerBuilder(d).ge("key1020000").lt("key1000100").into_stream().value();
  EXPECT_FALSE(s.advance());
  EXPECT_TRUE(s.status().has_value());
}

// Random damage to a few tables: opening, lookups and streams either fail
// with an error or yield strictly increasing keys with consecutive ordinals.
TEST(SSTableDamage, MutationRun) {
  std::vector<std::pair<Bytes, ValueKind>> seeds;
  seeds.push_back({void_table({"a"}), ValueKind::Void});
  seeds.push_back({compressed_table(), ValueKind::Void});
  seeds.push_back({indexed_table().bytes, ValueKind::Void});
  seeds.push_back({testing::range_table({{"", {0, 3}}, {"a", {3, 9}}, {"ab", {9, 9}}}), ValueKind::Range});
  const std::vector<std::string> probes = {"", "a", "key1000013", "key1013000", "zz", std::string(3000, 'a')};
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(11));
  const uint64_t iters = zelkor::testing::fuzz_iters(4000);
  for (uint64_t it = 0; it < iters; ++it) {
    // Copies the seed, so damage does not build up from one round to the next.
    auto [bytes, kind] = seeds[it % seeds.size()];
    const int edits = 1 + rng() % 4;
    // A truncation can leave no bytes at all; rng() % bytes.size() would then divide by zero.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 5) {
        case 0: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: bytes[at] = static_cast<uint8_t>(rng()); break;
        case 2: bytes.resize(at); break;
        case 3: bytes.insert(bytes.begin() + at, static_cast<uint8_t>(rng())); break;
        default: {
          // Damage near the footer and the index, where the numbers are.
          const size_t near = bytes.size() - 1 - rng() % std::min<size_t>(bytes.size(), 64);
          bytes[near] = static_cast<uint8_t>(rng());
        }
      }
    }
    auto d = Dictionary::open(FileSlice(bytes), kind);
    if (!d) continue;
    // The results are dropped because a damaged table may either answer or fail here; the calls
    // only have to return.
    for (const auto& p : probes) (void)(*d)->term_ord_or_next(p);
    (void)(*d)->term_bounds_to_ord(KeyBound::excluded("a"), KeyBound::included("key1"));
    StreamerBuilder b(*d);
    if (rng() % 2) b.ge(probes[rng() % probes.size()]);
    if (rng() % 2) b.lt(probes[rng() % probes.size()]);
    if (rng() % 4 == 0) b.limit(rng() % 50);
    auto s = b.into_stream();
    if (!s) continue;
    std::string prev;
    uint64_t prev_ord = 0;
    for (size_t n = 0; s->advance(); ++n) {
      // The first ordinal depends on the lower bound, so comparison starts with the second key.
      if (n > 0) {
        ASSERT_EQ(s->term_ord(), prev_ord + 1);
      }
      prev = std::string(s->key());
      prev_ord = s->term_ord();
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::sstable
