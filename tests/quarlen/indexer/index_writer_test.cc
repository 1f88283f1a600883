// The index writer: its stamps, its lock, commits and what they hold, the
// worker that indexes between commits and what becomes of the writer when
// that worker fails or throws; the channel and batches beneath it.

#include "quarlen/indexer/index_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <random>
#include <set>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "quarlen/directory/directory_test_util.h"
#include "quarlen/common/named_thread.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/index/metas.h"
#include "quarlen/indexer/writer_test_index.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen::indexer {
namespace {

using namespace wtest;

Index ram_index(std::unique_ptr<Directory> dir = nullptr) {
  auto index = IndexBuilder().schema(writer_schema()).create(dir ? std::move(dir) : RamDirectory().box_clone());
  EXPECT_TRUE(index) << index.error().to_string();
  return std::move(*index);
}

IndexWriter open_writer(const Index& index) {
  auto w = writer(index);
  EXPECT_TRUE(w) << w.error().to_string();
  return std::move(*w);
}

uint64_t meta_opstamp(const Index& index) {
  auto meta = index.load_metas();
  EXPECT_TRUE(meta) << meta.error().to_string();
  return meta ? meta->opstamp : ~0ull;
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

const std::string kKilledText = std::string("An error occurred in a thread: '") + kWriterKilled + "'";

TEST(IndexWriter, FirstOperationsOfANewIndexAndItsCommit) {
  Index index = ram_index();
  {
    IndexWriter w = open_writer(index);
    EXPECT_EQ(*w.add_document(keyed_doc("a")), 0u);
    EXPECT_EQ(*w.add_document(keyed_doc("b")), 1u);
    EXPECT_EQ(*w.delete_term(key_term("zzz")), 2u);
    // The updater took one stamp when it considered merges for the segment.
    EXPECT_EQ(*w.commit(), 4u);
    EXPECT_EQ(meta_opstamp(index), 4u);
    EXPECT_EQ(live_docs(index), 2u);
  }
  // A new writer goes on from the last commit's stamp.
  IndexWriter w = open_writer(index);
  EXPECT_EQ(*w.add_document(keyed_doc("c")), 4u);
}

TEST(IndexWriter, CommitWithNothingAddedTakesAStampAndKeepsTheWorkersThread) {
  Index index = ram_index();
  IndexWriter w = open_writer(index);
  EXPECT_EQ(*w.commit(), 0u);
  EXPECT_EQ(*w.commit(), 2u);
  EXPECT_EQ(meta_opstamp(index), 2u);
  // Every commit's documents are indexed on the one thread the writer
  // keeps: a commit does not start a thread.
  std::vector<std::pair<pid_t, std::string>> workers;
  w.set_indexing_hook([&](const AddOperation&) { workers.emplace_back(::gettid(), current_thread_name()); });
  for (const char* key : {"a", "b"}) {
    ASSERT_TRUE(w.add_document(keyed_doc(key)));
    ASSERT_TRUE(w.commit());
  }
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers[0].first, workers[1].first);
  EXPECT_EQ(workers[0].second, "thrd-quarlen-in");  // the name as the system keeps it
  EXPECT_EQ(workers[1].second, "thrd-quarlen-in");
  EXPECT_EQ(live_docs(index), 2u);
}

void expect_lock_busy(const Result<IndexWriter>& w) {
  ASSERT_FALSE(w);
  const auto* failure = w.error().get_if<QuarlenError::LockFailure>();
  ASSERT_NE(failure, nullptr) << w.error().debug();
  EXPECT_EQ(failure->message, std::string(kWriterLockBusy));
}

// A writer's memory budget reaches its worker: one just above the flush
// margin ends a segment after every document, and so does the smallest
// budget the writer takes, below the margin; the default keeps them in
// one. A budget the worker could not work with is refused before the lock
// is taken.
TEST(IndexWriter, MemoryBudgetSizesTheWorkersSegments) {
  struct Case {
    size_t budget;
    std::vector<uint32_t> max_docs;  // committed segments; empty: refused
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {kMemoryBudgetPerWorker, {3}, ""},
      {kFlushMargin + 50'000, {1, 1, 1}, ""},
      {24'579, {1, 1, 1}, ""},
      {24'578, {},
       "An invalid argument was passed: 'per thread memory budget (=24578) is too small. Raise the memory budget or "
       "lower the number of threads.'"},
      {kMaxMemoryBudgetPerWorker + 1, {},
       "An invalid argument was passed: 'per thread memory budget (=4000000001) is above the largest, 4000000000.'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    Index index = ram_index();
    auto w = writer_with_memory_budget(index, c.budget);
    if (c.max_docs.empty()) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().to_string(), c.refusal);
      EXPECT_TRUE(writer(index));
      continue;
    }
    ASSERT_TRUE(w) << w.error().to_string();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->add_document(keyed_doc("k" + std::to_string(i))));
    ASSERT_TRUE(w->commit());
    auto meta = index.load_metas();
    ASSERT_TRUE(meta);
    std::vector<uint32_t> max_docs;
    for (const auto& s : meta->segments) max_docs.push_back(s.max_doc());
    EXPECT_EQ(max_docs, c.max_docs);
  }
}

TEST(IndexWriter, SecondWriterInThisProcessFails) {
  Index index = ram_index();
  {
    IndexWriter w = open_writer(index);
    expect_lock_busy(writer(index));
    expect_lock_busy(writer(index));
  }
  EXPECT_TRUE(writer(index));
}

// In a child: fails (exit code 1) unless the writer of the index in
// $ZK_WRITER_LOCK_DIR is refused as busy.
TEST(WriterLockChild, WriterIsBusy) {
  const char* dir = std::getenv("ZK_WRITER_LOCK_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs as the child of SecondWriterInAnotherProcessFails";
  auto mmap = MmapDirectory::open(dir);
  ASSERT_TRUE(mmap);
  auto index = Index::open(std::make_unique<MmapDirectory>(*mmap));
  ASSERT_TRUE(index) << index.error().to_string();
  expect_lock_busy(writer(*index));
}

TEST(IndexWriter, SecondWriterInAnotherProcessFails) {
  testing::TempDir folder;
  auto mmap = MmapDirectory::open(folder.path());
  ASSERT_TRUE(mmap);
  Index index = ram_index(std::make_unique<MmapDirectory>(*mmap));
  auto child_exit = [&] {
    const testing::Child child = testing::spawn_self(
        "WriterLockChild.WriterIsBusy", {"ZK_WRITER_LOCK_DIR=" + folder.str()}, testing::ChildOutput::Discard);
    return testing::exit_code(child.pid);
  };
  {
    IndexWriter w = open_writer(index);
    EXPECT_EQ(child_exit(), 0);
  }
  // Released with the writer: the child now gets it, so its check fails.
  EXPECT_EQ(child_exit(), 1);
}

TEST(IndexWriter, DropDiscardsUncommittedWork) {
  Index index = ram_index();
  const int threads_before = thread_count();
  {
    IndexWriter w = open_writer(index);
    ASSERT_TRUE(w.add_document(keyed_doc("a")));
    ASSERT_TRUE(w.add_document(keyed_doc("b")));
    ASSERT_EQ(*w.commit(), 3u);
    ASSERT_TRUE(w.add_document(keyed_doc("c")));
    ASSERT_TRUE(w.delete_term(key_term("a")));
  }
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(meta_opstamp(index), 3u);
  EXPECT_EQ(key_counts(index, std::vector<std::string>{"a", "b", "c"}),
            (std::map<std::string, size_t>{{"a", 1}, {"b", 1}}));
}

TEST(IndexWriter, DeletesReachOnlyEarlierDocuments) {
  Index index = ram_index();
  IndexWriter w = open_writer(index);
  const std::vector<std::string> keys = {"a", "b", "c"};
  ASSERT_TRUE(w.add_document(keyed_doc("a")));
  ASSERT_TRUE(w.add_document(keyed_doc("b")));
  ASSERT_TRUE(w.delete_term(key_term("a")));
  ASSERT_TRUE(w.add_document(keyed_doc("a", "added again")));
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(key_counts(index, keys), (std::map<std::string, size_t>{{"a", 1}, {"b", 1}}));
  // A delete of committed documents, then one of nothing at all.
  ASSERT_TRUE(w.delete_term(key_term("b")));
  ASSERT_TRUE(w.delete_term(key_term("c")));
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(key_counts(index, keys), (std::map<std::string, size_t>{{"a", 1}}));
}

TEST(IndexWriter, RefusedInputTakesNoStamp) {
  Index index = ram_index();
  IndexWriter w = open_writer(index);
  EXPECT_EQ(*w.add_document(keyed_doc("a")), 0u);
  // A text where the count's number belongs.
  CompactDoc wrong = keyed_doc("wrong");
  ASSERT_TRUE(wrong.append_field_value(kCount, ReferenceValueLeaf(std::string_view("seven"))));
  auto refused = w.add_document(std::move(wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuarlenErrorKind::SchemaError) << refused.error().debug();
  // A delete on a field that is not indexed has no weight.
  auto not_indexed = w.delete_term(Term::from_field_text(wtest::kNote, "x"));
  ASSERT_FALSE(not_indexed);
  EXPECT_EQ(not_indexed.error().to_string(), "Schema error: 'Field \"note\" is not indexed.'");
  EXPECT_EQ(*w.add_document(keyed_doc("b")), 1u);
  ASSERT_TRUE(w.commit());
  // Both neighbours of the refused document share one segment.
  auto segments = index.searchable_segments();
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].meta().max_doc(), 2u);
  EXPECT_EQ(key_counts(index, std::vector<std::string>{"a", "b"}),
            (std::map<std::string, size_t>{{"a", 1}, {"b", 1}}));
}

TEST(IndexWriter, MetaJsonListsCommittedSegmentsByDecreasingMaxDoc) {
  RamDirectory ram;
  Index index = ram_index(ram.box_clone());
  IndexWriter w = open_writer(index);
  Opstamp last = 0;
  for (int n : {1, 3, 2}) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(w.add_document(keyed_doc("k" + std::to_string(i))));
    last = *w.commit();
  }
  auto raw = ram.atomic_read("meta.json");
  ASSERT_TRUE(raw);
  const auto meta = nlohmann::json::parse(raw->begin(), raw->end());
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"index_settings", "opstamp", "schema", "segments"}));
  EXPECT_EQ(meta["opstamp"], last);
  std::vector<uint32_t> max_docs;
  for (const auto& s : meta["segments"]) {
    max_docs.push_back(s.at("max_doc"));
    EXPECT_TRUE(s.at("deletes").is_null());
  }
  EXPECT_EQ(max_docs, (std::vector<uint32_t>{3, 2, 1}));
}

