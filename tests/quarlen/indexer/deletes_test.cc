// Deletes applied to new segments in memory and to committed segments as
// delete files: which documents an operation deletes, when a file is
// written, its bytes, and failures that leave the cursor in place.

#include "quarlen/indexer/deletes.h"

#include <gtest/gtest.h>

#include "quarlen/common/footer.h"
#include "quarlen/directory/directory_test_util.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/merge_test_docs.h"
#include "quarlen/query/term_query.h"
#include "quarlen/reader/segment_reader.h"

namespace zelkor::quarlen::indexer {
namespace {

// No document is written under this schema. The two DeleteFile tests that use it need only an
// index with a directory to create files in, so the field itself plays no part in their results.
Schema koid_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "raw"};
  text.stored = true;
  EXPECT_TRUE(b.add_field({"koid", FieldType::str(text)}));
  return b.build();
}

TEST(DeleteFile, BitsetBytesThenFooter) {
  RamDirectory ram;
  // The clone shares its storage with `ram`: what the index writes can be read back through `ram`
  // further down, there without the index's own directory layer in between.
  auto index = IndexBuilder().schema(koid_schema()).create(ram.box_clone());
  ASSERT_TRUE(index);
  SegmentMeta meta = index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({0xab, 1}), 10, {}});
  // The file name takes its number from this meta, so the segment must carry opstamp 7 before the
  // write. The count of 3 matches the three documents removed from the set below.
  Segment segment = index->segment(meta.with_delete_meta(3, 7));
  BitSet alive = BitSet::with_max_value_and_full(10);
  for (uint32_t d : {1, 4, 7}) alive.remove(d);
  ASSERT_TRUE(write_delete_file(segment, alive));

  // The id's two given bytes, ab and 01, are followed by zeros up to 32 hex digits, then come the
  // opstamp and the extension.
  const std::string name = "ab010000000000000000000000000000.7.del";
  EXPECT_EQ(segment.relative_path(SegmentComponent::Delete), name);
  // max_value 10, then one word: documents 0 2 3 5 6 8 9 alive = 0x36d.
  const std::vector<uint8_t> body = {10, 0, 0, 0, 0x6d, 0x03, 0, 0, 0, 0, 0, 0};
  // Reading through the index's directory gives the body alone, with the footer taken off. Reading
  // the same name through `ram` gives the whole file, which is what the checksum test needs.
  auto read = index->directory().open_read(name);
  ASSERT_TRUE(read) << read.error().debug();
  auto bytes = read->read_all_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->len()), body);
  auto whole = ram.open_read(name);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(verify_footer_crc(name, *whole));
  // The new file must also be registered among the managed paths. DeletesEnv::files() below finds
  // delete files only through that list.
  EXPECT_TRUE(index->directory().meta_informations()->info.managed_paths.contains(name));
}

TEST(DeleteFile, OpenFailureIsAnOpenWriteError) {
  RamDirectory ram;
  auto counts = std::make_shared<dtest::CountingDirectory::Counts>();
  auto index = IndexBuilder().schema(koid_schema()).create(std::make_unique<dtest::CountingDirectory>(ram.box_clone(), counts));
  ASSERT_TRUE(index);
  Segment segment = index->segment(index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({1}), 4, DeleteMeta{1, 2}}));
  // The flag is raised only after the index exists, so the refused open can only be the one made
  // by write_delete_file. The counts object is shared with the directory, which lets the test
  // switch it from outside.
  counts->fail_open_write = true;
  auto written = write_delete_file(segment, BitSet::with_max_value_and_full(4));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), QuarlenErrorKind::OpenWriteError);
}

// An index of documents tagged "k<i>"; deletes target tags.
struct DeletesEnv {
  // Members are initialised in the order of their declaration, so `ram` has to stay above `index`,
  // whose initialiser clones it.
  RamDirectory ram;
  Index index = *IndexBuilder().schema(merge_schema()).create(ram.box_clone());
  DeleteQueue queue;
  // Each written segment takes the next id, which keeps its files apart from those of earlier
  // segments in the same environment.
  uint8_t next_id = 1;

