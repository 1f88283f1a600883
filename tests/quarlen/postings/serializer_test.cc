/*
 * Exercises the postings serializer by writing small indexes and checking the bytes and term
 * dictionary that come out. The round-trip tests share one path: Files supplies the output buffers
 * and an InvertedIndexSerializer, new_field opens a field, and each term goes through new_term,
 * write_doc per document and close_term. The field serializer and then the index serializer are
 * closed before the term, postings and positions streams are read back by field. The ptest
 * decoders or literal byte arrays then confirm the layout, including the skip entries of full
 * 128-document blocks. Further tests check that the score bound in a skip entry holds, and that
 * misuse and write failures are reported.
 */
#include "quarlen/postings/serializer.h"

#include <gtest/gtest.h>

#include <random>

#include "quarlen/fieldnorm/bm25.h"
#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/fst/fst.h"
#include "quarlen/postings/skip.h"
#include "quarlen/postings/postings_test_util.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::postings {
namespace {

using ptest::Files;
using ptest::text;

// 0: positions, 1: frequencies, 2: u64 (Basic), 3: text Basic.
Schema test_schema() {
  // The u64 field is indexed without choosing a record option, which lets IndexRecordOptions check
  // that numeric fields map to Basic.
  NumericOptions n;
  n.indexed = true;
  return ptest::test_schema({{"num", FieldType::u64(n)}, text("ids", IndexRecordOption::Basic)});
}

// One document's entry as passed to write_doc. The positions are deltas, so they need not ascend
// and are expected back unchanged.
struct Posting {
  DocId doc;
  uint32_t tf;
  std::vector<uint32_t> positions;
};

// Builds n postings with strictly increasing documents, since each gap is 1 to 40. About a quarter
// of the frequencies come from 1 to 20 and the rest are 1 or 2, which varies the packed widths.
// With with_300, the sixth posting gets frequency 300, too large for the one-byte maximum in a
// skip entry; this needs n of at least 6.
std::vector<Posting> random_postings(size_t n, std::mt19937& rng, bool with_300 = false) {
  std::vector<Posting> out;
  DocId doc = rng() % 3;
  for (size_t i = 0; i < n; ++i) {
    Posting p{doc, static_cast<uint32_t>(1 + rng() % (rng() % 4 == 0 ? 20 : 2)), {}};
    if (with_300 && i == 5) p.tf = 300;
    for (uint32_t k = 0; k < p.tf; ++k) p.positions.push_back(rng() % 1000);
    out.push_back(std::move(p));
    doc += 1 + rng() % 40;
  }
  return out;
}

TEST(SerializerTest, IndexRecordOptions) {
  const Schema s = test_schema();
  EXPECT_EQ(index_record_option(s.get_field_entry(Field(0))), IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(index_record_option(s.get_field_entry(Field(1))), IndexRecordOption::WithFreqs);
  EXPECT_EQ(index_record_option(s.get_field_entry(Field(2))), IndexRecordOption::Basic);
  EXPECT_EQ(index_record_option(s.get_field_entry(Field(3))), IndexRecordOption::Basic);
}

TEST(SerializerTest, SkipEntryBytes) {
  const SkipEntry e{300, 5, 2, 200, 17, 4};
  // The same entry under three settings. Document 300 is 0x12C, stored as 2C 01 00 00, and width 5
  // appears as 0x45, with bit 0x40 set. The frequency width, the 32-bit sum 200 and the pair 17, 4
  // follow only with frequencies. The last row shows that positions without frequencies add
  // nothing.
  const struct {
    bool freqs, positions;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {true, true, {0x2C, 0x01, 0x00, 0x00, 0x45, 0x02, 0xC8, 0x00, 0x00, 0x00, 0x11, 0x04}},
      {true, false, {0x2C, 0x01, 0x00, 0x00, 0x45, 0x02, 0x11, 0x04}},
      {false, true, {0x2C, 0x01, 0x00, 0x00, 0x45}},
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> out;
    write_skip_entry(e, r.freqs, r.positions, out);
    EXPECT_EQ(out, r.bytes);
  }
}

// Terms of 1, 127, 128, 129 and 300 documents in each kind of field: the
// streams decode to what was written, with skip entries exactly for full
// blocks, and the term dictionary maps each term to its ranges.
TEST(SerializerTest, TermsOfEverySizeRoundTrip) {
  const Schema schema = test_schema();
  const std::vector<size_t> sizes = {1, 127, 128, 129, 300};
  std::mt19937 rng(1);
  // Fields 0, 1 and 2 cover the three record options: positions, frequencies and Basic.
  for (uint32_t f : {0u, 1u, 2u}) {
    const Field field(f);
    const IndexRecordOption mode = index_record_option(schema.get_field_entry(field));
    Files files;
    auto inv = files.serializer(schema);
    std::vector<std::vector<Posting>> terms;
    {
      auto fs = *inv.new_field(field, 12345, std::nullopt);
      for (size_t t = 0; t < sizes.size(); ++t) {
        terms.push_back(random_postings(sizes[t], rng, t == 4));
        // The suffix a to e keeps the terms in ascending order, which new_term requires. The flag
        // asks for frequencies on each field, yet for the Basic field none are expected back.
        ASSERT_TRUE(fs.new_term(std::string("term") + char('a' + t), static_cast<uint32_t>(sizes[t]), true));
        for (const auto& p : terms.back()) fs.write_doc(p.doc, p.tf, p.positions);
        ASSERT_TRUE(fs.close_term());
      }
      ASSERT_TRUE(std::move(fs).close());
    }
    ASSERT_TRUE(std::move(inv).close());

    const auto idx = *Files::stream(files.idx->bytes, field);
    const auto pos = *Files::stream(files.pos->bytes, field);
    const auto term_stream = *Files::stream(files.terms->bytes, field);
    // The postings stream opens with an 8-byte little-endian token count; 12345 fits in its first
    // two bytes.
    EXPECT_EQ(idx[0] | idx[1] << 8, 12345);
    const auto infos = ptest::term_infos(term_stream);
    ASSERT_EQ(infos.size(), sizes.size());
    uint64_t expected_start = 0;
    for (size_t t = 0; t < sizes.size(); ++t) {
      SCOPED_TRACE(::testing::Message() << "field " << f << ", " << sizes[t] << " documents");
      const TermInfo& info = infos[t];
      EXPECT_EQ(info.doc_freq, sizes[t]);
      // Ranges count from the end of that 8-byte header, so the first term starts at 0 and each
      // later one starts where its predecessor ended.
      EXPECT_EQ(info.postings_range.start, expected_start);
      expected_start = info.postings_range.end;
      const auto decoded = ptest::decode_postings(idx, info, has_freq(mode), has_positions(mode));
      // Integer division gives 0, 1, 1 and 2 entries for 127, 128, 129 and 300 documents; the
      // remainder is a tail without an entry.
      EXPECT_EQ(decoded.skip_entries.size(), sizes[t] / 128);
      std::vector<DocId> docs;
      std::vector<uint32_t> tfs;
      std::vector<uint32_t> positions;
      for (const auto& p : terms[t]) {
        docs.push_back(p.doc);
        tfs.push_back(p.tf);
        positions.insert(positions.end(), p.positions.begin(), p.positions.end());
      }
      EXPECT_EQ(decoded.docs, docs);
      if (has_freq(mode)) {
        EXPECT_EQ(decoded.tfs, tfs);
        for (size_t k = 0; k < decoded.skip_entries.size(); ++k) {
          const auto& e = decoded.skip_entries[k];
          uint32_t sum = 0, max_tf = 0;
          for (size_t i = 128 * k; i < 128 * k + 128; ++i) {
            sum += tfs[i];
            max_tf = std::max(max_tf, tfs[i]);
          }
          if (has_positions(mode)) {
            // Bytes 0 to 3 hold the last document and 4 and 5 the two widths, so the frequency sum
            // sits at 6 to 9. It tells a reader how many positions the block covers. The top byte
            // is widened first because shifting it as an int could overflow.
            EXPECT_EQ(e[6] | e[7] << 8 | e[8] << 16 | uint32_t{e[9]} << 24, sum);
          }
          // No fieldnorm reader: id 0; the largest frequency, 300 as 255.
          EXPECT_EQ(e[e.size() - 2], 0);
          EXPECT_EQ(e[e.size() - 1], std::min<uint32_t>(max_tf, 255));
        }
      } else {
        EXPECT_TRUE(decoded.tfs.empty());
      }
      if (has_positions(mode)) {
        EXPECT_EQ(ptest::decode_positions(pos, info, positions.size()), positions);
      } else {
        // A field without positions keeps the zero range, although write_doc was handed positions
        // for it.
        EXPECT_EQ(info.positions_range, (TermInfo::Range{0, 0}));
      }
    }
    if (!has_positions(mode)) {
      EXPECT_TRUE(pos.empty());
    }
  }
}

TEST(SerializerTest, ExactBytesOfSmallTerms) {
  const Schema schema = test_schema();
  Files files;
  auto inv = files.serializer(schema);
  {
    auto fs = *inv.new_field(Field(1), 7, std::nullopt);
    // Tail only: deltas from 0 (not strict), then frequencies.
    ASSERT_TRUE(fs.new_term("a", 2, true));
    fs.write_doc(3, 2, {});
    fs.write_doc(10, 1, {});
    ASSERT_TRUE(fs.close_term());
    // Without frequencies inside a field that has them.
    ASSERT_TRUE(fs.new_term("b", 0, false));
    fs.write_doc(4, 9, {});
    ASSERT_TRUE(fs.close_term());
    ASSERT_TRUE(std::move(fs).close());
  }
  ASSERT_TRUE(std::move(inv).close());
  const auto idx = *Files::stream(files.idx->bytes, Field(1));
  // After the 8-byte count 7, each value is one byte with 0x80 marking its end. Term a holds
  // deltas 3 and 10 - 3 = 7, then frequencies 2 and 1. Term b holds only document 4; its frequency
  // 9 is dropped.
  EXPECT_EQ(idx, (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 0x83, 0x87, 0x82, 0x81, 0x84}));
  const auto infos = ptest::term_infos(*Files::stream(files.terms->bytes, Field(1)));
  EXPECT_EQ(infos[0], (TermInfo{2, {0, 4}, {0, 0}}));
  // The document frequency is 1 although new_term was given 0: it follows the write_doc calls, not
  // that argument.
  EXPECT_EQ(infos[1], (TermInfo{1, {4, 5}, {0, 0}}));
  // Every opened field has a (possibly empty) positions stream.
  EXPECT_EQ(Files::stream(files.pos->bytes, Field(1))->size(), 0u);
  EXPECT_FALSE(Files::stream(files.pos->bytes, Field(0)));
}

// 128 consecutive documents from 0 with frequency 1: both blocks of width
// 0, so the term is its skip section alone; the 129th document's tail
// delta counts from the block's last document.
TEST(SerializerTest, ConsecutiveDocumentsPackToNothing) {
  const Schema schema = test_schema();
  Files files;
  auto inv = files.serializer(schema);
  {
    auto fs = *inv.new_field(Field(1), 0, std::nullopt);
    ASSERT_TRUE(fs.new_term("a", 129, true));
    for (DocId d = 0; d < 128; ++d) fs.write_doc(d, 1, {});
    fs.write_doc(200, 1, {});
    ASSERT_TRUE(fs.close_term());
    ASSERT_TRUE(fs.new_term("b", 0, false));
    for (DocId d = 0; d < 128; ++d) fs.write_doc(d * 2, 3, {});
    ASSERT_TRUE(fs.close_term());
    ASSERT_TRUE(std::move(fs).close());
  }
  ASSERT_TRUE(std::move(inv).close());
  const auto idx = *Files::stream(files.idx->bytes, Field(1));
  // 0x88 announces 8 skip bytes: last document 127 in four bytes, 0x40 for document width 0,
  // frequency width 0, no position sum, then the pair 0 and 1. Blocks store gaps and frequencies
  // less one, which is why both pack to nothing. The tail stores the plain gap 200 - 127 = 73,
  // then frequency 1.
  const std::vector<uint8_t> term_a = {0x88, 127, 0, 0, 0, 0x40, 0, 0, 1, 200 - 127 + 0x80, 0x81};
  ASSERT_GE(idx.size(), 8 + term_a.size());
  EXPECT_EQ(std::vector<uint8_t>(idx.begin() + 8, idx.begin() + 8 + term_a.size()), term_a);
  // Term b: 5-byte entry, doc width 1 (deltas 0 then 1s), 16 bytes, no
  // frequency block, empty tail.
  const std::vector<uint8_t> b(idx.begin() + 8 + term_a.size(), idx.end());
  // One length byte, the 5-byte entry, and 128 one-bit deltas in 16 bytes. The last document is
  // 127 * 2 = 254.
  ASSERT_EQ(b.size(), 1 + 5 + 16u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 6), (std::vector<uint8_t>{0x85, 254, 0, 0, 0, 0x41}));
}

