// The index merger against a model of its sources: random corpora in 2 to
// 8 segments with random deletes, stacked and re-added doc stores, terms
// whose documents are all deleted, sources that take no ordinal, the
// document limit, and sources whose term frequencies disagree.

#include "quarlen/indexer/merger.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarlen/common/doc_set.h"
#include "quarlen/common/test_writer.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/deletes.h"
#include "quarlen/indexer/merge_test_docs.h"
#include "quarlen/postings/serializer.h"
#include "quarlen/store/store_reader.h"
#include "quarlen/support/log_capture.h"
#include "quarlen/support/segment_files.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::indexer {
namespace {

ModelDoc titled(std::vector<std::string> words) {
  ModelDoc m;
  m.title = std::move(words);
  return m;
}

// A written source: its segment, its documents and which are alive.
struct Source {
  Segment segment;
  std::vector<ModelDoc> docs;
  std::vector<bool> alive;
};

struct Env {
  // The index is built over a clone of `ram`, and raw_files later reads the index's files through
  // `ram` itself. It is declared before `index` because members are initialized in that order and
  // index's initializer uses it.
  RamDirectory ram;
  Index index;
  uint32_t next_id = 1;
  SegmentId next_segment_id() {
    const uint32_t n = next_id++;
    // The counter goes in low byte first, followed by a fixed byte, so segments of one Env get
    // distinct ids and file names.
    return SegmentId::from_bytes({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16), 0x5e});
  }

  explicit Env(Schema schema = merge_schema(), IndexSettings settings = {})
      : index(*IndexBuilder().schema(std::move(schema)).settings(settings).create(ram.box_clone())) {}

  Segment fresh_segment() {
    // The count of 0 is a placeholder: it is known only after writing, and callers must then take
    // the copy that with_max_doc returns.
    return index.segment(index.inventory().track(InnerSegmentMeta{next_segment_id(), 0, {}}));
  }

  // Writes the documents as a segment, then deletes those `alive` clears
  // (a delete file, or only the meta when every document goes).
  Source write(std::vector<ModelDoc> docs, std::vector<bool> alive = {}, const Index* through = nullptr) {
    // An empty `alive` stands for no deletes. Otherwise it must have one flag per document, as it
    // is indexed by document id below.
    if (alive.empty()) alive.assign(docs.size(), true);
    // A segment written through another index is indexed under that index's schema, yet takes its
    // id from this Env, so it cannot clash with the others.
    Segment segment = through ? through->segment(through->inventory().track(
                                    InnerSegmentMeta{next_segment_id(), 0, {}}))
                              : fresh_segment();
    // With no documents the segment gets no files, just a meta with max_doc 0.
    if (!docs.empty()) write_model_segment(segment, docs);
    segment = segment.with_max_doc(static_cast<uint32_t>(docs.size()));
    const auto dead = static_cast<uint32_t>(std::count(alive.begin(), alive.end(), false));
    if (dead > 0) {
      // The deletes are recorded in the meta first, and the segment is rebuilt from it, so that
      // the delete file below is written for the updated segment.
      segment = segment.index().segment(segment.meta().with_delete_meta(dead, 9));
      if (dead < docs.size()) {
        // The file records the living: the set starts full and loses the dead documents. For three
        // documents with the middle one deleted, bits 0 and 2 remain.
        BitSet bits = BitSet::with_max_value_and_full(static_cast<uint32_t>(docs.size()));
        for (uint32_t d = 0; d < docs.size(); ++d) {
          if (!alive[d]) bits.remove(d);
        }
        EXPECT_TRUE(write_delete_file(segment, bits));
      }
    }
    return Source{segment, std::move(docs), std::move(alive)};
  }

  // Merges and returns the merged segment, or the error.
  Result<Segment> merge(const std::vector<Source>& sources, std::vector<std::optional<reader::AliveBitSet>> custom = {}) {
    std::vector<Segment> segments;
    for (const Source& s : sources) segments.push_back(s.segment);
    // ZK_TRY hands an error straight back to the caller, so opening, serializer and writing all
    // report through the one Result the tests check. `custom` is either empty or has one slot per
    // source.
    IndexMerger merger = ZK_TRY(IndexMerger::open_with_custom_alive_set(index.schema(), segments, std::move(custom)));
    Segment target = fresh_segment();
    SegmentSerializer serializer = ZK_TRY(SegmentSerializer::for_segment(target));
    const uint32_t max_doc = ZK_TRY(merger.write(std::move(serializer)));
    // The count announced before the merge must equal the number of documents written.
    EXPECT_EQ(max_doc, merger.max_doc());
    return target.with_max_doc(max_doc);
  }
};

