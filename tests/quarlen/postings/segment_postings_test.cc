/*
 * Checks reading a term's postings and positions, both as the serializer writes them and as
 * hand-made or damaged bytes. Random model postings go through Written, which serializes one
 * field, opens its dictionary and hands out cursors; the tests then move the cursors and compare
 * them with the model. Documents come in packed blocks of 128 with skip entries, followed by a
 * tail of single codes, so sizes and targets gather around multiples of 128. The corruption tests
 * build bytes directly and expect an error, either on opening or when a later block is reached.
 */
#include "quarlen/postings/segment_postings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>

#include "quarlen/common/vint.h"
#include "quarlen/postings/postings_test_util.h"
#include "quarlen/postings/skip.h"
#include "quarlen/termdict/termdict.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::postings {
namespace {

using ptest::Files;
using ptest::text;

// 0: positions, 1: frequencies, 2: Basic.
Schema schema_with_ids() { return ptest::test_schema({text("ids", IndexRecordOption::Basic)}); }

// Bounds every document id and sizes the norm and alive tables. The longest model has 1000
// postings with gaps of at most 150, so its ids stay just above 150000 at most.
constexpr DocId kMaxDoc = 200000;

// The number of deltas equals tf, and the first delta counts from position 0.
struct ModelPosting {
  DocId doc;
  uint32_t tf;
  std::vector<uint32_t> deltas;
};

// Written adds terms in list order, so the tests list their keys in ascending order.
struct ModelTerm {
  std::string key;
  bool with_freqs = true;
  std::vector<ModelPosting> postings;
};

std::vector<ModelPosting> random_model_postings(size_t n, std::mt19937& rng) {
  std::vector<ModelPosting> out;
  DocId doc = rng() % 3;
  // One gap range is picked for the whole list: steps of 1 or 2 give narrow blocks, steps of 1 to
  // 150 give wide ones.
  const DocId gap = rng() % 2 ? 2 : 150;
  for (size_t i = 0; i < n; ++i) {
    // About one posting in eight may have a frequency up to 300; the others have 1 to 3. This
    // varies the packed frequency widths and lets the positions of one document span several
    // blocks.
    ModelPosting p{doc, static_cast<uint32_t>(1 + rng() % (rng() % 8 == 0 ? 300 : 3)), {}};
    for (uint32_t k = 0; k < p.tf; ++k) p.deltas.push_back(rng() % 50);
    out.push_back(std::move(p));
    doc += 1 + rng() % gap;
  }
  return out;
}

// One field written by the serializer, read back through the dictionary.
struct Written {
  IndexRecordOption option;
  std::vector<uint8_t> idx, pos;
  termdict::TermDictionary dict = termdict::TermDictionary::empty();

  Written(Field field, const std::vector<ModelTerm>& terms) {
    const Schema schema = schema_with_ids();
    option = index_record_option(schema.get_field_entry(field));
    Files files;
    auto inv = files.serializer(schema);
    {
      // The field serializer lives in its own scope so that it is closed and gone before the whole
      // index is closed.
      auto fs = *inv.new_field(field, 0, std::nullopt);
      for (const auto& t : terms) {
        EXPECT_TRUE(fs.new_term(t.key, static_cast<uint32_t>(t.postings.size()), t.with_freqs));
        // Frequencies and deltas are passed even for a term opened without frequencies, where
        // readers must later see a frequency of 1.
        for (const auto& p : t.postings) fs.write_doc(p.doc, p.tf, p.deltas);
        EXPECT_TRUE(fs.close_term());
      }
      EXPECT_TRUE(std::move(fs).close());
    }
    EXPECT_TRUE(std::move(inv).close());
    idx = *Files::stream(files.idx->bytes, field);
    // Fields without positions may have no stream in this file, which becomes an empty vector.
    pos = Files::stream(files.pos->bytes, field).value_or(std::vector<uint8_t>{});
    auto d = termdict::TermDictionary::open(FileSlice(*Files::stream(files.terms->bytes, field)));
    EXPECT_TRUE(d);
    dict = std::move(*d);
  }

  // The key must be one that was written: both the result and the optional inside it are
  // dereferenced unchecked.
  TermInfo info(const std::string& key) const { return **dict.get(key); }

  SharedBytes postings_bytes(const TermInfo& i) const {
    // The range counts from after the stream's 8-byte header, hence the 8 on both ends.
    return SharedBytes(std::vector<uint8_t>(idx.begin() + 8 + static_cast<ptrdiff_t>(i.postings_range.start),
                                            idx.begin() + 8 + static_cast<ptrdiff_t>(i.postings_range.end)));
  }