TEST(SerializerTest, ThreeHundredPositionsMakeTwoBlocksAndATail) {
  const Schema schema = test_schema();
  Files files;
  auto inv = files.serializer(schema);
  std::vector<uint32_t> all;
  {
    auto fs = *inv.new_field(Field(0), 0, std::nullopt);
    ASSERT_TRUE(fs.new_term("a", 3, true));
    for (DocId d = 0; d < 3; ++d) {
      std::vector<uint32_t> deltas;
      // Values run from d to d + 6. Blocks ignore document borders: the first 128 values end
      // inside document 1 with maximum 7, needing 3 bits, and the next 128 reach 8 in document 2,
      // needing 4. The remaining 300 - 256 = 44 form the tail.
      for (uint32_t k = 0; k < 100; ++k) deltas.push_back(k % 7 + d);
      all.insert(all.end(), deltas.begin(), deltas.end());
      fs.write_doc(d, 100, deltas);
    }
    ASSERT_TRUE(fs.close_term());
    ASSERT_TRUE(std::move(fs).close());
  }
  ASSERT_TRUE(std::move(inv).close());
  const auto pos = *Files::stream(files.pos->bytes, Field(0));
  // VInt 2, widths 3 and 4, 48 + 64 packed bytes, 44 one-byte VInts.
  ASSERT_EQ(pos.size(), 1 + 2 + 48 + 64 + 44u);
  EXPECT_EQ(pos[0], 0x82);
  EXPECT_EQ(pos[1], 3);
  EXPECT_EQ(pos[2], 4);
  const auto infos = ptest::term_infos(*Files::stream(files.terms->bytes, Field(0)));
  EXPECT_EQ(infos[0].positions_range, (TermInfo::Range{0, pos.size()}));
  EXPECT_EQ(ptest::decode_positions(pos, infos[0], 300), all);
}

