// The segment updater driven without an index writer: segments built by the
// segment writer are handed to it as a worker would, deletes go to the
// delete queue, and commits are asked for directly. Its registers, meta.json
// and merges are compared against a model of the documents.

#include "quarlen/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarlen/common/log.h"
#include "quarlen/directory/directory_test_util.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/index/segment.h"
#include "quarlen/indexer/deletes.h"
#include "quarlen/indexer/log_merge_policy.h"
#include "quarlen/indexer/merge_test_docs.h"
#include "quarlen/indexer/segment_writer.h"
#include "quarlen/query/term_query.h"
#include "quarlen/reader/segment_reader.h"
#include "quarlen/support/log_capture.h"

namespace zelkor::quarlen::indexer {
namespace {

// The documents of the model: their tags in stamp order, and which are alive.
struct ModelEntry {
  Opstamp opstamp;
  std::string tag;
  bool alive = true;
};

// A tiny stand-in for the index writer: stamps every document and delete,
// builds each segment like its worker and hands it to the updater.
struct Driver {
  RamDirectory ram;
  Index index;
  DeleteQueue queue;
  Stamper stamper{0};
  std::optional<SegmentUpdater> updater;
  std::vector<ModelEntry> model;  // every document added
  std::map<std::string, size_t> committed_counts;  // live documents per tag at the last commit

  // On `directory`, or in memory.
  explicit Driver(size_t merge_threads = 4, std::unique_ptr<Directory> directory = nullptr)
      : index(*IndexBuilder().schema(merge_schema()).create(directory ? std::move(directory) : ram.box_clone())) {
    auto created = SegmentUpdater::create(index, stamper, queue.cursor(), merge_threads);
    EXPECT_TRUE(created) << created.error().debug();
    updater.emplace(std::move(*created));
  }

  // One new segment of documents with these tags.
  Result<void> add_segment(const std::vector<std::string>& tags) {
    Segment segment = index.new_segment();
    DeleteCursor cursor = queue.cursor();
    auto writer = SegmentWriter::for_segment(1'000'000, segment);
    if (!writer) return std::unexpected(writer.error());
    for (const std::string& tag : tags) {
      const Opstamp opstamp = stamper.stamp();
      if (&tag == &tags.front()) cursor.skip_to(opstamp);
      ZK_CHECK(writer->add_document(opstamp, to_doc(ModelDoc{{"w" + tag}, tag, {}, {}})));
      model.push_back({opstamp, tag});
    }
    const std::vector<Opstamp> opstamps = ZK_TRY(std::move(*writer).finalize());
    segment = segment.with_max_doc(static_cast<uint32_t>(tags.size()));
    std::optional<BitSet> alive = ZK_TRY(apply_deletes(segment, cursor, opstamps));
    return updater->schedule_add_segment(SegmentEntry(segment.meta(), cursor, std::move(alive))).wait();
  }

  void delete_tag(const std::string& tag) {
    auto weight = query::TermQuery(Term::from_field_text(kTag, tag), IndexRecordOption::Basic)
                      .weight(query::ScoringMode::disabled(index.schema()));
    ASSERT_TRUE(weight) << weight.error().debug();
    const Opstamp opstamp = stamper.stamp();
    queue.push({opstamp, std::shared_ptr<const query::Weight>(std::move(*weight))});
    for (ModelEntry& e : model) {
      if (e.tag == tag && e.opstamp < opstamp) e.alive = false;
    }
  }

  Result<Opstamp> commit() {
    auto opstamp = updater->schedule_commit(stamper.stamp(), std::nullopt).wait();
    if (opstamp) {
      committed_counts.clear();
      for (const ModelEntry& e : model) {
        if (e.alive) ++committed_counts[e.tag];
      }
    }
    return opstamp;
  }