// The documents of one term in one field: doc, term frequency, positions.
struct Hit {
  DocId doc;
  // Stays 0 where the field records no frequencies; the positions likewise stay empty. Both sides
  // of the comparison follow this, so Hits compare directly.
  uint32_t tf;
  std::vector<uint32_t> positions;
  bool operator==(const Hit&) const = default;
};
using Postings = std::map<std::string, std::vector<Hit>>;

std::string u64_key(uint64_t v) {
  std::string key(8, '\0');
  // High byte first, so byte order equals numeric order: 1000 is six zero bytes followed by 0x03
  // and 0xe8.
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(v >> (56 - 8 * i));
  return key;
}

// What the merged segment must hold of `field`, from the live documents.
Postings expected_postings(const std::vector<Source>& sources, Field field) {
  Postings out;
  DocId next = 0;
  for (const Source& s : sources) {
    for (size_t d = 0; d < s.docs.size(); ++d) {
      // A dead document takes no new id. If the first source has three documents and the second of
      // them is dead, the second source starts at id 2.
      if (!s.alive[d]) continue;
      const ModelDoc& m = s.docs[d];
      // The id is taken before looking at the field, because a live document without this field
      // still occupies its place in the merged segment.
      const DocId doc = next++;
      if (field == kTitle || field == kNote) {
        const auto& words = field == kTitle ? m.title : m.note;
        std::map<std::string, std::vector<uint32_t>> per_term;
        // Groups word positions by term, in ascending order: the title "a b a" gives a {0, 2} and
        // b {1}.
        for (uint32_t p = 0; p < words.size(); ++p) per_term[words[p]].push_back(p);
        for (auto& [term, pos] : per_term) {
          const auto tf = static_cast<uint32_t>(pos.size());
          // Only title records positions; note is compared by document and frequency.
          out[term].push_back({doc, tf, field == kTitle ? pos : std::vector<uint32_t>{}});
        }
      } else if (field == kTag && m.tag) {
        out[*m.tag].push_back({doc, 0, {}});
      } else if (field == kNum && m.num) {
        out[u64_key(*m.num)].push_back({doc, 0, {}});
      }
    }
  }
  return out;
}

// Walks the whole term dictionary of the field and decodes the list behind each term, at the level
// of detail the index says it recorded. The result has the shape of expected_postings.
Postings read_postings(const reader::SegmentReader& r, Field field) {
  Postings out;
  auto inverted = r.inverted_index(field);
  EXPECT_TRUE(inverted) << inverted.error().debug();
  const IndexRecordOption option = (*inverted)->record_option();
  auto stream = (*inverted)->terms().stream();
  for (;;) {
    auto more = stream.advance();
    EXPECT_TRUE(more) << more.error().debug();
    if (!more || !*more) break;
    auto info = stream.value();
    EXPECT_TRUE(info);
    auto list = (*inverted)->read_postings_from_terminfo(*info, option);
    EXPECT_TRUE(list) << list.error().debug();
    // The entry is created before its documents are read, so a term that survived the merge
    // without documents shows up as an empty list and makes the comparison fail.
    std::vector<Hit>& hits = out[std::string(stream.key())];
    // The list already stands on its first document when it is returned, so the loop reads before
    // it advances.
    for (DocId doc = list->doc(); doc != TERMINATED; doc = list->advance().value()) {
      Hit h{doc, 0, {}};
      if (option != IndexRecordOption::Basic) h.tf = list->term_freq();
      if (option == IndexRecordOption::WithFreqsAndPositions) {
        EXPECT_TRUE(list->append_positions_with_offset(0, h.positions));
      }
      hits.push_back(std::move(h));
    }
    // The frequency in the dictionary must count the live documents only, not those of the sources
    // before deletion.
    EXPECT_EQ(info->doc_freq, hits.size()) << stream.key();
  }
  return out;
}

