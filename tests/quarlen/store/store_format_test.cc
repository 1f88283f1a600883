// The doc store's bytes: footer, blocks, skip index and stacking.

#include <gtest/gtest.h>

#include <random>

#include "quarlen/common/vint.h"
#include "quarlen/store/block.h"
#include "quarlen/store/block_compressor.h"
#include "quarlen/store/doc_store_footer.h"
#include "quarlen/store/skip_index_builder.h"
#include "store_test_util.h"
#include "support/hex.h"

namespace zelkor::quarlen::store {
namespace {

using zelkor::testing::spaced_hex;

// Serializes the expected footer with version 2, so the tests compare whole footers while varying
// just the offset and the compressor id.
std::string footer_hex(uint64_t skip_index_offset, uint8_t id) {
  std::vector<uint8_t> f;
  DocStoreFooter{2, skip_index_offset, id}.serialize_into(f);
  return spaced_hex(std::string(f.begin(), f.end()));
}

// One byte, 80, is the skip index with zero layers; the 28-byte footer follows with version 2 and
// offset 0. The dedicated thread must not change the bytes, and the compressor shows up in the id
// alone.
TEST(StoreFormatTest, EmptyStoreIs29Bytes) {
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    for (bool dedicated : {false, true}) {
      const std::string body = stest::write_store({}, c, 16384, dedicated);
      const std::string id = c == Compressor::Lz4 ? "01" : "00";
      EXPECT_EQ(spaced_hex(body), "80 02 00 00 00 00 00 00 00 00 00 00 00 " + id +
                               " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    }
  }
}

TEST(StoreFormatTest, OneDocumentWithoutCompression) {
  const std::string body = stest::write_store({"hello"}, Compressor::None, 16384);
  // Block: record, offset 0, count 1 (13 bytes); layer 0: n 1, doc 0, byte
  // 0, 1 document, 13 bytes; one layer ending at 5.
  EXPECT_EQ(spaced_hex(body.substr(0, 13)), "68 65 6C 6C 6F 00 00 00 00 01 00 00 00");
  EXPECT_EQ(spaced_hex(body.substr(13, body.size() - 13 - 28)), "81 85 81 80 80 81 8D");
  // The skip index starts right after the 13-byte block, so 13 is the offset in the footer.
  EXPECT_EQ(spaced_hex(body.substr(body.size() - 28)), footer_hex(13, 0));
}

// Two blocks of 10 and 12 documents stored in 100 and 120 bytes.
TEST(StoreFormatTest, TwoBlocksAndTheirSkipIndex) {
  SkipIndexBuilder b;
  ASSERT_TRUE(b.insert({0, 10, 0, 100}));
  ASSERT_TRUE(b.insert({10, 22, 100, 220}));
  std::vector<uint8_t> skip;
  b.write(skip);
  // Decoded: 1 layer ending at 7; 2 checkpoints starting at document 0 and byte 0; then the pairs
  // 10 documents, 100 bytes and 12 documents, 120 bytes. Spans are stored, not absolute ends, so
  // 22 and 220 do not appear.
  EXPECT_EQ(spaced_hex(std::string(skip.begin(), skip.end())), "81 87 82 80 80 8A E4 8C F8");

  // The same through the writer: records sized so each block takes exactly
  // that many bytes uncompressed (records + 4 per offset + 4).
  auto s = stest::MemStore::create(Compressor::None, 1 << 20, false);
  // 6 x 6 + 4 x 5 = 56 record bytes; ten offsets and the count add 44, which makes 100.
  for (int i = 0; i < 10; ++i) s.push(i < 6 ? std::string(6, 'a') : std::string(5, 'b'));  // 56 record bytes
  // The block size of 1 MiB is never reached, so this call alone separates the blocks. The second
  // one is written by close().
  ASSERT_TRUE(s.writer.send_current_block_to_compressor());
  // 8 x 6 + 4 x 5 = 68 record bytes; twelve offsets and the count add 52, which makes 120.
  for (int i = 0; i < 12; ++i) s.push(i < 8 ? std::string(6, 'c') : std::string(5, 'd'));  // 68 record bytes
  const std::string body = s.close();
  // 220 bytes of blocks, 9 of skip index and 28 of footer.
  ASSERT_EQ(body.size(), 257u);
  EXPECT_EQ(spaced_hex(body.substr(220, 9)), "81 87 82 80 80 8A E4 8C F8");
  EXPECT_EQ(spaced_hex(body.substr(229)), footer_hex(220, 0));
}

// Records of random bytes for `docs` documents whose LZ4 block is stored in
// exactly `stored` bytes (LZ4 is deterministic, so the search is too).
std::vector<std::string> records_stored_in(size_t docs, size_t stored, std::mt19937_64& rng) {
  // Tries each total record size from 0 to 199 and then starts over with fresh random bytes. There
  // is no way out but a match, so a `stored` size that cannot be reached would loop forever.
  for (size_t total = 0;; total = (total + 1) % 200) {
    std::vector<std::string> records(docs);
    std::string block;
    for (size_t i = 0; i < docs; ++i) {
      // The remainder goes to the first records: 25 bytes over 10 documents gives five records of
      // 3 bytes and five of 2.
      records[i].resize(total / docs + (i < total % docs ? 1 : 0));
      for (char& c : records[i]) c = static_cast<char>(rng());
    }
    std::vector<uint32_t> starts;
    for (const auto& r : records) {
      starts.push_back(static_cast<uint32_t>(block.size()));
      block += r;
    }
    // The block must be laid out just as the writer does it, records, start offsets, then count;
    // otherwise the compressed size found here would not be the one the store produces.
    for (uint32_t st : starts) block.append(reinterpret_cast<const char*>(&st), 4);
    const auto count = static_cast<uint32_t>(docs);
    block.append(reinterpret_cast<const char*>(&count), 4);
    std::vector<uint8_t> out;
    EXPECT_TRUE(compress_block(Compressor::Lz4, stest::span_of(block), out));
    if (out.size() == stored) return records;
  }
}

TEST(StoreFormatTest, TwoLz4BlocksMakeA257ByteBody) {
  // A fixed seed makes the search find the same records on each run. The second search continues
  // from the state the first one leaves.
  std::mt19937_64 rng(257);
  auto s = stest::MemStore::create(Compressor::Lz4, 1 << 20, true);
  for (const auto& r : records_stored_in(10, 100, rng)) s.push(r);
  ASSERT_TRUE(s.writer.send_current_block_to_compressor());
  for (const auto& r : records_stored_in(12, 120, rng)) s.push(r);
  const std::string body = s.close();
  ASSERT_EQ(body.size(), 257u);
  EXPECT_EQ(spaced_hex(body.substr(220)), "81 87 82 80 80 8A E4 8C F8 " + footer_hex(220, 1));
  // Byte 229 is where the footer begins: version 2, offset 0xDC = 220, and compressor id 1.
  EXPECT_EQ(spaced_hex(body.substr(229, 13)), "02 00 00 00 DC 00 00 00 00 00 00 00 01");
}

TEST(StoreFormatTest, SpansBeyond32BitsAreRefused) {
  SkipIndexBuilder b;
  // A span of 2^32 bytes is one more than 32 bits can hold; 0xFFFFFFFF below is the largest
  // accepted. The refused insert leaves the builder as it was, since the next one may again start
  // at document 0.
  auto r = b.insert({0, 1, 0, uint64_t{1} << 32});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  ASSERT_TRUE(b.insert({0, 1, 0, 0xFFFFFFFF}));
  // The bytes join up, but the last checkpoint ended at document 1 and this one starts at 2. A gap
  // in the numbering gets a different error kind from an oversized span.
  auto gap = b.insert({2, 3, 0xFFFFFFFF, 0xFFFFFFFF});
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind(), IoErrorKind::InvalidData);
}

TEST(StoreFormatTest, Lz4BlocksCarryTheirLength) {
  const std::string record(3000, 'z');
  const std::string body = stest::write_store({record}, Compressor::Lz4, 16384);
  const auto reader = stest::open_store(body);
  const auto cps = stest::checkpoints_of(reader);
  ASSERT_EQ(cps.size(), 1u);
  EXPECT_LT(cps[0].byte_end, 200u);  // it did compress
  // u32 uncompressed length: 3000 + 4 + 4.
  EXPECT_EQ(spaced_hex(body.substr(0, 4)), "C0 0B 00 00");
  EXPECT_EQ(body.back(), 0);
  // The id is the first of the footer's last 16 bytes; the 15 after it are zero.
  EXPECT_EQ(body[body.size() - 16], 1);  // compressor id
  EXPECT_EQ(reader.get_document_bytes(0)->as_string_view(), record);
}

// One document per block (block size 0), each block r + 8 bytes.
std::string layer_block(uint32_t doc_start, uint64_t byte_start, const std::vector<std::pair<uint32_t, uint32_t>>& spans) {
  std::vector<uint8_t> out;
  // Count, first document and first byte come once, and each checkpoint then adds just its two
  // spans. A reader has to sum the spans to find where a checkpoint starts.
  VInt{spans.size()}.serialize_into_vec(out);
  VInt{doc_start}.serialize_into_vec(out);
  VInt{byte_start}.serialize_into_vec(out);
  for (auto [d, b] : spans) {
    VInt{d}.serialize_into_vec(out);
    VInt{b}.serialize_into_vec(out);
  }
  return std::string(out.begin(), out.end());
}
std::string vint(uint64_t v) {
  std::vector<uint8_t> out;
  VInt{v}.serialize_into_vec(out);
  return std::string(out.begin(), out.end());
}

// Eight checkpoints fill a layer block, and a full block gets an entry in the layer above. So 8
// blocks already need a second layer, and the ninth opens a new block in layer 0.
TEST(StoreFormatTest, EightAndNineBlocksMakeTwoLayers) {
  const std::string record(30, 'r');  // a 38-byte block
  for (int blocks : {8, 9}) {
    const std::string body = stest::write_store(std::vector<std::string>(blocks, record), Compressor::None, 0);
    const size_t data = 38 * static_cast<size_t>(blocks);
    // This takes 19 bytes: 3 for the head and 8 pairs of 2, as both 1 and 38 fit in one VInt byte.
    const std::string b0 = layer_block(0, 0, std::vector<std::pair<uint32_t, uint32_t>>(8, {1, 38}));
    std::string layer0 = b0, layer1;
    if (blocks == 8) {
      // In an upper layer the byte span measures the layer block below, not the document data:
      // this entry covers 8 documents and 19 bytes of layer 0.
      layer1 = layer_block(0, 0, {{8, static_cast<uint32_t>(b0.size())}});
    } else {
      // The new layer block restarts from absolute positions, document 8 and byte 304, so it can
      // be read without the one before it.
      const std::string b1 = layer_block(8, 8 * 38, {{1, 38}});
      layer0 += b1;
      layer1 = layer_block(0, 0, {{8, static_cast<uint32_t>(b0.size())}, {1, static_cast<uint32_t>(b1.size())}});
    }
    // The top layer is written first, and the end offsets count from the end of the header. With 9
    // blocks, layer 1 takes 7 bytes and layer 0 takes 19 + 6, so the ends are 7 and 32.
    const std::string skip = vint(2) + vint(layer1.size()) + vint(layer1.size() + layer0.size()) + layer1 + layer0;
    EXPECT_EQ(spaced_hex(body.substr(data, body.size() - data - 28)), spaced_hex(skip)) << blocks;
    EXPECT_EQ(spaced_hex(body.substr(body.size() - 28)), footer_hex(data, 0));
    const auto reader = stest::open_store(body);
    for (int d = 0; d < blocks; ++d) EXPECT_EQ(reader.get_document_bytes(d)->as_string_view(), record);
  }
}

TEST(StoreFormatTest, BlocksAreCutBy8BytesPerDocument) {
  // Returns the document number at which each block ends. A block is closed after the push that
  // takes its record bytes plus 8 per document above block_size, and what remains is written on
  // close.
  const auto cuts = [](const std::vector<size_t>& sizes, size_t block_size) {
    std::vector<std::string> records;
    for (size_t n : sizes) records.emplace_back(n, 'x');
    const auto reader = stest::open_store(stest::write_store(records, Compressor::None, block_size));
    std::vector<uint32_t> ends;
    for (const auto& cp : stest::checkpoints_of(reader)) ends.push_back(cp.doc_end);
    return ends;
  };
  // 151 x 108 <= 16384 < 152 x 108.
  EXPECT_EQ(cuts(std::vector<size_t>(400, 100), 16384), (std::vector<uint32_t>{152, 304, 400}));
  // A record larger than the block ends the block it joins.
  EXPECT_EQ(cuts({10, 500, 10, 10}, 100), (std::vector<uint32_t>{2, 4}));
  // 500 + 8 already exceeds 100, so the first record is alone in its block.
  EXPECT_EQ(cuts({500, 10}, 100), (std::vector<uint32_t>{1, 2}));
  // Empty records are documents too: 2 x 8 > 15 ends the first block.
  EXPECT_EQ(cuts({0, 0, 0}, 15), (std::vector<uint32_t>{2, 3}));
}

// The call comes once before the first document and once right after a block was ended. Neither
// may add a checkpoint, as a block of no documents would break the lookup.
TEST(StoreFormatTest, EndingAnEmptyBlockWritesNothing) {
  auto s = stest::MemStore::create(Compressor::Lz4, 16384, false);
  ASSERT_TRUE(s.writer.send_current_block_to_compressor());
  s.push("x");
  ASSERT_TRUE(s.writer.send_current_block_to_compressor());
  ASSERT_TRUE(s.writer.send_current_block_to_compressor());
  const auto reader = stest::open_store(s.close());
  EXPECT_EQ(stest::checkpoints_of(reader).size(), 1u);
}

// Stores built from records with a block cut after every `per_block`.
std::string write_blocks(const std::vector<std::string>& records, size_t per_block, Compressor c) {
  auto s = stest::MemStore::create(c, 1 << 20, false);
  for (size_t i = 0; i < records.size(); ++i) {
    s.push(records[i]);
    // A tail shorter than `per_block` stays open here and becomes the last block in close().
    if ((i + 1) % per_block == 0) {
      EXPECT_TRUE(s.writer.send_current_block_to_compressor());
    }
  }
  return s.close();
}

TEST(StoreFormatTest, StackingEqualsWritingTheBlocksOneByOne) {
  std::vector<std::string> records;
  // Record lengths vary with i, so a block copied to the wrong place or cut at the wrong record
  // changes the bytes.
  for (int i = 0; i < 200; ++i) records.push_back("record-" + std::to_string(i * i) + std::string(i % 13, '#'));
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    for (bool dedicated : {false, true}) {
      // 20 records of 3 blocks of 2 ... then a stacked store of 100 records
      // in blocks of 3, then the rest in blocks of 2.
      const std::vector<std::string> middle(records.begin() + 40, records.begin() + 142);
      // `middle` holds records 40 to 141, 102 in all, which is exactly 34 blocks of 3.
      const std::string source = write_blocks(middle, 3, c);
      auto s = stest::MemStore::create(c, 1 << 20, dedicated);
      for (int i = 0; i < 40; ++i) {
        s.push(records[i]);
        // Cutting after each odd i gives blocks of 2. The cut at i = 39 leaves no open block when
        // the other store is appended.
        if (i % 2 == 1) {
          ASSERT_TRUE(s.writer.send_current_block_to_compressor());
        }
      }
      ASSERT_TRUE(s.writer.append_store(stest::open_store(source, 1)));
      for (int i = 142; i < 200; ++i) {
        s.push(records[i]);
        if (i % 2 == 1) {
          ASSERT_TRUE(s.writer.send_current_block_to_compressor());
        }
      }
      const std::string stacked = s.close();

      // The reference is always written without the thread, so the comparison also shows that the
      // dedicated thread does not alter the bytes.
      auto one = stest::MemStore::create(c, 1 << 20, false);
      for (int i = 0; i < 200; ++i) {
        one.push(records[i]);
        // Repeats the cuts of the stacked store: after each odd i outside the middle, and inside
        // it after 42, 45 and so on up to 141.
        const bool cut = i < 40 || i >= 142 ? i % 2 == 1 : (i - 40) % 3 == 2 || i == 141;
        if (cut) {
          ASSERT_TRUE(one.writer.send_current_block_to_compressor());
        }
      }
      EXPECT_EQ(spaced_hex(stacked), spaced_hex(one.close()));
      const auto reader = stest::open_store(stacked);
      for (int d = 0; d < 200; ++d) ASSERT_EQ(reader.get_document_bytes(d)->as_string_view(), records[d]);
    }
  }
}

TEST(StoreFormatTest, StackingADamagedStoreFails) {
  // A source whose second block claims to start at byte 9 instead of 13.
  std::string body = stest::write_store({"hello", "world"}, Compressor::None, 0);
  // Layer 0: 82 80 80 81 8D 81 8D -> second span 9 bytes: blocks no longer
  // end at the data section's end.
  const size_t at = body.find("\x82\x80\x80\x81\x8D\x81\x8D");
  ASSERT_NE(at, std::string::npos);
  // 0x89 is still a one-byte VInt, so nothing else in the skip index moves. The blocks now end at
  // 13 + 9 = 22 while the data section has 26 bytes.
  body[at + 6] = static_cast<char>(0x89);
  auto log = std::make_shared<qtest::WriterLog>();
  BlockCompressorImpl impl(std::make_unique<qtest::TestWriter>(log), Compressor::None);
  auto r = impl.stack(stest::open_store(body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  // The check has to come before any copying, as bytes already passed to the sink could not be
  // taken back.
  EXPECT_EQ(log->bytes, "");  // nothing half-written
}

TEST(StoreFormatTest, DocumentNumbersPast32BitsAreRefused) {
  // One block claiming 0xFFFFFFF0 documents: stacking it twice overflows.
  std::string body = stest::write_store({"a"}, Compressor::None, 0);
  // Finds the single checkpoint: 1 document from document 0 and byte 0, in 9 bytes ("a", one
  // offset and the count).
  const size_t at = body.find("\x81\x80\x80\x81\x89");
  ASSERT_NE(at, std::string::npos);
  const std::string huge = vint(0xFFFFFFF0);
  // The layer length must follow the new count: 3 head bytes, 5 for the large VInt and 1 for the
  // byte span make 9.
  std::string skip = "\x81" + vint(4 + huge.size()) + "\x81\x80\x80" + huge + "\x89";
  // The data keeps its 9 bytes, so the old footer with its skip index offset still fits.
  body = body.substr(0, 9) + skip + body.substr(body.size() - 28);
  const auto source = stest::open_store(body);
  auto log = std::make_shared<qtest::WriterLog>();
  BlockCompressorImpl impl(std::make_unique<qtest::TestWriter>(log), Compressor::None);
  // The first stacking ends at document 0xFFFFFFF0, which fits in 32 bits. The second would end at
  // 0x1FFFFFFE0, which does not.
  ASSERT_TRUE(impl.stack(source));
  auto r = impl.stack(source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  // Just the first copy's block reached the sink; the refused one added nothing.
  EXPECT_EQ(log->bytes.size(), 9u);
}

}  // namespace
}  // namespace zelkor::quarlen::store