  // The live documents per tag over the segments meta.json lists, each
  // counted through a term query.
  std::map<std::string, size_t> searched_counts() const {
    std::map<std::string, size_t> counts;
    auto segments = index.searchable_segments();
    EXPECT_TRUE(segments) << segments.error().debug();
    if (!segments) return counts;
    std::set<std::string> tags;
    for (const ModelEntry& e : model) tags.insert(e.tag);
    for (const Segment& segment : *segments) {
      auto reader = reader::SegmentReader::open(segment);
      EXPECT_TRUE(reader) << reader.error().debug();
      if (!reader) continue;
      for (const std::string& tag : tags) {
        auto weight = query::TermQuery(Term::from_field_text(kTag, tag), IndexRecordOption::Basic)
                          .weight(query::ScoringMode::disabled(index.schema()));
        auto n = (*weight)->count(*reader);
        EXPECT_TRUE(n);
        if (n && *n > 0) counts[tag] += *n;
      }
    }
    return counts;
  }

  // Files of the directory that belong to no segment meta.json lists.
  std::vector<std::string> leftover_files() const {
    std::set<std::string> stems;
    for (const SegmentId& id : meta_json_ids()) stems.insert(id.uuid_string());
    std::vector<std::string> leftovers;
    std::shared_lock lock(index.directory().meta_informations()->mu);
    for (const auto& path : index.directory().meta_informations()->info.managed_paths) {
      if (path.native() != "meta.json" && !stems.contains(path.native().substr(0, 32))) leftovers.push_back(path);
    }
    return leftovers;
  }

  std::vector<SegmentId> meta_json_ids() const {
    std::vector<SegmentId> ids;
    auto metas = index.load_metas();
    EXPECT_TRUE(metas) << metas.error().debug();
    if (metas) {
      for (const SegmentMeta& m : metas->segments) ids.push_back(m.id());
    }
    return ids;
  }
};

// Holds every merge at its start until opened.
struct MergeGate {
  dtest::Counter started;
  dtest::Gate gate;
  void install(const SegmentUpdater& updater) {
    updater.set_merge_hook([this](const std::vector<SegmentId>&) {
      started.bump();
      gate.pass();
    });
  }
};

std::string tag_of(size_t segment, size_t doc) { return "s" + std::to_string(segment) + "d" + std::to_string(doc); }

TEST(SegmentUpdater, CommitWithoutSegmentsWritesAnEmptyList) {
  Driver d;
  auto opstamp = d.updater->schedule_commit(7, std::nullopt).wait();
  ASSERT_TRUE(opstamp) << opstamp.error().debug();
  EXPECT_EQ(*opstamp, 7u);
  auto metas = d.index.load_metas();
  ASSERT_TRUE(metas);
  EXPECT_TRUE(metas->segments.empty());
  EXPECT_EQ(metas->opstamp, 7u);
  EXPECT_EQ(d.updater->load_meta()->opstamp, 7u);
}

TEST(SegmentUpdater, CommitListsSegmentsByDecreasingMaxDoc) {
  Driver d;
  for (size_t n : {2, 5, 1, 3}) {
    std::vector<std::string> tags(n, "t");
    ASSERT_TRUE(d.add_segment(tags));
  }
  EXPECT_EQ(d.updater->uncommitted_metas().size(), 4u);
  // Every consideration of merges takes one stamp: 11 documents, 4 adds.
  EXPECT_EQ(d.stamper.peek(), 15u);
  auto opstamp = d.commit();
  ASSERT_TRUE(opstamp) << opstamp.error().debug();
  EXPECT_EQ(*opstamp, 15u);
  EXPECT_TRUE(d.updater->uncommitted_metas().empty());
  EXPECT_EQ(d.updater->committed_metas().size(), 4u);
  auto metas = d.index.load_metas();
  ASSERT_TRUE(metas);
  std::vector<uint32_t> sizes;
  for (const SegmentMeta& m : metas->segments) sizes.push_back(m.max_doc());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{5, 3, 2, 1}));
  EXPECT_EQ(metas->opstamp, 15u);
}

