// Searchers and index readers: the statistics over a generation, document
// fetch, counts and explanations through a searcher; generation ids, reloads
// on demand and after commits (in memory and on disk), failed reloads, the
// never-reload mode, searches racing with commits; warming.

#include "quarlen/collector/searcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <condition_variable>
#include <thread>

#include "quarlen/collector/index_reader.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/collector/warming.h"
#include "quarlen/common/named_thread.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/document/codec.h"
#include "quarlen/query/all_query.h"
#include "quarlen/query/index_fixture.h"
#include "quarlen/query/term_query.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen::collector {
namespace {

using qtest::kBody;
using qtest::kNote;
using qtest::kTags;
using qtest::text_term;

// The reader is a local that ends with this call, while the returned searcher goes on working with
// the generation it was given. Under the manual policy a later commit changes nothing for it, so
// tests commit first and call this afterwards.
Searcher manual_searcher(const qtest::TestIndex& index) {
  auto r = reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into();
  EXPECT_TRUE(r) << r.error().to_string();
  return r->searcher();
}

// Segment 0: "a b" ×3 and "c"; segment 1: "a" ×2, "b b b" with a note.
void fill(qtest::TestIndex& index) {
  // Document ids follow the order of the list, so "c" is document 3 of segment 0. The body tokens
  // here are 2 + 2 + 2 + 1 = 7, and several tests below count on these numbers.
  index.add_segment({{{kBody, "a b"}}, {{kBody, "a b"}}, {{kBody, "a b"}}, {{kBody, "c"}}});
  index.add_segment({{{kBody, "a"}, {kTags, "t"}}, {{kBody, "a"}}, {{kBody, "b b b"}, {kNote, "kept"}}});
}

TEST(Searcher, StatisticsCountDeletedDocuments) {
  qtest::TestIndex index;
  fill(index);
  // Takes out one "a b" and the only "c", so that one term loses part of its documents and another
  // loses all of them.
  index.delete_docs(0, {0, 3});
  index.commit();
  const Searcher s = manual_searcher(index);
  EXPECT_EQ(*s.total_num_docs(), 7u);
  // 7 body tokens from segment 0 and 1 + 1 + 3 = 5 from segment 1. The tokens of the deleted
  // documents are still in the sum.
  EXPECT_EQ(*s.total_num_tokens(kBody), 12u);
  EXPECT_EQ(*s.total_num_tokens(kTags), 1u);
  EXPECT_EQ(*s.doc_freq(text_term(kBody, "a")), 5u);
  // The one document with "c" is deleted, yet the frequency stays 1. Scores built on these
  // statistics therefore do not move when a document is merely deleted.
  EXPECT_EQ(*s.doc_freq(text_term(kBody, "c")), 1u);
  EXPECT_EQ(*s.doc_freq(text_term(kBody, "zzz")), 0u);
  // Counts see only alive documents.
  EXPECT_EQ(*s.count(query::TermQuery(text_term(kBody, "a"), IndexRecordOption::WithFreqs)), 4u);
  // 7 documents less the 2 deleted ones. The count of "a" above drops by one only, from 5 to 4,
  // because "c" never matched it.
  EXPECT_EQ(*s.count(query::AllQuery()), 5u);
}

TEST(Searcher, EmptyGeneration) {
  qtest::TestIndex index;
  const Searcher s = manual_searcher(index);
  // Nothing was added, yet the reader still builds a generation, with the first id and no
  // segments.
  EXPECT_EQ(s.generation().generation_id, 0u);
  EXPECT_TRUE(s.segment_readers().empty());
  EXPECT_EQ(*s.total_num_docs(), 0u);
  EXPECT_EQ(*s.doc_freq(text_term(kBody, "a")), 0u);
  EXPECT_EQ(*s.count(query::AllQuery()), 0u);
  // With no segment to visit, the search must succeed with an empty list and not report an error.
  auto hits = s.search(query::TermQuery(text_term(kBody, "a"), IndexRecordOption::WithFreqs),
                       TopBySortKeyCollector(0, 10));
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

TEST(Searcher, FetchesStoredDocuments) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  const Searcher s = manual_searcher(index);
  // The address is segment ordinal, then document id within the segment: {1, 2} is "b b b" with
  // its note.
  auto doc = s.doc(DocAddress{1, 2});
  ASSERT_TRUE(doc) << doc.error().to_string();
  CompactDoc want;
  ASSERT_TRUE(want.append_field_value(kBody, ReferenceValueLeaf(std::string_view("b b b"))));
  ASSERT_TRUE(want.append_field_value(kNote, ReferenceValueLeaf(std::string_view("kept"))));
  // Compares the encoded bytes, not just the values, so `want` must be filled in the same field
  // order as the stored document: body first, then note.
  EXPECT_TRUE(std::ranges::equal(doc->node_data(), want.node_data()));
  ASSERT_EQ(doc->num_field_values(), 2u);
  EXPECT_EQ(doc->field_value_addrs()[0].field, kBody.id);
  EXPECT_EQ(doc->field_value_addrs()[1].field, kNote.id);
  // A document without stored fields.
  auto bare = s.doc(DocAddress{1, 1});
  ASSERT_TRUE(bare);
  // Document 1 of segment 1 was given the body "a" and nothing else, so one value comes back.
  EXPECT_EQ(bare->num_field_values(), 1u);
  auto none = s.doc(DocAddress{0, 3});
  ASSERT_TRUE(none);
  // Only ordinals 0 and 1 exist. A segment ordinal past the end must come back as an invalid
  // argument.
  auto bad = s.doc(DocAddress{2, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), QuarlenErrorKind::InvalidArgument);
}

// The stored form opens with the number of fields as a variable-length integer whose last byte has
// its high bit set. So 0x80 is a complete 0, 0x81 a complete 1, and 0x05 asks for a further byte.
TEST(Searcher, StoredDocumentForms) {
  // Count 0: no field at all.
  auto empty = deserialize_stored_doc(std::vector<uint8_t>{0x80}, kDocStoreVersion);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->field_values().size(), 0u);
  // A count whose last byte lacks the end bit.
  auto truncated = deserialize_stored_doc(std::vector<uint8_t>{0x05}, kDocStoreVersion);
  ASSERT_FALSE(truncated);
  EXPECT_NE(QuarlenError(truncated.error()).to_string().find("Reach end of buffer while reading VInt"),
            std::string::npos)
      << QuarlenError(truncated.error()).to_string();
  // One entry announced, fewer than 4 bytes for its field id.
  auto short_id = deserialize_stored_doc(std::vector<uint8_t>{0x81, 0, 0}, kDocStoreVersion);
  // 0x81 promises one field, but only two bytes follow it, so the read of the field id fails
  // instead of yielding a partial document.
  ASSERT_FALSE(short_id);
  EXPECT_NE(QuarlenError(short_id.error()).to_string().find("failed to fill whole buffer"), std::string::npos)
      << QuarlenError(short_id.error()).to_string();
}