// For tag and num a present value counts as a single token and an absent one as none, which is the
// length their norms encode.
uint32_t token_count(const ModelDoc& m, Field field) {
  if (field == kTitle) return static_cast<uint32_t>(m.title.size());
  if (field == kNote) return static_cast<uint32_t>(m.note.size());
  if (field == kTag) return m.tag ? 1 : 0;
  return m.num ? 1 : 0;
}

// Checks everything the merged segment holds against the sources.
void expect_merged(const Segment& merged, const std::vector<Source>& sources) {
  auto r = reader::SegmentReader::open(merged);
  ASSERT_TRUE(r) << r.error().debug();
  // Maps each new document id, as the index into this vector, to its source and old id. The norm
  // and store checks below go through it.
  std::vector<std::pair<const Source*, DocId>> origin;
  for (const Source& s : sources) {
    for (DocId d = 0; d < s.docs.size(); ++d) {
      if (s.alive[d]) origin.emplace_back(&s, d);
    }
  }
  ASSERT_EQ(r->max_doc(), origin.size());
  // Deletes are applied by the merge, so the result carries none of its own.
  EXPECT_FALSE(r->has_deletes());

  for (Field field : {kTitle, kTag, kNum, kNote}) {
    SCOPED_TRACE(field.id);
    EXPECT_EQ(read_postings(*r, field), expected_postings(sources, field));
  }
  // Fieldnorms: each new document keeps its own.
  for (Field field : {kTitle, kTag, kNum}) {
    // note is left out of this loop because its schema has no norms.
    auto norms = r->get_fieldnorms_reader(field);
    ASSERT_TRUE(norms) << norms.error().debug();
    for (DocId i = 0; i < origin.size(); ++i) {
      ASSERT_EQ(norms->fieldnorm_id(i), fieldnorm::fieldnorm_to_id(token_count(origin[i].first->docs[origin[i].second], field)))
          << "field " << field.id << " doc " << i;
    }
  }
  // Token totals: exact for untouched sources, by the live documents'
  // norm ids with deletes, scaled without norms.
  for (Field field : {kTitle, kNote}) {
    uint64_t expected = 0;
    for (const Source& s : sources) {
      const auto live = static_cast<uint32_t>(std::count(s.alive.begin(), s.alive.end(), true));
      // A source without live documents adds nothing, and skipping it avoids counting its tokens
      // as whole.
      if (live == 0) continue;
      uint64_t all = 0, by_norms = 0;
      for (DocId d = 0; d < s.docs.size(); ++d) {
        const uint32_t n = token_count(s.docs[d], field);
        all += n;
        // The length goes through the norm id and back, because the merge sees only the ids of the
        // live documents and an id can stand for a rounded length.
        if (s.alive[d]) by_norms += fieldnorm::id_to_fieldnorm(fieldnorm::fieldnorm_to_id(n));
      }
      if (live == s.docs.size()) {
        expected += all;
      } else if (field == kTitle) {
        expected += by_norms;
      } else {
        // Without norms the lengths of the live documents are unknown, so the total is scaled by
        // their share: 10 tokens with 2 of 3 documents alive give 6.67, cut to 6. The arithmetic
        // in double has to mirror scaled_token_total.
        expected += static_cast<uint64_t>(static_cast<double>(all) * (static_cast<double>(live) / s.docs.size()));
      }
    }
    auto inverted = r->inverted_index(field);
    ASSERT_TRUE(inverted);
    EXPECT_EQ((*inverted)->total_num_tokens(), expected) << "field " << field.id;
  }
  // Stored documents: each new document's record is its source's.
  auto store = r->get_store_reader(0);
  ASSERT_TRUE(store) << store.error().debug();
  std::map<const Source*, store::StoreReader> source_stores;
  for (const auto& [source, doc] : origin) {
    // One reader per source is enough, and the map is keyed by the source's address, which holds
    // as long as `sources` is not changed.
    if (source_stores.contains(source)) continue;
    auto opened = reader::SegmentReader::open(source->segment);
    ASSERT_TRUE(opened);
    auto source_store = opened->get_store_reader(1);
    ASSERT_TRUE(source_store);
    source_stores.emplace(source, std::move(*source_store));
  }
  for (DocId i = 0; i < origin.size(); ++i) {
    auto want = source_stores.at(origin[i].first).get_document_bytes(origin[i].second);
    auto got = store->get_document_bytes(i);
    ASSERT_TRUE(want && got);
    // Comparing the raw bytes covers both ways of merging stores, copied blocks and records added
    // one by one.
    ASSERT_EQ(want->as_string_view(), got->as_string_view()) << "doc " << i;
  }
}