TEST(SegmentUpdater, AllDeletedSegmentLeavesMetaJsonAndItsFilesGo) {
  Driver d;
  ASSERT_TRUE(d.add_segment({"a", "a"}));
  ASSERT_TRUE(d.add_segment({"b"}));
  ASSERT_TRUE(d.commit());
  const std::vector<SegmentId> before = d.meta_json_ids();
  ASSERT_EQ(before.size(), 2u);
  d.delete_tag("a");
  ASSERT_TRUE(d.commit());
  const std::vector<SegmentId> after = d.meta_json_ids();
  ASSERT_EQ(after.size(), 1u);
  const SegmentId gone = before[0] == after[0] ? before[1] : before[0];
  EXPECT_EQ(d.searched_counts(), d.committed_counts);
  // The commit's collection ran while the commit still held the dropped
  // entry's copy; the next one removes the files.
  ASSERT_TRUE(d.commit());
  for (const auto& path : d.index.directory().meta_informations()->info.managed_paths) {
    EXPECT_FALSE(path.native().starts_with(gone.uuid_string())) << path;
  }
}

TEST(SegmentUpdater, AfterTheKillNothingIsScheduledAndQueuedTasksWriteNothing) {
  Driver d;
  ASSERT_TRUE(d.add_segment({"a"}));
  ASSERT_TRUE(d.commit());
  // The first commit holds the updater thread in its garbage collection,
  // after writing meta.json, until the meta lock is free.
  auto meta_lock = d.index.directory().wrapped().acquire_lock(META_LOCK);
  ASSERT_TRUE(meta_lock);
  std::optional<DirectoryLock> held_lock(std::move(*meta_lock));
  auto first = d.updater->schedule_commit(50, std::nullopt);
  // Written before the collection blocks (a hang fails by the suite's
  // timeout).
  while (d.updater->load_meta()->opstamp != 50) std::this_thread::yield();
  auto second = d.updater->schedule_commit(60, std::nullopt);
  d.updater->mark_killed();
  auto refused_commit = d.updater->schedule_commit(70, std::nullopt).wait();
  ASSERT_FALSE(refused_commit);
  EXPECT_EQ(refused_commit.error().to_string(), "System error.'Segment updater killed'");
  Segment segment = d.index.new_segment();
  auto refused_add = d.updater->schedule_add_segment(SegmentEntry(segment.meta(), d.queue.cursor(), std::nullopt)).wait();
  ASSERT_FALSE(refused_add);
  EXPECT_EQ(refused_add.error().to_string(), "System error.'Segment updater killed'");
  held_lock.reset();
  EXPECT_EQ(std::move(first).wait().value_or(0), 50u);
  EXPECT_EQ(std::move(second).wait().value_or(0), 60u) << "a queued commit still answers its opstamp";
  auto metas = d.index.load_metas();
  ASSERT_TRUE(metas);
  EXPECT_EQ(metas->opstamp, 50u) << "nothing is written after the kill";
  EXPECT_EQ(d.updater->load_meta()->opstamp, 50u);
}

// A commit that fails writing a delete file changes nothing; one that fails
// writing meta.json keeps the committed registers but not the active meta.
// Either way the next commit publishes everything.
TEST(SegmentUpdater, FailedCommitIsRetriedByTheNext) {
  struct Case {
    const char* name;
    bool fail_delete_file;  // else fail the write of meta.json
    size_t uncommitted_after;
  };
  for (const Case& c : {Case{"delete file", true, 1}, Case{"meta.json", false, 0}}) {
    SCOPED_TRACE(c.name);
    auto counts = std::make_shared<dtest::CountingDirectory::Counts>();
    RamDirectory ram;
    Driver d(4, std::make_unique<dtest::CountingDirectory>(ram.box_clone(), counts));
    ASSERT_TRUE(d.add_segment({"a", "b"}));
    auto first = d.commit();
    ASSERT_TRUE(first);
    ASSERT_TRUE(d.add_segment({"c"}));
    // A delete needs a delete file at the commit, whose registration would
    // already fail an atomic write.
    if (c.fail_delete_file) d.delete_tag("a");
    (c.fail_delete_file ? counts->fail_open_write : counts->fail_atomic_write) = true;
    auto failed = d.updater->schedule_commit(d.stamper.stamp(), std::nullopt).wait();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.fail_delete_file ? QuarlenErrorKind::OpenWriteError : QuarlenErrorKind::IoError);
    counts->fail_open_write = counts->fail_atomic_write = false;
    EXPECT_EQ(d.index.load_metas()->opstamp, *first);
    EXPECT_EQ(d.updater->load_meta()->opstamp, *first);
    EXPECT_EQ(d.updater->uncommitted_metas().size(), c.uncommitted_after);
    ASSERT_TRUE(d.commit());
    EXPECT_EQ(d.meta_json_ids().size(), 2u);
    EXPECT_EQ(d.searched_counts(), d.committed_counts);
  }
}