// The block-max pair takes the block's smallest fieldnorm id and largest
// frequency, and its score bounds every document of the block under any
// average length and idf (frequency 255 standing for any larger one).
TEST(SerializerTest, BlockMaxPairBoundsEveryDocumentOfItsBlock) {
  const Schema schema = test_schema();
  std::mt19937 rng(zelkor::testing::fuzz_seed(99));
  const uint64_t rounds = zelkor::testing::fuzz_iters(40);
  for (uint64_t round = 0; round < rounds; ++round) {
    const DocId max_doc = 1000;
    std::vector<uint8_t> ids(max_doc);
    for (auto& id : ids) id = static_cast<uint8_t>(rng() % 2 ? rng() % 60 : rng() % 256);
    const fieldnorm::FieldNormReader reader{SharedBytes(ids)};
    std::vector<Posting> postings;
    // Gaps are at most 3, so the 256th document is at most 4 + 255 * 3 = 769, within the 1000
    // fieldnorm ids.
    for (DocId d = rng() % 5; d < max_doc && postings.size() < 256; d += 1 + rng() % 3) {
      // About one in ten frequencies lies between 200 and 399, so blocks meet both sides of the
      // 255 limit.
      const uint32_t tf = rng() % 10 == 0 ? 200 + rng() % 200 : 1 + rng() % 8;
      postings.push_back({d, tf, {}});
    }
    // Keeps whole blocks only, since a tail has no skip entry and so no pair to check.
    postings.resize(256 > postings.size() ? postings.size() - postings.size() % 128 : 256);
    Files files;
    auto inv = files.serializer(schema);
    {
      auto fs = *inv.new_field(Field(1), 5000, reader);
      ASSERT_TRUE(fs.new_term("t", 256, true));
      for (const auto& p : postings) fs.write_doc(p.doc, p.tf, {});
      ASSERT_TRUE(fs.close_term());
      ASSERT_TRUE(std::move(fs).close());
    }
    ASSERT_TRUE(std::move(inv).close());
    const auto idx = *Files::stream(files.idx->bytes, Field(1));
    const auto info = ptest::term_infos(*Files::stream(files.terms->bytes, Field(1)))[0];
    const auto decoded = ptest::decode_postings(idx, info, true, false);
    ASSERT_EQ(decoded.skip_entries.size(), postings.size() / 128);
    for (size_t k = 0; k < decoded.skip_entries.size(); ++k) {
      // Without positions the entry has no four-byte sum, so the pair directly follows the two
      // widths, at offsets 6 and 7.
      const uint8_t pair_id = decoded.skip_entries[k][6];
      const uint8_t pair_tf = decoded.skip_entries[k][7];
      uint8_t min_id = 255;
      uint32_t max_tf = 0;
      for (size_t i = 128 * k; i < 128 * k + 128; ++i) {
        min_id = std::min(min_id, ids[postings[i].doc]);
        max_tf = std::max(max_tf, postings[i].tf);
      }
      EXPECT_EQ(pair_id, min_id);
      EXPECT_EQ(pair_tf, std::min<uint32_t>(max_tf, 255));
      for (int probe = 0; probe < 10; ++probe) {
        // Averages range from 0.25 to just under 2^22, far from the one implied by the 5000 tokens
        // given at write time.
        const float avg = std::ldexp(1.0f + static_cast<float>(rng() % 1000) / 1000.0f, static_cast<int>(rng() % 24) - 2);
        const uint64_t docs = 1 + rng() % 100000;
        // The document frequency is drawn from 1 to docs, so it never exceeds the collection size.
        auto w = *fieldnorm::Bm25Weight::for_one_term_without_explain(rng() % docs + 1, docs, avg);
        // A stored 255 may stand for a frequency such as 399, whose score could exceed the score
        // at 255. Only the weight's maximum is then a valid bound.
        const float bound = pair_tf == 255 ? w.max_score() : w.score(pair_id, pair_tf);
        for (size_t i = 128 * k; i < 128 * k + 128; ++i) {
          ASSERT_GE(bound, w.score(ids[postings[i].doc], postings[i].tf)) << "avg " << avg << " doc " << i;
        }
      }
    }
  }
}