TEST(IndexMerger, RandomCorporaWithDeletesMatchTheirSources) {
  const std::vector<std::string> vocabulary = {"ant", "bee", "cat", "dog", "eel", "fox", "gnu", "hen", "ibis", "jay"};
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // A fresh Env per seed keeps the files and ids of the rounds apart.
    Env env;
    std::vector<Source> sources;
    const size_t num_segments = 2 + pick(7);
    for (size_t s = 0; s < num_segments; ++s) {
      // Zero to 39 documents, so sources without documents or files occur too.
      std::vector<ModelDoc> docs(pick(40));
      std::vector<bool> alive;
      const int deletes = static_cast<int>(pick(4));  // 0: none, 3: all, else some
      for (size_t d = 0; d < docs.size(); ++d) {
        ModelDoc& m = docs[d];
        for (size_t w = pick(9); w > 0; --w) m.title.push_back(vocabulary[pick(vocabulary.size())]);
        // A word of its own: its term vanishes when the document is deleted.
        if (pick(3) == 0) m.title.push_back("only" + std::to_string(seed) + "x" + std::to_string(s) + "x" + std::to_string(d));
        // Few combinations, 16 for tag and five values for num, so that the same term turns up in
        // several sources and their lists have to be joined.
        if (pick(2)) m.tag = vocabulary[pick(4)] + "-" + vocabulary[pick(4)];
        if (pick(2)) m.num = pick(5) * 1000;
        for (size_t w = pick(5); w > 0; --w) m.note.push_back(vocabulary[pick(3)]);
        // In the mixed case a document lives with a chance of two in three. The last pick is drawn
        // only in that case, so the stream of random numbers depends on `deletes`.
        alive.push_back(deletes == 0 ? true : deletes == 3 ? false : pick(3) != 0);
      }
      sources.push_back(env.write(std::move(docs), std::move(alive)));
    }
    auto merged = env.merge(sources);
    ASSERT_TRUE(merged) << merged.error().debug();
    expect_merged(*merged, sources);
  }
}

TEST(IndexMerger, TwoUntouchedSegmentsStackInOrder) {
  Env env;
  std::vector<Source> sources = {env.write({titled({"a"}), titled({"b"}), titled({"c"})}), env.write({titled({"d"}), titled({"a", "a"})})};
  // The capture has to exist before the merge, as it collects the messages that show the order of
  // the merge's steps.
  qtest::LogCapture debug(LogLevel::Debug);
  auto merged = env.merge(sources);
  ASSERT_TRUE(merged);
  EXPECT_EQ(debug.messages("quarlen::indexer::merger"),
            (std::vector<std::string>{"write-fieldnorms", "write-postings", "write-storagefields", "write-fastfields",
                                      "write-fast-fields", "close-serializer"}));
  auto r = reader::SegmentReader::open(*merged);
  ASSERT_TRUE(r);
  Postings p = read_postings(*r, kTitle);
  // The second source starts at id 3, after three documents, so its document 1 becomes 4; "a"
  // occurs twice there, at positions 0 and 1.
  EXPECT_EQ(p["a"], (std::vector<Hit>{{0, 1, {0}}, {4, 2, {0, 1}}}));
  EXPECT_EQ(p["d"], (std::vector<Hit>{{3, 1, {0}}}));
  // env.merge does not expose its merger, so a second one is opened on the same segments just to
  // look at the mapping.
  std::vector<Segment> segments = {sources[0].segment, sources[1].segment};
  auto merger = IndexMerger::open(env.index.schema(), segments);
  ASSERT_TRUE(merger);
  SegmentDocIdMapping mapping = merger->get_doc_id_from_concatenated_data();
  EXPECT_TRUE(mapping.stacked);
  // Each entry is the source's ordinal and the row in it, at the index of the new document id.
  EXPECT_EQ(mapping.new_to_old, (std::vector<columnar::RowAddr>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}));
}