  SegmentPostings open(const std::string& key, IndexRecordOption requested) const {
    const TermInfo i = info(key);
    auto block = BlockSegmentPostings::open(i.doc_freq, postings_bytes(i), option, requested, kMaxDoc);
    EXPECT_TRUE(block) << block.error().to_string();
    std::optional<PositionReader> positions;
    // Positions are opened only when the field stores them and the caller asks for them. Otherwise
    // the cursor gets none, and appending positions succeeds with nothing added.
    if (has_positions(requested) && has_positions(option)) {
      auto r = PositionReader::open(SharedBytes(std::vector<uint8_t>(
          pos.begin() + static_cast<ptrdiff_t>(i.positions_range.start),
          pos.begin() + static_cast<ptrdiff_t>(i.positions_range.end))));
      EXPECT_TRUE(r);
      positions = std::move(*r);
    }
    return SegmentPostings(std::move(*block), std::move(positions));
  }
};

std::vector<uint32_t> positions_of(const ModelPosting& p, uint32_t offset) {
  std::vector<uint32_t> out;
  // The offset is added once, at the start: deltas {2, 5} with offset 7 give positions 9 and 14.
  uint32_t at = offset;
  for (uint32_t d : p.deltas) out.push_back(at += d);
  return out;
}

TEST(SegmentPostingsTest, RoundTripAgainstModel) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(11));
  // The sizes lie on both sides of one and two full blocks. 128 and 256 leave no tail, and 1 and
  // 127 have no packed block.
  const std::vector<size_t> sizes = {1, 2, 127, 128, 129, 255, 256, 300, 1000};
  for (uint32_t f : {0u, 1u, 2u}) {
    std::vector<ModelTerm> terms;
    // Zero padding makes the byte order of the keys follow the sizes, and the "u" terms come after
    // all the "t" terms.
    for (size_t s : sizes) terms.push_back({fmt::format("t{:05}", s), true, random_model_postings(s, rng)});
    if (f != 0) {
      for (size_t s : {5, 128, 300}) terms.push_back({fmt::format("u{:05}", s), false, random_model_postings(s, rng)});
    }
    const Written w(Field(f), terms);
    for (const auto& t : terms) {
      for (IndexRecordOption req :
           {IndexRecordOption::Basic, IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqsAndPositions}) {
        SCOPED_TRACE(::testing::Message() << "field " << f << " term " << t.key << " requested " << int(req));
        // The options are ordered from least to most data, so the minimum is what the field can
        // really deliver.
        const IndexRecordOption eff = std::min(req, w.option);
        auto sp = w.open(t.key, eff);
        EXPECT_EQ(sp.doc_freq(), t.postings.size());
        const bool freqs = has_freq(eff) && t.with_freqs;
        for (size_t i = 0; i < t.postings.size(); ++i) {
          ASSERT_EQ(sp.doc(), t.postings[i].doc) << i;
          EXPECT_EQ(sp.term_freq(), freqs ? t.postings[i].tf : 1u) << i;
          std::vector<uint32_t> got;
          ASSERT_TRUE(sp.append_positions_with_offset(7, got));
          if (has_positions(eff)) {
            EXPECT_EQ(got, positions_of(t.postings[i], 7)) << i;
          } else {
            EXPECT_TRUE(got.empty());
          }
          ASSERT_TRUE(sp.advance());
        }
        EXPECT_EQ(sp.doc(), TERMINATED);
        // Advancing at the end is not an error; the cursor stays at TERMINATED.
        EXPECT_EQ(*sp.advance(), TERMINATED);
      }
    }
  }
}