TEST(Searcher, ExplanationRootIsTheScore) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  const Searcher s = manual_searcher(index);
  const query::TermQuery q(text_term(kBody, "b"), IndexRecordOption::WithFreqs);
  auto hits = s.search(q, TopBySortKeyCollector(0, 10));
  ASSERT_TRUE(hits);
  // Three documents of segment 0 and "b b b" in segment 1.
  ASSERT_EQ(hits->size(), 4u);
  for (const auto& hit : *hits) {
    auto e = s.explain(q, hit.doc);
    ASSERT_TRUE(e) << e.error().to_string();
    // Equal bits, not nearly equal values: explaining has to arrive at exactly the float that the
    // search computed for the same document.
    EXPECT_EQ(std::bit_cast<uint32_t>(e->value()), std::bit_cast<uint32_t>(hit.score));
  }
  // Document {0, 3} is "c" and does not match the query, which is an error and not an explanation
  // with value zero. The next line does the same for a segment that does not exist.
  EXPECT_FALSE(s.explain(q, DocAddress{0, 3}));
  EXPECT_FALSE(s.explain(q, DocAddress{5, 0}));
}

TEST(Searcher, PoolExecutorGivesTheSameHits) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  const query::TermQuery q(text_term(kBody, "a"), IndexRecordOption::WithFreqs);
  // Collected before any pool is set, as the reference for the pooled run.
  auto single = manual_searcher(index).search(q, TopBySortKeyCollector(0, 10));
  ASSERT_TRUE(single);
  Index pooled = index.index();
  auto pool = Executor::multi_thread(2, "search-test-");
  ASSERT_TRUE(pool);
  // The executor is set before the reader is built from `pooled`, so that its searcher can run on
  // the two threads.
  pooled.set_executor(*pool);
  auto r = reader_builder(pooled).reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(r);
  auto again = r->searcher().search(q, TopBySortKeyCollector(0, 10));
  ASSERT_TRUE(again);
  // Compares the lists position by position. The order in which the threads finish their segments
  // must not show in the ranking, even among equal scores.
  EXPECT_EQ(*single, *again);
  EXPECT_EQ(single->size(), 5u);
}