TEST(IndexMerger, SourcesWithoutLiveDocumentsTakeNoOrdinal) {
  Env env;
  std::vector<Source> sources;
  sources.push_back(env.write({titled({"gone"}), titled({"gone", "too"})}, {false, false}));  // meta counts all deleted; no file
  sources.push_back(env.write({}));                                             // max_doc 0, no files at all
  sources.push_back(env.write({titled({"kept"}), titled({"emptied"})}));                  // emptied by the custom set
  sources.push_back(env.write({titled({"x"}), titled({"kept"}), titled({"y"})}, {true, false, true}));
  std::vector<Segment> segments;
  for (const Source& s : sources) segments.push_back(s.segment);
  std::vector<std::optional<reader::AliveBitSet>> custom(4);
  // with_max_value gives a set with no bits, so both documents of the third source count as dead
  // although its meta knows of no deletes.
  custom[2] = reader::AliveBitSet(ReadOnlyBitSet::from(BitSet::with_max_value(2)));
  auto merger = IndexMerger::open_with_custom_alive_set(env.index.schema(), segments, custom);
  ASSERT_TRUE(merger) << merger.error().debug();
  // The first two sources are dropped on the evidence of their metas. The third one's meta shows
  // live documents, so it keeps ordinal 0 even though the custom set empties it.
  ASSERT_EQ(merger->readers().size(), 2u);
  EXPECT_EQ(merger->readers()[0].segment_id(), sources[2].segment.id());
  EXPECT_EQ(merger->max_doc(), 2u);
  SegmentDocIdMapping mapping = merger->get_doc_id_from_concatenated_data();
  EXPECT_FALSE(mapping.stacked);
  // The surviving rows are 0 and 2 of the last source, whose ordinal among the opened readers is 1
  // and not its position 3 in the input.
  EXPECT_EQ(mapping.new_to_old, (std::vector<columnar::RowAddr>{{1, 0}, {1, 2}}));

  // The model does not know about the custom set, so its flags are brought into line before the
  // comparison.
  sources[2].alive = {false, false};
  auto merged = env.merge(sources, custom);
  ASSERT_TRUE(merged) << merged.error().debug();
  expect_merged(*merged, sources);
  auto r = reader::SegmentReader::open(*merged);
  Postings p = read_postings(*r, kTitle);
  EXPECT_FALSE(p.contains("gone"));
  EXPECT_FALSE(p.contains("emptied"));
  // "kept" was in two sources, once emptied by the custom set and once in a deleted document, so
  // the word must vanish altogether.
  EXPECT_FALSE(p.contains("kept"));
}

TEST(IndexMerger, CustomAliveSetOfAnotherSizeIsCorruption) {
  Env env;
  std::vector<Segment> segments = {env.write({titled({"a"}), titled({"b"}), titled({"c"})}).segment};
  std::vector<std::optional<reader::AliveBitSet>> custom(1);
  // Two flags for a segment of three documents. The mismatch must be noticed when the merger is
  // opened, before a target exists.
  custom[0] = reader::AliveBitSet(ReadOnlyBitSet::from(BitSet::with_max_value_and_full(2)));
  auto merger = IndexMerger::open_with_custom_alive_set(env.index.schema(), segments, custom);
  ASSERT_FALSE(merger);
  EXPECT_EQ(merger.error().kind(), QuarlenErrorKind::DataCorruption);
}

TEST(IndexMerger, DocumentLimit) {
  // The largest count accepted is 2^31 - 1; 2^31 itself, tried next, is already refused.
  auto under = check_merged_doc_count(2147483647);
  ASSERT_TRUE(under);
  EXPECT_EQ(*under, 2147483647u);
  auto over = check_merged_doc_count(2147483648);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "An invalid argument was passed: 'The segment resulting from this merge would have 2147483648 "
            "docs,which exceeds the limit 2147483648.'");
  // The sum of 32-bit counts is taken without wrapping.
  EXPECT_FALSE(check_merged_doc_count(uint64_t{4294967295} * 3));
}