TEST(SegmentPostingsTest, SeekTable) {
  std::mt19937 rng(12);
  std::vector<ModelPosting> p300 = random_model_postings(300, rng), p128 = random_model_postings(128, rng);
  const Written w(Field(1), {{"a", true, p300}, {"b", true, p128}});
  struct Case {
    const char* term;
    std::vector<DocId> targets;
  };
  // These are the last documents of the two packed blocks, the ids their skip entries hold.
  // Targets at, just below and just above them test which block a seek picks.
  const DocId last0 = p300[127].doc, last1 = p300[255].doc;
  const std::vector<Case> cases = {
      {"a", {0, last0 - 1, last0, last0 + 1, last1, last1 + 1, p300.back().doc, p300.back().doc + 1}},
      {"a", {last1 + 1}},                      // skips two blocks at once
      {"b", {p128.back().doc, p128.back().doc + 1, kMaxDoc}},  // then the empty tail
      {"b", {kMaxDoc}},
  };
  for (const auto& c : cases) {
    const std::vector<ModelPosting>& model = std::string(c.term) == "a" ? p300 : p128;
    auto sp = w.open(c.term, IndexRecordOption::WithFreqs);
    // One cursor serves the whole row, so the targets have to increase; each seek starts where the
    // last one stopped.
    for (DocId t : c.targets) {
      auto it = std::find_if(model.begin(), model.end(), [&](const ModelPosting& p) { return p.doc >= t; });
      const DocId want = it == model.end() ? TERMINATED : it->doc;
      auto got = sp.seek(t);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << c.term << " target " << t;
      if (it != model.end()) {
        // Checking the frequency as well shows that the seek landed on the right slot of the right
        // block, not just on a matching id.
        EXPECT_EQ(sp.term_freq(), it->tf);
      }
    }
  }
}

// Seeks that stay in the decoded block start from the current document;
// each row is a sequence of moves from the term's first document, each
// move a number of documents ahead (or, with `to_doc`, a document id).
TEST(SegmentPostingsTest, SeekForwardTable) {
  std::mt19937 rng(13);
  const std::vector<ModelPosting> dense = random_model_postings(700, rng);
  // Entries of a term without frequencies are 5 bytes and its blocks carry none.
  const Written w(Field(1), {{"f", true, dense}, {"n", false, dense}});
  struct Move {
    int64_t ahead;        // documents past the current one; the target is that document's id...
    int64_t shift = 0;    // ...plus this (-1: just below it, +1: just above it)
  };
  struct Case {
    const char* name;
    size_t start;  // index of the document to stand on first
    std::vector<Move> moves;
  };
  // Indexes 0 to 127 are the first block and 640 to 699 the tail. Starting at 10 and moving 117
  // ahead thus lands on 127, the block's last document, and one more step enters the next block.
  const std::vector<Case> cases = {
      {"next document", 3, {{1}, {1}, {1}}},
      {"short steps inside the block", 3, {{2}, {4}, {5, -1}, {3, 1}}},
      {"gallop inside the block", 1, {{40}, {60, -1}, {9, 1}}},
      {"to the block's last document", 10, {{117}, {1}}},
      {"from the block's last document", 127, {{1}, {5}}},
      {"just past the last document", 100, {{27, 1}}},
      {"into the next block", 120, {{20}, {100}}},
      {"far beyond", 2, {{500}, {150, -1}, {10}}},
      {"to the tail", 250, {{400}, {2, 1}}},
      {"past the end", 600, {{99}, {0, 1}}},
      {"target at or below the current document", 50, {{0}, {0, -1}, {1}}},
  };
  for (const char* term : {"f", "n"}) {
    const bool freqs = std::string(term) == "f";
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << term << ": " << c.name);
      auto sp = w.open(term, IndexRecordOption::WithFreqs);
      ASSERT_EQ(*sp.seek(dense[c.start].doc), dense[c.start].doc);
      size_t at = c.start;
      for (const Move& m : c.moves) {
        // Moves past the end are held at the last document, so only a shift of +1 there can reach
        // TERMINATED.
        const size_t to = std::min(at + static_cast<size_t>(m.ahead), dense.size() - 1);
        const DocId target = static_cast<DocId>(std::max<int64_t>(0, int64_t{dense[to].doc} + m.shift));
        // A move of {0, -1} gives a target below the current document and is left out, while {0}
        // seeks the current document and must stay on it.
        if (target < sp.doc()) continue;  // seeks never go back
        auto it = std::find_if(dense.begin(), dense.end(), [&](const ModelPosting& p) { return p.doc >= target; });
        auto got = sp.seek(target);
        ASSERT_TRUE(got) << got.error().to_string();
        if (it == dense.end()) {
          EXPECT_EQ(*got, TERMINATED) << "target " << target;
          break;
        }
        EXPECT_EQ(*got, it->doc) << "target " << target;
        EXPECT_EQ(sp.term_freq(), freqs ? it->tf : 1u) << "target " << target;
        // The index comes from the document found, not from the one aimed at: a shift of +1 lands
        // on the document after `to`.
        at = static_cast<size_t>(it - dense.begin());
      }
    }
  }
}