TEST(IndexReader, GenerationsAndReload) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  auto r = reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_watching());
  const Searcher first = r->searcher();
  EXPECT_EQ(first.generation().generation_id, 0u);
  // Asking again without a reload hands out the same generation, not a fresh one over equal
  // segments.
  EXPECT_TRUE(first.same_generation(r->searcher()));
  EXPECT_EQ(first.generation().segments.size(), 2u);

  index.add_segment({{{kBody, "a"}}});
  index.commit();
  // Nothing reloads by itself in this mode.
  EXPECT_TRUE(first.same_generation(r->searcher()));
  // The commit above becomes visible to the reader through this call alone.
  ASSERT_TRUE(r->reload());
  const Searcher second = r->searcher();
  EXPECT_EQ(second.generation().generation_id, 1u);
  EXPECT_EQ(second.segment_readers().size(), 3u);
  // The older searcher keeps its own generation.
  EXPECT_EQ(first.segment_readers().size(), 2u);
  EXPECT_EQ(*first.count(query::AllQuery()), 7u);
  EXPECT_EQ(*second.count(query::AllQuery()), 8u);
}

// A reload takes over, parsed dictionaries and all, each segment the
// current generation opened with the same deletes, and opens anew a segment
// whose deletes moved on; the older generation keeps what it saw.
TEST(IndexReader, AReloadTakesOverTheSegmentsItOpenedWithTheSameDeletes) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  auto r = reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(r);
  const Searcher first = r->searcher();
  // Returns the address of the parsed dictionary, so that equality below means one shared object
  // and not merely equal contents. `first` stays in scope to the end, which keeps the older
  // generation available for comparison.
  const auto parsed = [](const Searcher& s, uint32_t ord) { return s.segment_reader(ord).inverted_index(kBody)->get(); };
  const auto* kept = parsed(first, 0);
  const auto* moved = parsed(first, 1);
  // Both documents deleted here contain "a", which is what sets the two counts below apart.
  index.delete_docs(1, {0, 1});
  index.add_segment({{{kBody, "a"}}});
  index.commit();
  ASSERT_TRUE(r->reload());
  const Searcher second = r->searcher();
  ASSERT_EQ(second.segment_readers().size(), 3u);
  EXPECT_EQ(parsed(second, 0), kept);
  EXPECT_NE(parsed(second, 1), moved);
  EXPECT_EQ(second.segment_reader(1).num_deleted_docs(), 2u);
  // 3 from segment 0, none left alive in segment 1 and 1 from the new segment. The older searcher
  // still counts 3 + 2 = 5.
  EXPECT_EQ(*second.count(query::TermQuery(text_term(kBody, "a"), IndexRecordOption::Basic)), 4u);
  EXPECT_EQ(first.segment_reader(1).num_deleted_docs(), 0u);
  EXPECT_EQ(*first.count(query::TermQuery(text_term(kBody, "a"), IndexRecordOption::Basic)), 5u);
}