TEST(IndexMerger, ScaledTokenTotalTruncates) {
  struct Case {
    uint64_t total;
    uint32_t live, max_doc;
    uint64_t want;
  };
  // 10 tokens with 1 of 3 alive give 3.33, cut to 3. A max_doc of 0 must give 0 without dividing.
  // The last case needs an exact result: as a double, UINT64_MAX rounds up to 2^64, which does not
  // fit back into the type.
  for (Case c : {Case{10, 1, 3, 3}, Case{10, 2, 3, 6}, Case{7, 0, 4, 0}, Case{7, 5, 0, 0}, Case{100, 4, 4, 100},
                 Case{UINT64_MAX, 1, 1, UINT64_MAX}}) {
    EXPECT_EQ(scaled_token_total(c.total, c.live, c.max_doc), c.want) << c.total << " " << c.live << "/" << c.max_doc;
  }
}

// Records of 40 bytes in blocks of at most 64 bytes: two documents a block.
ModelDoc stored_doc(size_t i) {
  ModelDoc m;
  // The letter depends on `i`, so neighbouring records differ and a swapped or repeated one is
  // noticed.
  m.tag = std::string(36, static_cast<char>('a' + i % 26));
  return m;
}

// The doc starts of the merged store's blocks.
std::vector<uint32_t> block_starts(const Segment& merged) {
  auto r = reader::SegmentReader::open(merged);
  EXPECT_TRUE(r);
  auto store = r->get_store_reader(0);
  EXPECT_TRUE(store);
  std::vector<uint32_t> starts;
  auto cps = store->block_checkpoints();
  while (auto cp = cps.next()) starts.push_back(cp->doc_start);
  return starts;
}

TEST(IndexMerger, StoresStackedOnlyWhenWholeAndLongEnough) {
  IndexSettings small_blocks;
  small_blocks.docstore_blocksize = 64;
  struct Case {
    size_t docs;  // two a block
    bool with_delete;
    bool stacked;
  };
  // Ten documents make five blocks, which is too few to stack; twelve make six, which is enough.
  // With a delete the size no longer matters, and the records are added again one by one.
  for (Case c : {Case{10, false, false}, Case{12, false, true}, Case{12, true, false}, Case{14, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.docs << " docs, delete " << c.with_delete);
    Env env(merge_schema(), small_blocks);
    std::vector<ModelDoc> docs;
    for (size_t i = 0; i < c.docs; ++i) docs.push_back(stored_doc(i));
    std::vector<bool> alive(c.docs, true);
    if (c.with_delete) alive[3] = false;
    // A first source of one record leaves the merged store's block open.
    std::vector<Source> sources = {env.write({stored_doc(99)}), env.write(docs, alive)};
    {
      auto source = reader::SegmentReader::open(sources[1].segment);
      ASSERT_TRUE(source);
      auto store = source->get_store_reader(0);
      size_t blocks = 0;
      for (auto cps = store->block_checkpoints(); cps.next();) ++blocks;
      // Guards the assumption of two documents a block that the cases rest on; if the record size
      // changed, this fails first. Deleted documents are still in the source's store, so they
      // count.
      ASSERT_EQ(blocks, c.docs / 2);
    }
    auto merged = env.merge(sources);
    ASSERT_TRUE(merged) << merged.error().debug();
    expect_merged(*merged, sources);
    // When records are added again, the second source's first record joins document 0 in the open
    // block, so blocks start at 0, 2, 4. When stacked, they start at 0, 1, 3.
    const std::vector<uint32_t> starts = block_starts(*merged);
    // Stacking ends the open block first, so a block starts at document 1.
    EXPECT_EQ(std::find(starts.begin(), starts.end(), 1u) != starts.end(), c.stacked);
  }
}

TEST(IndexMerger, InconsistentTermFrequenciesFailTheMerge) {
  Env env;
  // The same field indexed without frequencies in a second index over the
  // same directory.
  auto basic_dir = ManagedDirectory::wrap(env.ram.box_clone());
  ASSERT_TRUE(basic_dir);
  // It shares the inventory and the files with env.index but has its own schema, in which note
  // records documents only.
  Index basic = Index::open_from_metas(std::move(*basic_dir), IndexMeta::with_schema(merge_schema(IndexRecordOption::Basic)),
                                       env.index.inventory());
  ModelDoc m;
  m.note = {"same"};
  // Both sources hold the term "same" in note, once with a frequency and once without. The merge
  // under the first schema meets both in one term's list and must refuse.
  std::vector<Source> sources = {env.write({m}), env.write({m}, {}, &basic)};
  auto merged = env.merge(sources);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().to_string(),
            "Data corrupted: 'Data corruption: Term freqs are inconsistent across segments.'");
}