TEST(IndexWriter, WorkerIoFailureKillsTheWriterUntilItIsRemade) {
  RamDirectory ram;
  auto counts = std::make_shared<dtest::CountingDirectory::Counts>();
  Index index = ram_index(std::make_unique<dtest::CountingDirectory>(ram.box_clone(), counts));
  {
    counts->fail_open_write = true;  // before any worker thread reads it
    IndexWriter w = open_writer(index);
    // The worker fails at the first segment it starts; adds succeed until
    // it has gone.
    Result<Opstamp> added;
    while ((added = w.add_document(keyed_doc("a")))) {
    }
    EXPECT_EQ(added.error().to_string(), kKilledText);
    auto committed = w.commit();
    ASSERT_FALSE(committed);
    EXPECT_NE(committed.error().to_string().find("injected open failure"), std::string::npos)
        << committed.error().to_string();
    // Failed for good: nothing is accepted, nothing waits.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(w.add_document(keyed_doc("b")).error().to_string(), kKilledText);
      EXPECT_EQ(w.delete_term(key_term("b")).error().to_string(), kKilledText);
      EXPECT_EQ(w.commit().error().to_string(), kKilledText);
    }
  }
  counts->fail_open_write = false;
  EXPECT_EQ(meta_opstamp(index), 0u);
  IndexWriter w = open_writer(index);
  ASSERT_TRUE(w.add_document(keyed_doc("c")));
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(live_docs(index), 1u);
}