  // A segment of documents with the given tags, committed without deletes.
  Segment write(const std::vector<std::string>& tags) {
    std::vector<ModelDoc> docs;
    for (const auto& t : tags) docs.push_back(ModelDoc{{}, t, {}, {}});
    // The segment is tracked with a document count of 0 and written under that meta. The true
    // count is set only on the segment returned, so callers must use the return value: max_doc,
    // and with it num_docs, comes from there.
    Segment fresh = index.segment(index.inventory().track(InnerSegmentMeta{SegmentId::from_bytes({next_id++}), 0, {}}));
    write_model_segment(fresh, docs);
    return fresh.with_max_doc(static_cast<uint32_t>(tags.size()));
  }
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper and
  // the calling test goes on.
  void delete_tag(Opstamp opstamp, const std::string& tag) {
    // Scoring is disabled because a delete needs only the matching documents, not their scores.
    auto weight = query::TermQuery(Term::from_field_text(kTag, tag), IndexRecordOption::Basic)
                      .weight(query::ScoringMode::disabled(index.schema()));
    ASSERT_TRUE(weight) << weight.error().debug();
    queue.push({opstamp, std::shared_ptr<const query::Weight>(std::move(*weight))});
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // The path set is shared with the directory, so it is read under its lock. Names come out in
    // the set's iteration order, and the tables compare whole vectors, so expected lists must
    // follow that order.
    std::shared_lock lock(index.directory().meta_informations()->mu);
    for (const auto& p : index.directory().meta_informations()->info.managed_paths) {
      if (p.native().ends_with(".del")) names.push_back(p.native());
    }
    return names;
  }
};

// An absent set means that nothing was deleted, so every document below max_doc counts as alive.
std::vector<uint32_t> alive_docs(const std::optional<BitSet>& set, uint32_t max_doc) {
  std::vector<uint32_t> out;
  for (uint32_t d = 0; d < max_doc; ++d) {
    if (!set || set->contains(d)) out.push_back(d);
  }
  return out;
}