// Random runs of advances, near and far seeks against the first document
// >= target of the model, on terms with and without frequencies.
TEST(SegmentPostingsTest, SeekAgreesWithModelOnRandomMoves) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(14));
  for (int round = 0; round < 40; ++round) {
    const std::vector<ModelPosting> model = random_model_postings(1 + rng() % 900, rng);
    const bool freqs = rng() % 2;
    const Written w(Field(1), {{"t", freqs, model}});
    auto sp = w.open("t", IndexRecordOption::WithFreqs);
    size_t at = 0;
    while (sp.doc() != TERMINATED) {
      const uint32_t kind = rng() % 4;
      if (kind == 0) {
        ASSERT_TRUE(sp.advance());
        ++at;
      } else {
        // The three kinds reach up to 6 documents, up to about one block, and across several
        // blocks.
        const size_t reach = kind == 1 ? 1 + rng() % 6 : kind == 2 ? 1 + rng() % 130 : 1 + rng() % 600;
        const size_t to = std::min(at + reach, model.size());
        // The target is the chosen document's id or one below it, but not less than the current
        // document. When the reach passes the end, it is one above the last document and must give
        // TERMINATED.
        const DocId target =
            std::max(sp.doc(), to == model.size() ? model.back().doc + 1 : model[to].doc - static_cast<DocId>(rng() % 2));
        auto it = std::lower_bound(model.begin(), model.end(), target,
                                   [](const ModelPosting& p, DocId t) { return p.doc < t; });
        auto got = sp.seek(target);
        ASSERT_TRUE(got);
        at = static_cast<size_t>(it - model.begin());
      }
      ASSERT_EQ(sp.doc(), at < model.size() ? model[at].doc : TERMINATED) << "round " << round;
      if (at < model.size()) {
        ASSERT_EQ(sp.term_freq(), freqs ? model[at].tf : 1u);
      }
    }
  }
}

TEST(SegmentPostingsTest, BasicRequestedOnFrequencyFieldSkipsFrequencies) {
  std::mt19937 rng(13);
  const auto p = random_model_postings(400, rng);
  const Written w(Field(1), {{"a", true, p}});
  auto sp = w.open("a", IndexRecordOption::Basic);
  // The frequency blocks are still in the data, so the reader has to step over them to find the
  // next document block even though it reports a frequency of 1.
  EXPECT_EQ(sp.block_postings().freq_mode(), FreqMode::Skip);
  for (const auto& x : p) {
    ASSERT_EQ(sp.doc(), x.doc);
    EXPECT_EQ(sp.term_freq(), 1u);
    ASSERT_TRUE(sp.advance());
  }
  EXPECT_EQ(sp.doc(), TERMINATED);
}

// Bytes of one term of 128 documents with a hand-made skip entry.
std::vector<uint8_t> one_block(const BlockValues& values, uint8_t doc_bits, uint8_t flag, DocId last,
                               std::optional<uint8_t> tf_bits = std::nullopt) {
  std::vector<uint8_t> entry;
  SkipEntry e{last, doc_bits, tf_bits.value_or(0), 0, 0, 0};
  write_skip_entry(e, tf_bits.has_value(), false, entry);
  // Replaces the width byte so that the test alone decides the flag bits: 0 asks for plain deltas,
  // kStrictDeltaFlag for gaps less one.
  entry[4] = static_cast<uint8_t>(doc_bits | flag);
  std::vector<uint8_t> out;
  VInt{entry.size()}.serialize_into_vec(out);
  out.insert(out.end(), entry.begin(), entry.end());
  std::vector<uint8_t> block(packed_len(doc_bits));
  scalar_codec().pack(values.data(), doc_bits, block.data());
  out.insert(out.end(), block.begin(), block.end());
  // The frequency block is all zeros and at most 32 bits wide. For the invalid width 40 enough
  // bytes thus follow for any valid width, and the refusal comes from the width itself.
  if (tf_bits) out.resize(out.size() + packed_len(std::min<uint8_t>(*tf_bits, 32)));
  return out;
}

TEST(SegmentPostingsTest, PackedBlockWithoutStrictFlagUsesPlainDeltas) {
  BlockValues deltas;
  deltas.fill(3);
  deltas[0] = 5;  // documents 5, 8, 11, ...
  // The largest delta, 5, fits in 3 bits, and the last document is 5 + 127 * 3 = 386, which the
  // skip entry must match.
  const auto bytes = one_block(deltas, 3, 0, 5 + 127 * 3);
  auto b = BlockSegmentPostings::open(128, SharedBytes(bytes), IndexRecordOption::Basic, IndexRecordOption::Basic,
                                      kMaxDoc);
  ASSERT_TRUE(b) << b.error().to_string();
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(b->docs()[i], 5 + 3 * i);
}