TEST(IndexWriter, WorkerThatThrowsKillsItsStatus) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"not an exception", [] { throw 42; }, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Index index = ram_index();
    IndexWriter w = open_writer(index);
    w.set_indexing_hook([&](const AddOperation& op) {
      if (op.opstamp == 1) c.raise();
    });
    ASSERT_TRUE(w.add_document(keyed_doc("a")));
    ASSERT_TRUE(w.add_document(keyed_doc("throws")));
    Result<Opstamp> added;
    while ((added = w.add_document(keyed_doc("later")))) {
    }
    EXPECT_EQ(added.error().to_string(), kKilledText);
    auto committed = w.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().to_string(), "An error occurred in a thread: '" + c.text + "'");
    EXPECT_EQ(w.add_document(keyed_doc("b")).error().to_string(), kKilledText);
    EXPECT_EQ(meta_opstamp(index), 0u);
  }
}

TEST(IndexWriter, DroppedWhileMergesRunLeavesNoThread) {
  Index index = ram_index();
  const int threads_before = thread_count();
  auto dropping = std::make_shared<std::atomic<bool>>(false);
  auto merging = std::make_shared<dtest::Counter>();
  {
    IndexWriter w = open_writer(index);
    // A merge starts, then waits until the writer is being dropped.
    w.segment_updater().set_merge_hook([dropping, merging](const std::vector<SegmentId>&) {
      merging->bump();
      while (!dropping->load()) std::this_thread::yield();
    });
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(w.add_document(keyed_doc("k" + std::to_string(i))));
      ASSERT_TRUE(w.commit());
    }
    ASSERT_TRUE(merging->wait_for(1));
    dropping->store(true);
  }
  EXPECT_EQ(thread_count(), threads_before);
  // The merge's end wrote nothing: meta.json still lists the eight commits.
  auto segments = index.searchable_segments();
  ASSERT_TRUE(segments);
  EXPECT_EQ(segments->size(), 8u);
  EXPECT_EQ(live_docs(index), 8u);
}