TEST(IndexReader, FailedReloadKeepsTheGeneration) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  auto r = reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(r);
  // meta.json that is not index metadata.
  ASSERT_TRUE(index.index().directory().atomic_write("meta.json", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("{"), 1)));
  // The lone "{" written above cannot be parsed. The reload must report that and leave the reader
  // usable, as the next two lines check.
  EXPECT_FALSE(r->reload());
  EXPECT_EQ(r->searcher().generation().generation_id, 0u);
  EXPECT_EQ(r->searcher().segment_readers().size(), 2u);
  // The failure used no id.
  index.commit();
  // The commit has put readable metadata back. The id that follows is 1, where a counter advanced
  // by the failed attempt would give 2.
  ASSERT_TRUE(r->reload());
  EXPECT_EQ(r->searcher().generation().generation_id, 1u);
  // A reader cannot be built over it either.
  ASSERT_TRUE(index.index().directory().atomic_write("meta.json", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("{"), 1)));
  EXPECT_FALSE(reader(index.index()));
}

TEST(IndexReader, GenerationsAreBuiltUnderTheMetaLock) {
  // Blocking locks wait without sleeping here; each wait is counted.
  std::atomic<int> waits{0};
  // The callback stands in for the sleep between lock attempts and holds a reference to `waits`,
  // so the counter has to be declared before the directory and outlive it.
  RamDirectory ram([&](std::chrono::milliseconds) { ++waits; });
  qtest::TestIndex index(ram.box_clone());
  fill(index);
  index.commit();
  auto r = reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(r);
  // An uncontended lock is taken at the first attempt. Starting from zero also makes the later
  // check show that the waits came from the held lock.
  EXPECT_EQ(waits.load(), 0);
  {
    // Held until the closing brace. The reload and the new reader inside the block both need this
    // same lock, so neither can succeed before then.
    auto held = index.index().directory().acquire_lock(META_LOCK);
    ASSERT_TRUE(held);
    auto failed = r->reload();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<QuarlenError::LockFailure>()) << failed.error().to_string();
    // The reload tried again before it gave up, instead of failing at the first attempt.
    EXPECT_GT(waits.load(), 0);
    EXPECT_FALSE(reader_builder(index.index()).reload_policy(ReloadPolicy::Manual).try_into());
  }
  EXPECT_EQ(r->searcher().generation().generation_id, 0u);
  // The lock went with the block, so the same reader recovers, and its next id is 1 because the
  // refused reload took none.
  ASSERT_TRUE(r->reload());
  EXPECT_EQ(r->searcher().generation().generation_id, 1u);
}