std::string open_error(const std::vector<uint8_t>& bytes, uint32_t doc_freq, IndexRecordOption option,
                       DocId max_doc = kMaxDoc) {
  auto b = BlockSegmentPostings::open(doc_freq, SharedBytes(bytes), option, option, max_doc);
  if (!b) return b.error().to_string();
  SegmentPostings sp(std::move(*b), std::nullopt);
  // Blocks after the first are decoded as the cursor reaches them, so damage there shows up as an
  // error from advance(), not from open(). Bytes that read through to the end give "read".
  while (true) {
    auto d = sp.advance();
    if (!d) return d.error().to_string();
    if (*d == TERMINATED) return "read";
  }
}

TEST(SegmentPostingsTest, CorruptPostingsTable) {
  BlockValues ones;
  ones.fill(0);  // strict deltas 0: documents 0..127
  // At width 0 the block has no packed bytes at all, so the whole input is the skip length and one
  // 5-byte entry. Several rows below change one thing in it.
  const auto good = one_block(ones, 0, kStrictDeltaFlag, 127);
  ASSERT_EQ(open_error(good, 128, IndexRecordOption::Basic), "read");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t doc_freq;
    IndexRecordOption option;
    DocId max_doc;
    const char* want;
  } cases[] = {
      {"skip length past the data", {0x80 | 100}, 128, IndexRecordOption::Basic, kMaxDoc, "skip length 100"},
      {"truncated skip length", {0x01}, 128, IndexRecordOption::Basic, kMaxDoc, "Reach end of buffer"},
      {"frequency width 40", one_block(ones, 0, kStrictDeltaFlag, 127, 40), 128, IndexRecordOption::WithFreqs,
       kMaxDoc, "frequency bit width 40"},
      {"block past the term's data", [&] {
         auto b = one_block(ones, 3, kStrictDeltaFlag, 127);
         b.pop_back();
         return b;
       }(), 128, IndexRecordOption::Basic, kMaxDoc, "past the term's"},
      {"skip entry lies about the last document", one_block(ones, 0, kStrictDeltaFlag, 99), 128,
       IndexRecordOption::Basic, kMaxDoc, "skip entry"},
      {"a document at max_doc", good, 128, IndexRecordOption::Basic, 127, "max_doc"},
      // A skip over such entries would never reach the tail.
      {"skip entry at TERMINATED", one_block(ones, 0, kStrictDeltaFlag, TERMINATED), 128, IndexRecordOption::Basic,
       kMaxDoc, "skip entry ends at document 2147483647"},
      {"skip entry past TERMINATED", one_block(ones, 0, kStrictDeltaFlag, 0xfffffff0u), 128,
       IndexRecordOption::Basic, kMaxDoc, "skip entry ends at document"},
      {"tail document at max_doc", {0x80 | 9}, 1, IndexRecordOption::Basic, 9, "max_doc"},
      {"tail ids not increasing", {0x80 | 9, 0x80}, 2, IndexRecordOption::Basic, kMaxDoc, "does not follow"},
      // Strict deltas wide enough to pass 2^32: 64 steps of 2^26 come back
      // to document 0, and the block ends at 63 as its entry says; the
      // documents on the way lie past max_doc.
      {"strict deltas that wrap", [&] {
         BlockValues wide;
         wide.fill(0);
         for (size_t i = 1; i <= 64; ++i) wide[i] = (1u << 26) - 1;
         return one_block(wide, 26, kStrictDeltaFlag, 63);
       }(), 128, IndexRecordOption::Basic, kMaxDoc, "document 67108864 at or past max_doc"},
      {"tail past the bytes", {0x80 | 9}, 2, IndexRecordOption::Basic, kMaxDoc, "Reach end of buffer"},
      {"tail after a block not above it", [&] {
         auto b = good;
         b.push_back(0x80);  // delta 0 after 127
         return b;
       }(), 129, IndexRecordOption::Basic, kMaxDoc, "does not follow"},
  };
  for (const auto& c : cases) {
    const std::string got = open_error(c.bytes, c.doc_freq, c.option, c.max_doc);
    // Only a part of the message is compared, enough to show which check refused the bytes.
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

// A tail's codes of every length the general VInt decoder reads: one to
// five bytes, a longer code of a small value (zero groups), and the codes it
// refuses or that end early.
TEST(SegmentPostingsTest, TailCodesTable) {
  struct Case {
    const char* name;
    // Low 7-bit groups come first and the high bit ends a code. In the second row, 0x2C 0x82 is 44
    // + 2 * 128 = 300, and 0x20 0x1C 0x81 is 32 + 28 * 128 + 16384 = 20000, so the documents are
    // 300 and 20300.
    std::vector<uint8_t> bytes;  // the deltas, then the frequencies
    uint32_t doc_freq;
    std::vector<DocId> docs;
    std::vector<uint32_t> freqs;
    const char* error;  // or nullptr
  } cases[] = {
      {"one byte each", {0x80 | 3, 0x80 | 4, 0x80 | 1, 0x80 | 2}, 2, {3, 7}, {1, 2}, nullptr},
      {"two and three bytes", {0x2C, 0x82, 0x20, 0x1C, 0x81, 0x81, 0x85}, 2, {300, 20300}, {1, 5}, nullptr},
      {"five bytes", {0x05, 0x00, 0x00, 0x00, 0x80, 0x81}, 1, {5}, {1}, nullptr},
      {"six bytes of a small value", {0x05, 0x00, 0x00, 0x00, 0x00, 0x80, 0x81}, 1, {5}, {1}, nullptr},
      {"a frequency of five bytes", {0x81, 0x00, 0x00, 0x00, 0x00, 0x81}, 1, {1}, {1u << 28}, nullptr},
      {"above 32 bits", {0x7F, 0x7F, 0x7F, 0x7F, 0x9F, 0x81}, 1, {}, {}, "Invalid VInt 32"},
      {"a delta above the largest document", {0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x81}, 1, {}, {}, "too large"},
      {"a code cut short", {0x05, 0x00}, 1, {}, {}, "Reach end of buffer"},
      {"a frequency cut short", {0x81, 0x05}, 1, {}, {}, "Reach end of buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = BlockSegmentPostings::open(c.doc_freq, SharedBytes(c.bytes), IndexRecordOption::WithFreqs,
                                        IndexRecordOption::WithFreqs, kMaxDoc);
    if (c.error != nullptr) {
      // With fewer than 128 documents there is no packed block, so the tail is decoded on opening
      // and its errors appear here.
      ASSERT_FALSE(b);
      EXPECT_NE(b.error().to_string().find(c.error), std::string::npos) << b.error().to_string();
      continue;
    }
    ASSERT_TRUE(b) << b.error().to_string();
    ASSERT_EQ(b->block_len(), c.docs.size());
    for (size_t i = 0; i < c.docs.size(); ++i) {
      EXPECT_EQ(b->docs()[i], c.docs[i]);
      EXPECT_EQ(b->freqs()[i], c.freqs[i]);
    }
    // The slot after the last document holds TERMINATED, so a scan over the block's ids stops
    // there.
    EXPECT_EQ(b->docs()[c.docs.size()], TERMINATED);
  }
}

TEST(SegmentPostingsTest, RepeatedPackedIdIsRefusedWhereverItLies) {
  // Plain deltas of 1 from document 0, one of them 0: documents 0..126 with
  // one repeated. The block's order is checked several values at a time, so
  // a repeat at either end of a group, or of the block, must still be found.
  for (size_t at : {1, 2, 3, 4, 5, 62, 63, 64, 65, 122, 123, 124, 125, 126, 127}) {
    BlockValues deltas;
    deltas.fill(1);
    deltas[0] = 0;
    deltas[at] = 0;
    // The one zero delta makes the block end at 126, and the skip entry says the same. The
    // last-document check therefore passes, and the order check has to find the repeat.
    EXPECT_NE(open_error(one_block(deltas, 1, 0, 126), 128, IndexRecordOption::Basic).find("does not follow"),
              std::string::npos)
        << "repeat at " << at;
  }
}

TEST(SegmentPostingsTest, DecreasingPackedIdsAreRefused) {
  // Block 1: documents 0..127. Block 2: plain deltas 1, 0, 0, ...: 128 repeated.
  std::vector<uint8_t> skip;
  write_skip_entry({127, 0, 0, 0, 0, 0}, false, false, skip);
  write_skip_entry({128, 1, 0, 0, 0, 0}, false, false, skip);
  // Entries are 5 bytes here, so bytes 4 and 9 hold the two width bytes. The first block is strict
  // at width 0 and takes no packed bytes; the second is plain at width 1.
  skip[4] = kStrictDeltaFlag;
  skip[9] = 1;
  BlockValues back;
  back.fill(0);
  back[0] = 1;
  std::vector<uint8_t> bytes;
  VInt{skip.size()}.serialize_into_vec(bytes);
  bytes.insert(bytes.end(), skip.begin(), skip.end());
  std::vector<uint8_t> block(packed_len(1));
  scalar_codec().pack(back.data(), 1, block.data());
  bytes.insert(bytes.end(), block.begin(), block.end());
  auto b = BlockSegmentPostings::open(256, SharedBytes(bytes), IndexRecordOption::Basic, IndexRecordOption::Basic,
                                      kMaxDoc);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->docs()[127], 127u);
  // Opening decodes the first block only, which is valid, so the error has to come from the step
  // into the second.
  auto next = b->advance();
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().to_string().find("does not follow"), std::string::npos) << next.error().to_string();
}