// Random adds and deletes (by key or by a body word) through the writer,
// committed in small batches so that merges run between and during them;
// after each commit every key and every word counts as in the model.
TEST(IndexWriter, CommitsAndTheirMergesMatchTheModel) {
  Index index = ram_index();
  IndexWriter w = open_writer(index);
  std::atomic<int> merges{0};
  w.segment_updater().set_merge_hook([&merges](const std::vector<SegmentId>&) { ++merges; });
  std::mt19937 rng(3601);
  const std::vector<std::string> words = {"amber", "birch", "cedar", "dune", "elm", "fern"};
  std::map<std::string, std::set<std::string>> model;  // live key -> its words
  std::vector<std::string> keys;
  for (int round = 0; round < 24; ++round) {
    for (int op = 1 + static_cast<int>(rng() % 4); op > 0; --op) {
      const unsigned pick = rng() % 6;
      if (pick == 0 && !keys.empty()) {
        const std::string& key = keys[rng() % keys.size()];
        ASSERT_TRUE(w.delete_term(key_term(key)));
        model.erase(key);
      } else if (pick == 1) {
        const std::string& word = words[rng() % words.size()];
        ASSERT_TRUE(w.delete_term(Term::from_field_text(kBody, word)));
        std::erase_if(model, [&](const auto& kv) { return kv.second.contains(word); });
      } else {
        const std::string key = "d" + std::to_string(keys.size());
        std::set<std::string> body;
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) body.insert(words[rng() % words.size()]);
        std::string text;
        for (const auto& b : body) text += b + " ";
        ASSERT_TRUE(w.add_document(keyed_doc(key, text)));
        keys.push_back(key);
        model[key] = body;
      }
    }
    ASSERT_TRUE(w.commit());
    // Every other round the next operations race the merges.
    if (round % 2 == 0) w.segment_updater().wait_merging_threads();
    std::map<std::string, size_t> want_keys;
    for (const auto& [key, body] : model) want_keys[key] = 1;
    ASSERT_EQ(key_counts(index, keys), want_keys) << "round " << round;
    const collector::Searcher s = committed(index);
    for (const auto& word : words) {
      const auto want = static_cast<size_t>(
          std::count_if(model.begin(), model.end(), [&](const auto& kv) { return kv.second.contains(word); }));
      auto found = s.count(query::TermQuery(Term::from_field_text(kBody, word), IndexRecordOption::Basic));
      ASSERT_TRUE(found);
      ASSERT_EQ(*found, want) << word << " in round " << round;
    }
  }
  EXPECT_GT(merges.load(), 0);
  auto segments = index.searchable_segments();
  ASSERT_TRUE(segments);
  EXPECT_LT(segments->size(), 24u);
}