// Waits (bounded) until the reader's current generation holds `n` segments.
bool wait_for_segments(const IndexReader& r, size_t n) {
  // At most 3000 pauses of 10 ms, about 30 seconds. Each pass asks for a new searcher, since one
  // held across passes would keep its old generation and never show the change. The size must
  // equal `n`: a reader that went past it would run into the time limit.
  for (int i = 0; i < 3000; ++i) {
    if (r.searcher().segment_readers().size() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(IndexReader, ReloadsAfterACommitInMemory) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  auto r = reader(index.index());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_watching());
  index.add_segment({{{kBody, "a"}}});
  index.commit();
  ASSERT_TRUE(wait_for_segments(*r, 3));
  // Only a lower bound, because the test does not fix how many reloads the watcher makes on the
  // way to three segments.
  EXPECT_GE(r->searcher().generation().generation_id, 1u);
}

TEST(IndexReader, ReloadsAfterACommitOnDisk) {
  // Declared first and so destroyed last, after the index and the reader that work in this
  // directory.
  zelkor::testing::TempDir dir;
  auto mmap = MmapDirectory::open(dir.path());
  ASSERT_TRUE(mmap);
  qtest::TestIndex index(mmap->box_clone());
  fill(index);
  index.commit();
  auto r = reader(index.index());
  ASSERT_TRUE(r);
  index.add_segment({{{kBody, "a"}}});
  index.commit();
  ASSERT_TRUE(wait_for_segments(*r, 3));
  EXPECT_GE(r->searcher().generation().generation_id, 1u);
}

TEST(IndexReader, SearchesWhileMetaIsRewritten) {
  qtest::TestIndex index;
  // Every segment holds "a" in exactly 5 documents.
  const std::vector<qtest::TestDoc> seg = {{{kBody, "a"}}, {{kBody, "a b"}}, {{kBody, "b"}}, {{kBody, "a"}},
                                           {{kBody, "a a"}}, {{kBody, "a c"}}};
  index.add_segment(seg);
  index.commit();
  auto r = reader(index.index());
  ASSERT_TRUE(r);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> searches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      const query::TermQuery q(text_term(kBody, "a"), IndexRecordOption::WithFreqs);
      while (!stop.load()) {
        // One searcher serves the whole round, so the hits and the segment count below come from
        // the same generation. Two calls to searcher() could straddle a reload and report a
        // mismatch that is none.
        const Searcher s = r->searcher();
        // The limit lies far above the 5 × 5 = 25 matches there can be at the end, so it never
        // cuts the list.
        auto hits = s.search(q, TopBySortKeyCollector(0, 1000));
        if (!hits || hits->size() != 5 * s.segment_readers().size()) ++bad;
        ++searches;
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    index.add_segment(seg);
    index.commit();
    // Reloading here as well as through the watcher gives the threads more changes to race with,
    // and makes sure the last commit is current when the segments are counted.
    ASSERT_TRUE(r->reload());
  }
  while (searches.load() < 20) std::this_thread::yield();
  // The loop above first lets 20 searches finish in total, so that a zero in `bad` rests on
  // searches that really ran.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(r->searcher().segment_readers().size(), 5u);
}

struct RecordingWarmer final : Warmer {
  std::vector<uint64_t> warmed;
  std::vector<std::string> threads;
  std::vector<std::vector<uint64_t>> forgotten;
  std::optional<QuarlenError> fail;
  // Several warmers may point to one vector, while `mu` belongs to each warmer alone and does not
  // guard it. Set this only where warmers run one after another, as in the test of their order.
  std::vector<std::string>* order = nullptr;
  std::string name;
  std::mutex mu;

  Result<void> warm_searcher(const Searcher& s) override {
    std::lock_guard lock(mu);
    // Everything is recorded before `fail` is looked at, so a failing call still shows up in the
    // lists.
    warmed.push_back(s.generation().generation_id);
    threads.push_back(current_thread_name());
    if (order) order->push_back(name);
    if (fail) return std::unexpected(*fail);
    return {};
  }
  void forget_dead_generations(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    std::lock_guard lock(mu);
    std::vector<uint64_t> ids;
    // Keeps the ids and not the pointers: a stored shared_ptr would keep the generation alive and
    // it could never be found dead.
    for (const auto& g : live) ids.push_back(g->generation_id);
    forgotten.push_back(ids);
  }
};

TEST(Warming, NoWarmerStartsNothing) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  auto inventory = std::make_shared<GenerationInventory>();
  // The warmer list is empty, so warming below has to succeed at once, without a collecting thread
  // and without a generation to keep track of.
  auto state = WarmingState::create(1, {}, inventory);
  const Searcher s = manual_searcher(index);
  ASSERT_TRUE(state->warm_new_searcher_generation(s));
  EXPECT_FALSE(state->gc_thread_started());
  EXPECT_EQ(state->num_warmed_generations(), 0u);
}