TEST(SegmentPostingsTest, SkipEntriesMustEndOnIncreasingDocuments) {
  // Two entries both ending at 127: the second is refused when reached,
  // also by a seek that does not decode the blocks.
  std::vector<uint8_t> skip;
  write_skip_entry({127, 0, 0, 0, 0, 0}, false, false, skip);
  write_skip_entry({127, 0, 0, 0, 0, 0}, false, false, skip);
  // Both blocks have width 0, so the skip list is the whole of the data and the repeated end
  // document is its one fault.
  skip[4] = skip[9] = kStrictDeltaFlag;
  std::vector<uint8_t> bytes;
  VInt{skip.size()}.serialize_into_vec(bytes);
  bytes.insert(bytes.end(), skip.begin(), skip.end());
  auto b = BlockSegmentPostings::open(256, SharedBytes(bytes), IndexRecordOption::Basic, IndexRecordOption::Basic,
                                      kMaxDoc);
  ASSERT_TRUE(b) << b.error().to_string();
  auto seek = b->shallow_seek(200);
  ASSERT_FALSE(seek);
  EXPECT_NE(seek.error().to_string().find("skip entry ends at document 127 after document 127"), std::string::npos)
      << seek.error().to_string();
}

TEST(PositionReaderTest, ReadsForwardSkipsAndRewinds) {
  std::mt19937 rng(14);
  std::vector<uint32_t> deltas(300);
  for (auto& d : deltas) d = rng() % 1000;
  // One document with 300 deltas gives two packed blocks and a tail of 44.
  const Written w(Field(0), {{"a", true, {{0, 300, deltas}}}});
  const TermInfo i = w.info("a");
  auto r = PositionReader::open(SharedBytes(std::vector<uint8_t>(
      w.pos.begin() + static_cast<ptrdiff_t>(i.positions_range.start),
      w.pos.begin() + static_cast<ptrdiff_t>(i.positions_range.end))));
  ASSERT_TRUE(r);
  // The reads stay in one block, jump ahead, go back, and cross both borders: 250 to 289 runs from
  // the second block into the tail at 256, and 126 to 165 from the first block into the second.
  for (uint64_t at : {5u, 130u, 3u, 250u, 126u, 0u}) {
    std::vector<uint32_t> got(40);
    // The length of `got` sets how many deltas are read.
    ASSERT_TRUE(r->read(at, got));
    EXPECT_EQ(got, std::vector<uint32_t>(deltas.begin() + at, deltas.begin() + at + 40)) << at;
  }
  EXPECT_TRUE(r->can_hold(0, 300));
  EXPECT_FALSE(r->can_hold(0, 100000));
  std::vector<uint32_t> past(10);
  // Ten deltas from 295 would need 305 and there are 300, so the read must fail and not return a
  // part.
  EXPECT_FALSE(r->read(295, past));
}