// ---- damaged sources ----

using qtest::as_string;
using qtest::component_body;
using qtest::recompose;

// merge_schema's fields.
constexpr uint32_t kFields = 4;

// Every file of the segment as the directory holds it (footers included).
std::map<std::string, std::string> raw_files(const Env& env, const Segment& segment) {
  std::map<std::string, std::string> files;
  for (const std::string& name : segment.meta().list_files()) {
    auto slice = env.ram.open_read(name);
    // list_files may name files the segment does not have; those are skipped, so the comparison of
    // two snapshots also notices a file that appears or vanishes.
    if (slice) files[name] = as_string(*slice->read_all_bytes());
  }
  return files;
}

void replace_file(const Env& env, const std::string& name, std::string_view content) {
  qtest::replace_file(env.ram, env.index, name, content);
}

std::vector<ModelDoc> small_corpus(size_t n) {
  std::vector<ModelDoc> docs;
  for (size_t i = 0; i < n; ++i) {
    ModelDoc m;
    // Digits sort before letters, so in key order "world" is the last title term, and it is in
    // every document. The damage at the end of the title's postings and positions relies on that.
    m.title = {"hello", "world", "w" + std::to_string(i % 3)};
    m.tag = "t" + std::to_string(i);
    m.num = i;
    m.note = {"n"};
    docs.push_back(m);
  }
  return docs;
}