// The case the writer's own average would get wrong: doc A (tf 1, length 1)
// and doc B (tf 5, length 100) in one block.
TEST(SerializerTest, BlockMaxPairHoldsForAnotherAverage) {
  const Schema schema = test_schema();
  std::vector<uint8_t> ids(128, fieldnorm::fieldnorm_to_id(50));
  ids[0] = fieldnorm::fieldnorm_to_id(1);
  ids[1] = fieldnorm::fieldnorm_to_id(100);
  Files files;
  auto inv = files.serializer(schema);
  {
    // 1280 tokens over 128 documents give an average of 10, while the weight below uses 1000.
    auto fs = *inv.new_field(Field(1), 1280, fieldnorm::FieldNormReader(SharedBytes(ids)));
    ASSERT_TRUE(fs.new_term("t", 128, true));
    for (DocId d = 0; d < 128; ++d) fs.write_doc(d, d == 1 ? 5 : 1, {});
    ASSERT_TRUE(fs.close_term());
    ASSERT_TRUE(std::move(fs).close());
  }
  ASSERT_TRUE(std::move(inv).close());
  const auto idx = *Files::stream(files.idx->bytes, Field(1));
  const auto info = ptest::term_infos(*Files::stream(files.terms->bytes, Field(1)))[0];
  const auto e = ptest::decode_postings(idx, info, true, false).skip_entries.at(0);
  // The pair matches no single document: the id comes from document 0 and the frequency from
  // document 1. Taking each extreme separately makes the bound independent of the average.
  EXPECT_EQ(e[6], fieldnorm::fieldnorm_to_id(1));
  EXPECT_EQ(e[7], 5);
  auto w = *fieldnorm::Bm25Weight::for_one_term(1, 10, 1000.0f);
  EXPECT_GE(w.score(e[6], e[7]), w.score(ids[1], 5));
}