// Random segments, deletes and commits; after every commit and the merges
// it starts, the committed index answers every tag as the model does.
TEST(SegmentUpdater, MergesMatchTheModel) {
  Driver d;
  std::atomic<int> merges{0};
  d.updater->set_merge_hook([&](const std::vector<SegmentId>&) { ++merges; });
  std::mt19937 rng(36);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 12; ++i) vocabulary.push_back("v" + std::to_string(i));
  size_t segments_added = 0;
  for (int round = 0; round < 20; ++round) {
    const int segments = 1 + static_cast<int>(rng() % 2);
    for (int s = 0; s < segments; ++s) {
      std::vector<std::string> tags(1 + rng() % 6);
      for (auto& t : tags) t = vocabulary[rng() % vocabulary.size()];
      ASSERT_TRUE(d.add_segment(tags));
      ++segments_added;
      if (rng() % 3 == 0) d.delete_tag(vocabulary[rng() % vocabulary.size()]);
    }
    auto committed = d.commit();
    ASSERT_TRUE(committed) << committed.error().debug();
    d.updater->wait_merging_threads();
    ASSERT_EQ(d.searched_counts(), d.committed_counts) << "round " << round;
    ASSERT_EQ(d.updater->load_meta()->opstamp, *committed) << "a merge never moves the commit point";
  }
  EXPECT_GT(merges.load(), 0) << "eight segments of a level are merged";
  EXPECT_LT(d.meta_json_ids().size(), segments_added);
  // Once no merge runs, the next collection leaves only the files of the
  // segments meta.json lists: merges' leftovers are gone.
  ASSERT_TRUE(d.commit());
  d.updater->wait_merging_threads();
  EXPECT_EQ(d.leftover_files(), std::vector<std::string>{});
}

TEST(SegmentUpdater, UncommittedMergeEndingAfterACommitReplacesCommittedSources) {
  Driver d;
  MergeGate held;
  held.install(*d.updater);
  for (size_t s = 0; s < 8; ++s) ASSERT_TRUE(d.add_segment({tag_of(s, 0), tag_of(s, 1)}));
  ASSERT_TRUE(held.started.wait_for(1));
  auto committed = d.commit();
  ASSERT_TRUE(committed);
  EXPECT_EQ(d.meta_json_ids().size(), 8u);
  held.gate.open();
  d.updater->wait_merging_threads();
  const std::vector<SegmentId> ids = d.meta_json_ids();
  ASSERT_EQ(ids.size(), 1u);
  auto metas = d.index.load_metas();
  ASSERT_TRUE(metas);
  EXPECT_EQ(metas->segments[0].max_doc(), 16u);
  EXPECT_EQ(metas->opstamp, *committed);
  EXPECT_EQ(d.updater->committed_metas().size(), 1u);
  EXPECT_TRUE(d.updater->uncommitted_metas().empty());
  EXPECT_EQ(d.searched_counts(), d.committed_counts);
  EXPECT_EQ(d.leftover_files(), std::vector<std::string>{}) << "the end of the merge collects its sources";
}