// ---- the worker's segments ----

// Runs a worker over `batches` (document sizes) until the channel closes;
// the max_doc of each segment it handed over.
std::multiset<uint32_t> segments_of_batches(const std::vector<size_t>& batches, size_t budget) {
  Index index = ram_index();
  DeleteQueue queue;
  auto updater = SegmentUpdater::create(index, Stamper(0), queue.cursor(), 1);
  EXPECT_TRUE(updater) << updater.error().to_string();
  std::multiset<uint32_t> out;
  {
    auto [sender, receiver] = bounded_channel<AddBatch>(batches.size() + 1);
    Opstamp next = 0;
    for (size_t n : batches) {
      AddBatch batch;
      for (size_t i = 0; i < n; ++i) batch.push_back({next++, keyed_doc("k")});
      EXPECT_TRUE(sender.send(std::move(batch)));
    }
    EXPECT_TRUE(sender.send(AddBatch()));  // empty batches are skipped
    IndexingWorker worker{index, *updater, receiver, queue.cursor(), budget, nullptr};
    { auto closing = std::move(sender); }
    auto ran = worker.run();
    EXPECT_TRUE(ran) << ran.error().to_string();
  }
  for (const SegmentMeta& m : updater->uncommitted_metas()) out.insert(m.max_doc());
  updater->kill_and_join();
  return out;
}

TEST(IndexingWorker, FlushesOnlyBetweenBatches) {
  const std::vector<size_t> batches = {1, 3, 6, 2, 5};
  // A budget this small is passed after every batch: one segment each,
  // the batch of six (kept on the heap) included.
  EXPECT_EQ(segments_of_batches(batches, kFlushMargin + 50'000), (std::multiset<uint32_t>{1, 2, 3, 5, 6}));
  EXPECT_EQ(segments_of_batches(batches, kMemoryBudgetPerWorker), (std::multiset<uint32_t>{17}));
}

// ---- channel and batches ----

TEST(AddBatch, KeepsFourInPlaceThenSpillsInOrder) {
  AddBatch batch;
  for (Opstamp i = 0; i < 6; ++i) {
    batch.push_back({i, keyed_doc("k" + std::to_string(i))});
    EXPECT_EQ(batch.spilled(), i >= AddBatch::kInline) << i;
  }
  AddBatch moved = std::move(batch);
  EXPECT_TRUE(batch.empty());
  std::vector<Opstamp> order;
  for (const AddOperation& op : moved) order.push_back(op.opstamp);
  EXPECT_EQ(order, (std::vector<Opstamp>{0, 1, 2, 3, 4, 5}));
  AddBatch small;
  small.push_back({9, keyed_doc("x")});
  small = std::move(moved);
  EXPECT_EQ(small.size(), 6u);
  EXPECT_EQ(small.front().opstamp, 0u);
}

TEST(Channel, ClosesWithItsLastSenderAndFailsWithoutReceivers) {
  auto [sender, receiver] = bounded_channel<int>(2);
  {
    Sender<int> second = sender;
    EXPECT_TRUE(second.send(1));
  }
  EXPECT_TRUE(sender.send(2));
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), std::nullopt);

  // A sender blocked on a full channel is released when the last reader goes.
  auto [full, reader] = bounded_channel<int>(1);
  ASSERT_TRUE(full.send(1));
  bool sent = true;
  std::thread blocked([&, &full = full] { sent = full.send(2); });
  { auto gone = std::move(reader); }
  blocked.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(full.send(3));
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