TEST(SerializerDeathTest, NewTermWhileATermIsOpenStops) {
  const Schema schema = test_schema();
  // The whole setup sits inside the statement, so it runs in the child process that is expected to
  // die. The unclosed term is treated as a programming error that ends the process, not as a
  // returned error.
  EXPECT_DEATH(
      {
        Files files;
        auto inv = files.serializer(schema);
        auto fs = *inv.new_field(Field(1), 0, std::nullopt);
        (void)fs.new_term("a", 1, true);
        (void)fs.new_term("b", 1, true);
      },
      "Called new_term, while the previous term was not closed.");
}

TEST(SerializerTest, TermsOutOfOrderAndBadFieldsAreRefused) {
  const Schema schema = test_schema();
  Files files;
  auto inv = files.serializer(schema);
  EXPECT_TRUE(inv.new_field(Field(9), 0, std::nullopt).error().is<QuarlenError::InvalidArgument>());
  {
    auto fs = *inv.new_field(Field(1), 0, std::nullopt);
    ASSERT_TRUE(fs.new_term("m", 1, true));
    fs.write_doc(1, 1, {});
    ASSERT_TRUE(fs.close_term());
    // Terms must strictly increase, so both the repeated "m" and the smaller "a" fail. A refused
    // new_term leaves no term open; otherwise the second pass would stop the process instead of
    // returning an error.
    for (const char* t : {"m", "a"}) {
      auto r = fs.new_term(t, 1, true);
      ASSERT_FALSE(r) << t;
      EXPECT_TRUE(r.error().is<IoError>()) << t;
    }
  }
  // Field 1 was already opened above, and a field can be opened only once per index serializer.
  EXPECT_TRUE(inv.new_field(Field(1), 0, std::nullopt).error().is<QuarlenError::InvalidArgument>());
}

TEST(SerializerTest, WriteErrorsAreReturned) {
  const Schema schema = test_schema();
  auto terms = std::make_shared<qtest::WriterLog>();
  auto idx = std::make_shared<qtest::WriterLog>();
  auto pos = std::make_shared<qtest::WriterLog>();
  auto failing = std::make_unique<qtest::TestWriter>(idx);
  // Must be set before the writer is moved into its CompositeWrite below. Only the postings output
  // fails, and the error already surfaces from new_field, before any term is written.
  failing->fail_writes = true;
  InvertedIndexSerializer inv(CompositeWrite(std::make_unique<qtest::TestWriter>(terms)),
                              CompositeWrite(std::move(failing)),
                              CompositeWrite(std::make_unique<qtest::TestWriter>(pos)), schema);
  auto fs = inv.new_field(Field(1), 0, std::nullopt);
  ASSERT_FALSE(fs);
  EXPECT_TRUE(fs.error().is<IoError>());
}

}  // namespace
}  // namespace zelkor::quarlen::postings