// Each damage, put into the middle one of three sources, fails the merge
// with an error and changes no source file.
TEST(IndexMerger, DamagedSourceFailsTheMergeAndLeavesTheSources) {
  using Damage = std::function<void(Env&, Source&)>;
  // Builds a damage that edits one field's stream inside a composite file. The lambda captures by
  // copy, because it is called after this call's arguments are gone.
  auto rewrite_field = [](SegmentComponent c, Field field, std::function<void(std::string&)> edit) -> Damage {
    return [=](Env& env, Source& s) {
      replace_file(env, s.segment.relative_path(c), recompose(component_body(s.segment, c), kFields, [&](uint32_t f, std::optional<std::string>& stream) {
                     if (f == field.id && stream) edit(*stream);
                   }));
    };
  };
  auto with_deletes = [](Env& env, Source& s, std::string_view del) {
    // The meta gets its delete count first, so that the path below is asked of the segment that
    // has a delete file. Its single delete agrees with the flag cleared next.
    s.segment = env.index.segment(s.segment.meta().with_delete_meta(1, 2));
    s.alive[0] = false;
    replace_file(env, s.segment.relative_path(SegmentComponent::Delete), del);
  };
  struct Case {
    const char* name;
    Damage damage;
  };
  const std::vector<Case> cases = {
      {"fieldnorm section one byte short",
       rewrite_field(SegmentComponent::FieldNorms, kTitle, [](std::string& s) { s.pop_back(); })},
      {"delete file with another max_value",
       [&](Env& env, Source& s) {
         // The damaged source has six documents, so a well-formed set for seven contradicts its
         // max_doc.
         BitSet alive = BitSet::with_max_value_and_full(7);
         alive.remove(0);
         auto log = std::make_shared<qtest::WriterLog>();
         qtest::TestWriter out(log);
         ASSERT_TRUE(alive.serialize(out));
         with_deletes(env, s, log->bytes);
       }},
      {"delete file with too few words", [&](Env& env, Source& s) { with_deletes(env, s, std::string{6, 0, 0, 0, 1, 2, 3}); }},
      {"store ending at another document",
       [](Env& env, Source& s) {
         // A store valid in itself but written for five documents takes the place of one for six,
         // so only a comparison of the counts can tell.
         Source shorter = env.write(small_corpus(5));
         replace_file(env, s.segment.relative_path(SegmentComponent::Store), component_body(shorter.segment, SegmentComponent::Store));
       }},
      {"composite table length past the file",
       [](Env& env, Source& s) {
         std::string idx = component_body(s.segment, SegmentComponent::Postings);
         idx[idx.size() - 2] = '\x7f';
         replace_file(env, s.segment.relative_path(SegmentComponent::Postings), idx);
       }},
      {"no term dictionary for a field with postings",
       [](Env& env, Source& s) {
         replace_file(env, s.segment.relative_path(SegmentComponent::Terms),
                      recompose(component_body(s.segment, SegmentComponent::Terms), kFields, [](uint32_t f, std::optional<std::string>& stream) {
                        // Resetting the stream drops the title from the dictionary file while its
                        // postings stay in place.
                        if (f == kTitle.id) stream.reset();
                      }));
       }},
      {"token count cut short", rewrite_field(SegmentComponent::Postings, kTitle, [](std::string& s) { s.resize(5); })},
      {"postings cut inside the last term", rewrite_field(SegmentComponent::Postings, kTitle, [](std::string& s) { s.pop_back(); })},
      {"positions cut inside the last term", rewrite_field(SegmentComponent::Positions, kTitle, [](std::string& s) { s.pop_back(); })},
      {"store data cut", [](Env& env, Source& s) {
         std::string store = component_body(s.segment, SegmentComponent::Store);
         store.erase(4, 3);
         replace_file(env, s.segment.relative_path(SegmentComponent::Store), store);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    std::vector<Source> sources = {env.write(small_corpus(4)), env.write(small_corpus(6)), env.write(small_corpus(3), {true, false, true})};
    // Proves that a later failure comes from the damage. The merge writes a segment of its own and
    // leaves the sources as they are.
    ASSERT_TRUE(env.merge(sources));  // undamaged, the same sources merge
    c.damage(env, sources[1]);
    std::vector<std::map<std::string, std::string>> before;
    // Taken after the damage, which may itself replace files or the source's segment, so that the
    // later comparison shows changes by the merge alone.
    for (const Source& s : sources) before.push_back(raw_files(env, s.segment));
    auto merged = env.merge(sources);
    ASSERT_FALSE(merged);
    for (size_t i = 0; i < sources.size(); ++i) {
      EXPECT_EQ(raw_files(env, sources[i].segment), before[i]) << "source " << i;
      // The undamaged neighbours must still open; the damaged source is held only to keeping its
      // bytes.
      if (i != 1) {
        EXPECT_TRUE(reader::SegmentReader::open(sources[i].segment)) << "source " << i;
      }
    }
  }
}

// Random bytes of one source's files changed: the merge ends, with an error
// or a segment, and never reads outside what it was given.
TEST(IndexMerger, MutatedSourcesNeverCrashTheMerge) {
  const uint64_t iters = zelkor::testing::fuzz_iters(60);
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(35));
  const std::vector<SegmentComponent> components = {SegmentComponent::Postings, SegmentComponent::Positions,
                                                    SegmentComponent::FieldNorms, SegmentComponent::Terms,
                                                    SegmentComponent::Store, SegmentComponent::FastFields};
  Env env;
  std::vector<Source> sources = {env.write(small_corpus(5)), env.write(small_corpus(140), std::vector<bool>(140, true))};
  for (size_t d = 0; d < 140; d += 7) sources[1].alive[d] = false;
  // The deletes need a delete file and meta, so the source is written again as a new segment.
  // write takes its arguments by value, so passing parts of the element being assigned is fine.
  sources[1] = env.write(sources[1].docs, sources[1].alive);
  size_t failures = 0;
  for (uint64_t i = 0; i < iters; ++i) {
    const Source& victim = sources[rng() % 2];
    const SegmentComponent c = components[rng() % components.size()];
    const std::string original = component_body(victim.segment, c);
    std::string damaged = original;
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0 && !damaged.empty(); --flips) {
      // XOR with 1 to 255 changes the byte chosen, although two of the up to four flips may hit
      // the same byte and cancel out.
      damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    replace_file(env, victim.segment.relative_path(c), damaged);
    // Either outcome is accepted in a single round, since a changed byte can still decode to
    // something valid.
    if (!env.merge(sources)) ++failures;
    // Put back before the next round, so that damage does not add up and one component at a time
    // is affected.
    replace_file(env, victim.segment.relative_path(c), original);
  }
  // At least one round must fail, or the changes would not be reaching what the merge reads.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