TEST(SegmentUpdater, SourceDeletedWholeDuringItsMergeDiscardsTheResult) {
  qtest::LogCapture warnings;
  Driver d;
  MergeGate held;
  held.install(*d.updater);
  for (size_t s = 0; s < 8; ++s) ASSERT_TRUE(d.add_segment({tag_of(s, 0)}));
  ASSERT_TRUE(held.started.wait_for(1));
  d.delete_tag(tag_of(3, 0));
  ASSERT_TRUE(d.commit());
  EXPECT_EQ(d.meta_json_ids().size(), 7u);
  held.gate.open();
  d.updater->wait_merging_threads();
  EXPECT_TRUE(warnings.contains("couldn't find segment in SegmentManager"));
  EXPECT_EQ(d.meta_json_ids().size(), 7u);
  EXPECT_EQ(d.updater->committed_metas().size(), 7u);
  EXPECT_EQ(d.searched_counts(), d.committed_counts);
}

TEST(SegmentUpdater, DeleteDuringAMergeIsAppliedAtItsEndOrAtTheNextCommit) {
  for (bool commit_before_end : {true, false}) {
    SCOPED_TRACE(commit_before_end ? "commit before the end" : "commit after the end");
    Driver d;
    MergeGate held;
    held.install(*d.updater);
    ASSERT_TRUE(d.add_segment({"keep"}));
    ASSERT_TRUE(d.commit());
    for (size_t s = 0; s < 8; ++s) ASSERT_TRUE(d.add_segment({tag_of(s, 0), tag_of(s, 1)}));
    ASSERT_TRUE(held.started.wait_for(1));
    d.delete_tag(tag_of(5, 1));
    if (commit_before_end) {
      ASSERT_TRUE(d.commit());
    }
    held.gate.open();
    d.updater->wait_merging_threads();
    if (!commit_before_end) {
      // The merge ended among the uncommitted segments, the delete still
      // ahead of the merged segment's cursor.
      ASSERT_EQ(d.updater->uncommitted_metas().size(), 1u);
      EXPECT_EQ(d.updater->uncommitted_metas()[0].num_docs(), 16u);
      ASSERT_TRUE(d.commit());
    }
    std::vector<SegmentMeta> merged;
    auto metas = d.index.load_metas();
    ASSERT_TRUE(metas);
    for (const SegmentMeta& m : metas->segments) {
      if (m.max_doc() == 16) merged.push_back(m);
    }
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].num_deleted_docs(), 1u);
    EXPECT_EQ(d.searched_counts(), d.committed_counts);
    EXPECT_EQ(d.searched_counts().count(tag_of(5, 1)), 0u);
  }
}

TEST(SegmentUpdater, StartMergeRefusesSegmentsOfBothRegisters) {
  qtest::LogCapture warnings;
  Driver d;
  ASSERT_TRUE(d.add_segment({"a"}));
  ASSERT_TRUE(d.commit());
  ASSERT_TRUE(d.add_segment({"b"}));
  std::vector<SegmentId> ids = {d.updater->committed_metas()[0].id(), d.updater->uncommitted_metas()[0].id()};
  auto started = d.updater->start_merge(MergeOperation(d.updater->merge_operations(), 0, ids)).wait();
  ASSERT_FALSE(started);
  const std::string text =
      "An invalid argument was passed: 'Merge operation sent for segments that are not all uncommitted or committed.'";
  EXPECT_EQ(started.error().to_string(), text);
  EXPECT_TRUE(warnings.contains("Starting the merge failed for the following reason. This is not fatal. " + text));
  EXPECT_TRUE(d.updater->merge_operations().list().empty()) << "the refused operation is gone";
}