TEST(PositionReaderTest, CorruptHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {"empty", {}, "Reach end of buffer"},
      {"width 33", {0x81, 33}, "above 32"},
      {"blocks past the bytes", {0x81, 2, 0, 0}, "past"},
      {"more widths than bytes", {0x80 | 9, 1}, "position blocks"},
  };
  for (const auto& c : cases) {
    // The header is checked on opening. 0x81 announces one block, and at width 2 that block needs
    // 32 bytes while only 2 follow; 0x89 announces nine widths and one is there.
    auto r = PositionReader::open(SharedBytes(c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

TEST(SegmentPostingsTest, BlockMaxScoreBoundsEveryDocument) {
  std::mt19937 rng(15);
  std::vector<ModelPosting> p = random_model_postings(700, rng);
  // One random norm id for each document of the segment, since the scores below look norms up by
  // document id.
  std::vector<uint8_t> ids(kMaxDoc);
  for (auto& id : ids) id = static_cast<uint8_t>(rng());
  const fieldnorm::FieldNormReader norms{SharedBytes(ids)};
  const Written w(Field(1), {{"a", true, p}});
  for (int round = 0; round < 20; ++round) {
    const float avg = 0.5f + static_cast<float>(rng() % 2000) / 10.f;
    // The document count is at least 700 and the term's document frequency at most 700, so the
    // frequency cannot exceed the count.
    auto weight = fieldnorm::Bm25Weight::for_one_term(1 + rng() % 700, 700 + rng() % 100000, avg);
    ASSERT_TRUE(weight);
    auto sp = w.open("a", IndexRecordOption::WithFreqs);
    auto& block = sp.block_postings();
    for (size_t i = 0; i < p.size(); ++i) {
      // The bound is asked for again at every document, so it is tested in all packed blocks and
      // in the tail, after each way of entering them.
      const Score bound = block.block_max_score(norms, *weight);
      EXPECT_GE(bound, weight->score(ids[p[i].doc], p[i].tf)) << i;
      ASSERT_TRUE(sp.advance());
    }
  }
}

TEST(SegmentPostingsTest, DocFreqGivenDeletes) {
  std::mt19937 rng(16);
  const auto p = random_model_postings(300, rng);
  const Written w(Field(2), {{"a", true, p}});
  BitSet alive = BitSet::with_max_value(kMaxDoc);
  uint32_t want = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (rng() % 3) {
      alive.insert(p[i].doc);
      // The cursor will stand on index 10 when it is asked, and the count covers the documents
      // from there on, so earlier ones are left out.
      if (i >= 10) ++want;
    }
  }
  const ReadOnlyBitSet ro = ReadOnlyBitSet::from(alive);
  auto sp = w.open("a", IndexRecordOption::Basic);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sp.advance());
  // The current document counts too if it is alive.
  EXPECT_EQ(*sp.doc_freq_given_deletes(ro), want);
  EXPECT_EQ(sp.doc(), p[10].doc);  // the cursor itself did not move
}

// Nothing is compared here: refused opens and failed moves are fine, and the test passes if every
// run ends without a crash.
TEST(SegmentPostingsTest, MutatedPostingsNeverCrash) {
  std::mt19937 rng(zelkor::testing::fuzz_seed(17));
  const auto p = random_model_postings(400, rng);
  const Written w(Field(0), {{"a", true, p}});
  const TermInfo info = w.info("a");
  const auto good = w.postings_bytes(info);
  const std::vector<uint8_t> good_pos(w.pos.begin() + static_cast<ptrdiff_t>(info.positions_range.start),
                                      w.pos.begin() + static_cast<ptrdiff_t>(info.positions_range.end));
  const uint64_t iters = zelkor::testing::fuzz_iters(1500);
  for (uint64_t it = 0; it < iters; ++it) {
    std::vector<uint8_t> bytes(good.data(), good.data() + good.len());
    std::vector<uint8_t> pos = good_pos;
    for (int f = 0, n = 1 + static_cast<int>(rng() % 4); f < n; ++f) {
      auto& target = rng() % 2 ? bytes : pos;
      // The byte lists are changed independently, so damaged positions may meet intact postings
      // and the other way round.
      if (!target.empty()) target[rng() % target.size()] = static_cast<uint8_t>(rng());
    }
    if (rng() % 8 == 0) bytes.resize(rng() % (bytes.size() + 1));
    // In about a quarter of the runs the document count does not belong to the data, and the
    // option below is random too, so the reader may expect another layout than the one written.
    const uint32_t doc_freq = rng() % 4 ? info.doc_freq : static_cast<uint32_t>(rng() % 1000);
    const auto option = static_cast<IndexRecordOption>(rng() % 3);
    auto b = BlockSegmentPostings::open(doc_freq, SharedBytes(bytes), option, option, kMaxDoc);
    if (!b) continue;
    auto r = PositionReader::open(SharedBytes(pos));
    std::optional<PositionReader> positions;
    // If the positions are refused, the cursor still runs without them, so the postings are tested
    // in those rounds too.
    if (r) positions = std::move(*r);
    SegmentPostings sp(std::move(*b), std::move(positions));
    std::vector<uint32_t> out;
    // The limit lies above the 400 documents written, so a cursor can reach the end by advancing
    // alone, and a round stays short whatever the damaged bytes say.
    for (int step = 0; step < 600; ++step) {
      // Seek targets are never below the current document. A cursor that is already at the end
      // when the loop starts seeks 0, which avoids adding to TERMINATED.
      auto d = rng() % 5 ? sp.advance() : sp.seek(sp.doc() == TERMINATED ? 0 : sp.doc() + rng() % 500);
      if (!d || *d == TERMINATED) break;
      out.clear();
      (void)sp.append_positions_with_offset(0, out);
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::postings