// New segments: the documents' own opstamps decide.
TEST(ApplyDeletes, TableOfNewSegments) {
  struct Op {
    Opstamp opstamp;
    std::string tag;  // empty: an add of the next document, else a delete
  };
  struct Case {
    const char* name;
    std::vector<std::string> tags;  // the segment's documents in order
    std::vector<Op> ops;
    std::vector<uint32_t> alive;
    std::optional<Opstamp> left;  // the first operation still ahead
  };
  // In the first case the documents carry opstamps 1, 2 and 4. The delete at 3 matches document 1,
  // added at 2, and 2 < 3 removes it. In the second, the delete at 2 matches both documents but
  // removes only the one added at 1. The comparison is strict, so an add and a delete both at 5
  // leave the document alive. With the newest add at 3, the delete at 9 is not run and stays at
  // the cursor, although its tag matches document 1.
  const std::vector<Case> cases = {
      {"delete after add", {"a", "b", "c"}, {{1, ""}, {2, ""}, {3, "b"}, {4, ""}}, {0, 2}, std::nullopt},
      {"add after delete survives in the same segment", {"a", "a"}, {{1, ""}, {2, "a"}, {3, ""}}, {1}, std::nullopt},
      {"delete at the add's own opstamp spares it", {"a"}, {{5, ""}, {5, "a"}}, {0}, std::nullopt},
      {"delete matching nothing", {"a", "b"}, {{1, ""}, {2, "zz"}, {3, ""}}, {0, 1}, std::nullopt},
      {"deletes after the newest add stay ahead", {"b", "a"}, {{1, ""}, {2, "b"}, {3, ""}, {9, "a"}}, {1}, 9},
      {"no delete at all", {"a"}, {{1, ""}}, {0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeletesEnv env;
    // Taken before any delete is pushed, so the cursor starts at the first one.
    DeleteCursor cursor = env.queue.cursor();
    std::vector<Opstamp> doc_opstamps;
    // Adds and deletes go separate ways here, and only their opstamps still relate them. A case
    // therefore needs as many ops with an empty tag as it has entries in `tags`, in the same
    // order.
    for (const Op& op : c.ops) {
      if (op.tag.empty()) {
        doc_opstamps.push_back(op.opstamp);
      } else {
        env.delete_tag(op.opstamp, op.tag);
      }
    }
    Segment segment = env.write(c.tags);
    auto alive = apply_deletes(segment, cursor, doc_opstamps);
    ASSERT_TRUE(alive) << alive.error().debug();
    EXPECT_EQ(alive_docs(*alive, segment.meta().max_doc()), c.alive);
    // A bitset is returned only when something was deleted.
    EXPECT_EQ(alive->has_value(), c.alive.size() < c.tags.size());
    const DeleteOperation* ahead = cursor.get();
    EXPECT_EQ(ahead ? std::optional<Opstamp>(ahead->opstamp) : std::nullopt, c.left);
    // apply_deletes hands its result back in memory. Writing a delete file is left to
    // advance_deletes.
    EXPECT_TRUE(env.files().empty());
  }
}

TEST(ApplyDeletes, NothingPendingOpensNothing) {
  DeletesEnv env;
  DeleteCursor cursor = env.queue.cursor();
  // No file of this segment exists: opening it would fail.
  Segment ghost = env.index.segment(env.index.inventory().track(InnerSegmentMeta{SegmentId::from_bytes({0x77}), 3, {}}));
  const std::vector<Opstamp> ops = {1, 2, 3};
  auto alive = apply_deletes(ghost, cursor, ops);
  ASSERT_TRUE(alive) << alive.error().debug();
  EXPECT_FALSE(alive->has_value());
  // Opstamp 4 is newer than the newest document at 3, so this delete could not remove anything.
  // Its presence at the cursor is still enough to make apply_deletes open the segment, and the
  // open fails on the absent files.
  env.delete_tag(4, "a");
  auto failed = apply_deletes(ghost, cursor, ops);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QuarlenErrorKind::OpenReadError);
}

// A weight that fails whatever it is asked.
class FailingWeight final : public query::Weight {
 public:
  Result<query::BoxedScorer> scorer(const reader::SegmentReader&, Score) const override { return fail(); }
  Result<Explanation> explain(const reader::SegmentReader&, DocId) const override { return fail(); }
  Result<void> for_each_no_score(const reader::SegmentReader&, const query::DocRunCallback&) const override {
    return fail();
  }

 private:
  // std::unexpected converts to a Result of whatever value type, so one helper serves all three
  // overrides.
  static std::unexpected<QuarlenError> fail() { return std::unexpected(QuarlenError::internal_error("weight broke")); }
};

TEST(ApplyDeletes, FailedWeightLeavesTheCursorOnIt) {
  DeletesEnv env;
  DeleteCursor cursor = env.queue.cursor();
  env.delete_tag(2, "a");
  env.queue.push({3, std::make_shared<FailingWeight>()});
  env.delete_tag(4, "b");
  Segment segment = env.write({"a", "b"});
  // The second document's opstamp of 10 brings all three operations into range. If the newest add
  // were below 3, the failing weight would stay ahead of the cursor without being run.
  const std::vector<Opstamp> ops = {1, 10};
  auto alive = apply_deletes(segment, cursor, ops);
  ASSERT_FALSE(alive);
  EXPECT_EQ(alive.error().to_string(), "Internal error: 'weight broke'");
  ASSERT_NE(cursor.get(), nullptr);
  // The delete at 2 has been passed and the one at 4 not reached. The failing operation was not
  // skipped, so a later call with this cursor meets it again.
  EXPECT_EQ(cursor.get()->opstamp, 3u);
}

// Committed segments: the cursor's operations up to the target, against
// every document, then a delete file only when the count grows.
TEST(AdvanceDeletes, TableOfCommittedSegments) {
  struct Step {
    std::vector<std::pair<Opstamp, std::string>> deletes;
    Opstamp target;
    std::optional<DeleteMeta> meta;  // what the entry's meta records after
    std::vector<std::string> del_files;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A file is named after the step's target, not after the last delete applied: deletes at 6 and 7
  // with target 8 give "8". There k1 is already dead, so only k2 raises the count, from 1 to 2.
  // When a step's target equals the opstamp already recorded, as in the second step at 5, the
  // delete of k2 has no effect and the meta stays at one deletion.
  const std::vector<Case> cases = {
      {"a delete matching nothing writes no file", {{{{5, "zz"}}, 5, std::nullopt, {}}}},
      {"one delete, one file", {{{{5, "k1"}}, 5, DeleteMeta{1, 5}, {"5"}}}},
      {"deleting deleted documents writes no new file",
       {{{{5, "k1"}}, 5, DeleteMeta{1, 5}, {"5"}}, {{{7, "k1"}}, 7, DeleteMeta{1, 5}, {"5"}}}},
      {"twice at one opstamp changes nothing",
       {{{{5, "k1"}}, 5, DeleteMeta{1, 5}, {"5"}}, {{{5, "k2"}}, 5, DeleteMeta{1, 5}, {"5"}}}},
      {"more deletes, a newer file beside the old",
       {{{{5, "k1"}}, 5, DeleteMeta{1, 5}, {"5"}}, {{{6, "k2"}, {7, "k1"}}, 8, DeleteMeta{2, 8}, {"5", "8"}}}},
      {"deletes past the target wait", {{{{5, "k1"}, {9, "k2"}}, 6, DeleteMeta{1, 6}, {"6"}}, {{}, 9, DeleteMeta{2, 9}, {"6", "9"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeletesEnv env;
    Segment segment = env.write({"k0", "k1", "k2", "k3"});
    // The entry owns the cursor for all steps of the case, so a delete left waiting by one target
    // is picked up by a later one: with target 6 the delete at 9 stays, and target 9 applies it.
    SegmentEntry entry(segment.meta(), env.queue.cursor(), std::nullopt);
    for (const Step& step : c.steps) {
      for (const auto& [op, tag] : step.deletes) env.delete_tag(op, tag);
      // The segment is rebuilt from the entry's current meta for every step, so that it refers to
      // the delete file of the step before. With the first `segment` the earlier deletions would
      // not be visible through its meta.
      ASSERT_TRUE(advance_deletes(env.index.segment(entry.meta()), entry, step.target));
      EXPECT_EQ(entry.meta().inner().deletes, step.meta);
      std::vector<std::string> want;
      for (const auto& op : step.del_files) want.push_back(segment.id().uuid_string() + "." + op + ".del");
      // Advancing leaves older delete files where they are, so the expected list grows from "5" to
      // "5", "8".
      EXPECT_EQ(env.files(), want);
    }
  }
}

TEST(AdvanceDeletes, ThreeOfTenAtOpstampSeven) {
  DeletesEnv env;
  std::vector<std::string> tags;
  for (int i = 0; i < 10; ++i) tags.push_back("k" + std::to_string(i));
  Segment segment = env.write(tags);
  SegmentEntry entry(segment.meta(), env.queue.cursor(), std::nullopt);
  env.delete_tag(4, "k1");
  env.delete_tag(5, "k4");
  env.delete_tag(6, "k7");
  // The target 7 is past the last delete at 6, and both the meta and the file name take 7.
  // Removing 1, 4 and 7 of ten documents gives the same twelve body bytes as the bitset test
  // above.
  ASSERT_TRUE(advance_deletes(segment, entry, 7));
  EXPECT_EQ(entry.meta().inner().deletes, (DeleteMeta{3, 7}));
  EXPECT_EQ(entry.meta().num_docs(), 7u);
  const std::string name = segment.id().uuid_string() + ".7.del";
  EXPECT_EQ(entry.meta().relative_path(SegmentComponent::Delete), name);
  auto body = env.index.directory().open_read(name);
  ASSERT_TRUE(body);
  auto bytes = body->read_all_bytes();
  EXPECT_EQ(std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->len()),
            (std::vector<uint8_t>{10, 0, 0, 0, 0x6d, 0x03, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(verify_footer_crc(name, *env.ram.open_read(name)));
  // A reader of the new meta sees the documents gone.
  auto r = reader::SegmentReader::open(env.index.segment(entry.meta()));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->num_docs(), 7u);
  EXPECT_TRUE(r->is_deleted(4));
}

// A new segment's in-memory deletes reach its first delete file, joined by
// later ones; the documents' own opstamps no longer matter then.
TEST(AdvanceDeletes, InMemoryBitsetThenCommit) {
  DeletesEnv env;
  DeleteCursor cursor = env.queue.cursor();
  env.delete_tag(3, "k0");
  Segment segment = env.write({"k0", "k1", "k2"});
  // The newest add at 4 is past the delete at 3, so that delete runs now. It matches k0, added at
  // 1, and the set returned holds documents 1 and 2.
  const std::vector<Opstamp> ops = {1, 2, 4};
  auto alive = apply_deletes(segment, cursor, ops);
  ASSERT_TRUE(alive && alive->has_value());
  // The cursor is handed over after apply_deletes has moved it past opstamp 3. From here that
  // delete lives only in the bitset, so the two must go into the entry together.
  SegmentEntry entry(segment.meta(), cursor, std::move(**alive));
  env.delete_tag(5, "k2");
  ASSERT_TRUE(advance_deletes(segment, entry, 6));
  // The count of 2 joins one deletion from the in-memory set with one from the delete at 5.
  EXPECT_EQ(entry.meta().inner().deletes, (DeleteMeta{2, 6}));
  auto r = reader::SegmentReader::open(env.index.segment(entry.meta()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_deleted(0));
  EXPECT_FALSE(r->is_deleted(1));
  EXPECT_TRUE(r->is_deleted(2));
}

TEST(AdvanceDeletes, AliveSetOfAnotherSizeIsCorruption) {
  DeletesEnv env;
  Segment segment = env.write({"k0", "k1", "k2"});
  // The set covers 2 documents while the segment has 3. No delete is pending, so the size has to
  // be checked even when there is no operation to apply.
  SegmentEntry entry(segment.meta(), env.queue.cursor(), BitSet::with_max_value_and_full(2));
  auto advanced = advance_deletes(segment, entry, 4);
  ASSERT_FALSE(advanced);
  EXPECT_EQ(advanced.error().kind(), QuarlenErrorKind::DataCorruption);
  EXPECT_TRUE(env.files().empty());
}

TEST(AdvanceDeletes, FailedWriteKeepsTheMeta) {
  RamDirectory ram;
  auto counts = std::make_shared<dtest::CountingDirectory::Counts>();
  DeletesEnv env;
  // The environment's index is replaced before anything is written, so the segment lands in the
  // counting directory. `env.ram` no longer backs this index.
  env.index = *IndexBuilder().schema(merge_schema()).create(std::make_unique<dtest::CountingDirectory>(ram.box_clone(), counts));
  Segment segment = env.write({"k0", "k1"});
  SegmentEntry entry(segment.meta(), env.queue.cursor(), std::nullopt);
  env.delete_tag(3, "k0");
  // Raised only after the segment's own files are written, since those go through the same
  // directory.
  counts->fail_open_write = true;
  auto advanced = advance_deletes(segment, entry, 3);
  ASSERT_FALSE(advanced);
  EXPECT_EQ(advanced.error().kind(), QuarlenErrorKind::OpenWriteError);
  // The entry takes the new meta only once the file is written. Otherwise it would name a delete
  // file that does not exist.
  EXPECT_EQ(entry.meta().inner().deletes, std::nullopt);
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