// An exception inside a merge answers the merge's waiter, and the one merge
// thread goes on to run the next merge.
TEST(SegmentUpdater, ExceptionInAMergeIsReportedAndTheThreadLives) {
  Driver d(1);
  ASSERT_TRUE(d.add_segment({"a"}));
  ASSERT_TRUE(d.add_segment({"b"}));
  std::vector<SegmentId> ids;
  for (const SegmentMeta& m : d.updater->uncommitted_metas()) ids.push_back(m.id());
  struct Case {
    std::function<void()> thrower;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("disk on fire"); }, "System error.'Merge thread panicked: disk on fire'"},
      {[] { throw std::bad_alloc(); }, "System error.'Merge thread panicked: std::bad_alloc'"},
      {[] { throw 42; }, "System error.'Merge thread panicked: UNKNOWN'"},
  };
  for (const Case& c : cases) {
    d.updater->set_merge_hook([&](const std::vector<SegmentId>&) { c.thrower(); });
    auto merged = d.updater->start_merge(MergeOperation(d.updater->merge_operations(), d.stamper.stamp(), ids)).wait();
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().to_string(), c.text);
  }
  d.updater->set_merge_hook(nullptr);
  auto merged = d.updater->start_merge(MergeOperation(d.updater->merge_operations(), d.stamper.stamp(), ids)).wait();
  ASSERT_TRUE(merged) << merged.error().debug();
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->max_doc(), 2u);
  ASSERT_EQ(d.updater->uncommitted_metas().size(), 1u);
  EXPECT_EQ(d.updater->uncommitted_metas()[0].id(), (*merged)->id());
}

// A task that throws (here while it plans merges) answers its waiter, and
// the updater thread runs the next task.
TEST(SegmentUpdater, TaskThatThrowsStillAnswersItsWaiter) {
  struct ThrowingPolicy final : MergePolicy {
    std::string debug() const override { return "ThrowingPolicy"; }
    std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override {
      throw std::bad_alloc();
    }
  };
  Driver d;
  d.updater->set_merge_policy(std::make_shared<ThrowingPolicy>());
  auto added = d.add_segment({"a"});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_string(),
            "System error.'A segment_updater future did not succeed. This should never happen.'");
  d.updater->set_merge_policy(std::make_shared<LogMergePolicy>());
  auto committed = d.commit();
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(d.meta_json_ids().size(), 1u) << "the add itself was done before the throw";
}

TEST(SegmentUpdater, CommittingAwayEveryDocumentLeavesNoSegment) {
  Driver d;
  ASSERT_TRUE(d.add_segment({"x"}));
  ASSERT_TRUE(d.add_segment({"x"}));
  ASSERT_TRUE(d.commit());
  d.delete_tag("x");
  ASSERT_TRUE(d.commit());  // both dropped from meta.json by the save
  EXPECT_TRUE(d.meta_json_ids().empty());
  EXPECT_TRUE(d.updater->committed_metas().empty());
}

// A writer dropped while a merge of committed segments runs: the merge is
// let go only after the kill, ends without writing meta.json, and the
// drop returns with every thread of the updater joined.
TEST(SegmentUpdater, DropWhileMergingLeavesNoThreadAndWritesNothing) {
  const int threads_before = static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                            std::filesystem::directory_iterator()));
  auto d = std::make_unique<Driver>();
  MergeGate held;
  held.install(*d->updater);
  for (size_t s = 0; s < 8; ++s) ASSERT_TRUE(d->add_segment({tag_of(s, 0)}));
  ASSERT_TRUE(held.started.wait_for(1));
  ASSERT_TRUE(d->commit());
  // A second level of eight, whose merge queues behind nothing: four merge
  // threads, so it starts and is held as well.
  for (size_t s = 8; s < 16; ++s) ASSERT_TRUE(d->add_segment({tag_of(s, 0)}));
  ASSERT_TRUE(held.started.wait_for(2));
  const std::vector<SegmentId> listed = d->meta_json_ids();
  EXPECT_EQ(dtest::threads_named("segment_updater"), 1);
  EXPECT_EQ(dtest::threads_named("merge_thread_0") + dtest::threads_named("merge_thread_1") +
                dtest::threads_named("merge_thread_2") + dtest::threads_named("merge_thread_3"),
            4);
  d->updater->mark_killed();
  held.gate.open();
  d->updater.reset();  // the last handle: joins
  EXPECT_EQ(d->meta_json_ids(), listed);
  const int threads_after = static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                           std::filesystem::directory_iterator()));
  EXPECT_EQ(threads_after, threads_before);
  EXPECT_EQ(dtest::threads_named("segment_updater"), 0);
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