TEST(Warming, WarmersInOrderDeadOnesPrunedFailureStops) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  std::vector<std::string> order;
  auto first = std::make_shared<RecordingWarmer>();
  auto second = std::make_shared<RecordingWarmer>();
  auto dropped = std::make_shared<RecordingWarmer>();
  first->order = second->order = dropped->order = &order;
  first->name = "first";
  second->name = "second";
  dropped->name = "dropped";
  auto r = reader_builder(index.index())
               .reload_policy(ReloadPolicy::Manual)
               .warmers({first, dropped, second})
               .try_into();
  ASSERT_TRUE(r);
  // The order of the list given to the builder, which differs from the order in which the warmers
  // were created.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "dropped", "second"}));
  // No number of warming threads was asked for, so the warmers run on the thread that builds the
  // reader.
  EXPECT_EQ(first->threads[0], current_thread_name());
  order.clear();
  // Gives up the test's own reference. That the warmer is then skipped shows that the reader does
  // not keep its warmers alive: whoever registers one must hold on to it.
  dropped.reset();
  ASSERT_TRUE(r->reload());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  order.clear();
  first->fail = QuarlenError::system_error("cold");
  auto failed = r->reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), QuarlenError::system_error("cold").to_string());
  // `second` is not reached once `first` has failed, and the warmer's own error is what reload()
  // returns.
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  // The failed generation was not made current.
  EXPECT_EQ(r->searcher().generation().generation_id, 1u);
}

TEST(Warming, PoolPerGenerationWithTwoThreads) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  auto a = std::make_shared<RecordingWarmer>();
  auto b = std::make_shared<RecordingWarmer>();
  // Four threads are allowed for two warmers, which moves the warming off the calling thread.
  auto r = reader_builder(index.index())
               .reload_policy(ReloadPolicy::Manual)
               .num_warming_threads(4)
               .warmers({a, b})
               .try_into();
  ASSERT_TRUE(r);
  for (auto* w : {a.get(), b.get()}) {
    ASSERT_EQ(w->threads.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for the prefix. The
    // collecting thread's name has the same prefix, hence the separate check that it did not do
    // the warming.
    EXPECT_EQ(w->threads[0].rfind("quarlen-warm-", 0), 0u) << w->threads[0];
    EXPECT_NE(w->threads[0], "quarlen-warm-gc");
  }
}

TEST(Warming, DeadGenerationsAreForgottenOnce) {
  qtest::TestIndex index;
  fill(index);
  index.commit();
  auto inventory = std::make_shared<GenerationInventory>();
  auto warmer = std::make_shared<RecordingWarmer>();
  auto state = WarmingState::create(1, {warmer}, inventory);
  // Builds a searcher over segment 0 whose generation is tracked by `inventory` under the given
  // id. The test thereby decides itself when a generation begins and ends, without a reader that
  // would hold on to the current one.
  auto open = [&](uint64_t id) {
    auto made = Searcher::create(index.index(), {index.open_reader(0)}, 10,
                                 inventory->track(SearcherGeneration{id, {}}));
    EXPECT_TRUE(made);
    return *made;
  };
  // An optional, so that this generation can be dropped in the middle of the test while `g1` lives
  // on.
  std::optional<Searcher> g0 = open(0);
  const Searcher g1 = open(1);
  ASSERT_TRUE(state->warm_new_searcher_generation(*g0));
  ASSERT_TRUE(state->warm_new_searcher_generation(g1));
  EXPECT_TRUE(state->gc_thread_started());
  state->collect_dead_generations();
  // Both generations are still held, so the warmer is not called at all, not even with the full
  // list.
  EXPECT_TRUE(warmer->forgotten.empty());
  // Drops the last searcher of generation 0. The warming state must not own the generations it has
  // warmed, or this one would never die.
  g0.reset();
  state->collect_dead_generations();
  ASSERT_EQ(warmer->forgotten.size(), 1u);
  // The warmer is told which generations are still alive, not which one died: 1 remains, so 0 can
  // be let go.
  EXPECT_EQ(warmer->forgotten[0], (std::vector<uint64_t>{1}));
  state->collect_dead_generations();
  // Generation 0 was struck off by the collection before, so with no new death the warmer is not
  // called again.
  EXPECT_EQ(warmer->forgotten.size(), 1u);
}

}  // namespace
}  // namespace zelkor::quarlen::collector
