// The index maintainer: the start-up replay (whole, or after a checkpoint's
// water mark), the thread with its discarding, retries and stop, the
// checkpoint it writes and restores, and searches through a kernel with the
// indexes attached.

#include "index/index_layer.h"
#include "index/index_maintainer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "index/hnsw_vector_index.h"
#include "index/quarlen_text_index.h"
#include "index/property_index.h"
#include "index/checkpoint_files.h"
#include "index/checkpoint_water.h"
#include "index/index_checkpoint.h"
#include "index/index_fixture.h"
#include "kernel/kernel_fixture.h"
#include "kernel/store_doubles.h"
#include "support/child_process.h"
#include "support/koid.h"
#include "support/park.h"
#include "support/temp_dir.h"
#include "vector_state.h"

namespace zelkor::index {

void PrintTo(const VectorHit& h, std::ostream* os) { *os << h.koid.to_hex() << ":" << h.similarity; }
void PrintTo(const TextHit& h, std::ostream* os) { *os << h.koid.to_hex() << ":" << h.score; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::Kernel;
using kernel::testing::ManualClock;
using kernel::testing::MemoryStore;
using model::KOID;
using model::Value;
using testing::head;
using zelkor::testing::TempDir;

std::shared_ptr<QuarlenTextIndex> new_text() {
  auto text = QuarlenTextIndex::make();
  EXPECT_TRUE(text) << text.error().to_string();
  return *text;
}

// Generous bound for conditions the maintainer thread reaches on its own;
// it only limits how long a real hang takes to fail.
constexpr auto kPatience = 60s;

// A text index that records what the maintainer sends it and fails on
// request.
class RecordingTextIndex final : public TextIndex {
 public:
  std::atomic<bool> failing{false};
  std::atomic<int> failures{0};
  // While set, upsert_many waits, having set `held`: a batch stops half
  // applied, after the vector index.
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  // When not negative: the calls of upsert_many that still succeed before
  // `failing` is set.
  std::atomic<int> fail_after{-1};
  // What each call of upsert_many takes on top of the work, as indexing a
  // long text does.
  std::atomic<std::chrono::milliseconds> per_batch{0ms};

  model::Result<void> upsert(const KOID& koid, const model::TokenSet& tokens) override {
    return inner_->upsert(koid, tokens);
  }
  model::Result<void> remove(const KOID& koid) override { return inner_->remove(koid); }
  model::Result<std::vector<TextHit>> search(const model::TokenSet& tokens, size_t k) const override {
    return inner_->search(tokens, k);
  }
  uint64_t len() const override { return inner_->len(); }
  model::Result<void> checkpoint(const fs::path& dir) override { return inner_->checkpoint(dir); }
  model::Result<void> upsert_many(std::span<const std::pair<KOID, model::TokenSet>> docs) override {
    if (hold.load()) {
      held = true;
      while (hold.load()) std::this_thread::sleep_for(1ms);
    }
    if (int left = fail_after.load(); left >= 0) {
      fail_after = left - 1;
      if (left == 0) failing = true;
    }
    if (failing.load()) {
      ++failures;
      return std::unexpected(model::KError::store("text engine: disk full"));
    }
    std::this_thread::sleep_for(per_batch.load());
    std::vector<KOID> sent;
    for (const auto& [koid, tokens] : docs) sent.push_back(koid);
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(sent));
    }
    return inner_->upsert_many(docs);
  }
  model::Result<void> remove_many(std::span<const KOID> koids) override { return inner_->remove_many(koids); }

  // The KOIDs of every upsert_many that succeeded, one list per call.
  std::vector<std::vector<KOID>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::shared_ptr<QuarlenTextIndex> inner_ = new_text();
  mutable std::mutex mu_;
  std::vector<std::vector<KOID>> batches_;
};

// Takes everything and keeps nothing, for a maintainer whose text index
// does not matter.
class NoTextIndex final : public TextIndex {
 public:
  model::Result<void> upsert(const KOID&, const model::TokenSet&) override { return {}; }
  model::Result<void> remove(const KOID&) override { return {}; }
  model::Result<std::vector<TextHit>> search(const model::TokenSet&, size_t) const override {
    return std::vector<TextHit>{};
  }
  uint64_t len() const override { return 0; }
  model::Result<void> checkpoint(const fs::path&) override { return {}; }
  model::Result<void> upsert_many(std::span<const std::pair<KOID, model::TokenSet>>) override { return {}; }
  model::Result<void> remove_many(std::span<const KOID>) override { return {}; }
};

// An HNSW index whose batches take `per_change` for each change on top of
// the work, as inserting long vectors into a large graph does on a busy
// core; each batch first runs `before_apply` when set (set it before the
// batch it is to hold).
class SlowVectorIndex final : public VectorIndex {
 public:
  std::atomic<std::chrono::microseconds> per_change{0us};
  std::function<void()> before_apply;

  void upsert(const KOID& koid, std::string_view model, std::span<const float> vector) override {
    inner_.upsert(koid, model, vector);
  }
  void remove(const KOID& koid) override { inner_.remove(koid); }
  void apply(std::span<const VectorChange> changes) override {
    if (before_apply) before_apply();
    std::this_thread::sleep_for(per_change.load() * changes.size());
    inner_.apply(changes);
  }
  std::vector<VectorHit> search(std::span<const float> query, size_t k,
                                std::optional<std::string_view> model) const override {
    return inner_.search(query, k, model);
  }
  std::optional<std::vector<std::optional<float>>> similarities(
      std::span<const float> query, std::span<const KOID> koids, std::optional<std::string_view> model) const override {
    return inner_.similarities(query, koids, model);
  }
  uint64_t len() const override { return inner_.len(); }
  model::Result<void> checkpoint(const fs::path& dir) override { return inner_.checkpoint(dir); }
  std::optional<VectorHealth> health() const override { return inner_.health(); }
  bool maybe_rebuild() override { return inner_.maybe_rebuild(); }

 private:
  HnswVectorIndex inner_;
};

// Records the sequence each batch ends at.
class CountingIndex final : public FollowerAdapter {
 public:
  CountingIndex() : FollowerAdapter("counting") {}
  model::Result<void> upsert(const KOID&, const model::KnowledgeObject&) override { return {}; }
  model::Result<void> remove(const KOID&) override { return {}; }
  model::Result<void> commit_batch() override { return {}; }
  uint64_t len() const override { return 0; }
  void set_applied_seq(uint64_t seq) override { seqs.push_back(seq); }

  std::vector<uint64_t> seqs;
};

// Passes everything to a MemoryStore; runs `on_journal_scan` once, the first
// time the journal is read.
class HookedStore final : public storage::StorageEngine {
 public:
  std::shared_ptr<MemoryStore> inner = std::make_shared<MemoryStore>();
  std::function<void()> on_journal_scan;

  model::Result<std::optional<common::Bytes>> get(common::BytesView key) override { return inner->get(key); }
  model::Result<std::vector<std::optional<common::Bytes>>> get_many(std::span<const common::Bytes> keys) override {
    return inner->get_many(keys);
  }
  model::Result<std::vector<storage::KeyValue>> scan(common::BytesView prefix) override {
    if (prefix.starts_with("ke/") && on_journal_scan) std::exchange(on_journal_scan, nullptr)();
    return inner->scan(prefix);
  }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override { return inner->write_batch(batch); }
};

KOID koid_n(uint32_t n) { return zelkor::testing::numbered_koid(0x20, n); }

// An "item" with a title, a "sku" and, when given, an embedding.
model::KnowledgeObject item(const KOID& koid, std::string title, std::string sku,
                            std::optional<std::vector<float>> embedding = std::nullopt,
                            std::string embedding_model = "m1") {
  model::KnowledgeObject ko = kernel::testing::make_object(koid, "item");
  ko.lifecycle = model::LifecycleState::Active;
  ko.properties = {{"title", Value::text(std::move(title))}, {"sku", Value::text(std::move(sku))}};
  if (embedding) {
    ko.semantic = model::SemanticBlock{};
    ko.semantic->embedding = std::move(embedding);
    ko.semantic->embedding_model = std::move(embedding_model);
  }
  return ko;
}

// Commits `ko` as the object's next version.
void put(const Kernel& k, model::KnowledgeObject ko, model::EventKind kind = model::EventKind::Updated) {
  auto current = k.head_object(ko.koid);
  ASSERT_TRUE(current);
  ko.version = *current ? (*current)->version + 1 : 1;
  if (ko.version == 1) kind = model::EventKind::Created;
  kernel::testing::commit(k, std::move(ko), kind);
}

// Commits the deleted version a forget writes.
void forget(const Kernel& k, model::KnowledgeObject ko) {
  ko.lifecycle = model::LifecycleState::Deleted;
  put(k, std::move(ko), model::EventKind::Forgotten);
}

std::shared_ptr<IndexMaintainer> start(const Kernel& k, std::shared_ptr<VectorIndex> vectors,
                                       std::shared_ptr<TextIndex> text, std::optional<uint64_t> water = std::nullopt,
                                       std::optional<fs::path> dir = std::nullopt) {
  auto m = IndexMaintainer::start_at(k, std::move(vectors), std::move(text), water, std::move(dir));
  EXPECT_TRUE(m) << m.error().to_string();
  return m ? *m : nullptr;
}

std::shared_ptr<IndexMaintainer> start_fresh(const Kernel& k) {
  return start(k, std::make_shared<HnswVectorIndex>(), new_text());
}

// Polls `done` until it holds or kPatience passes.
bool eventually(const std::function<bool()>& done) { return zelkor::testing::eventually(done, kPatience); }

// What a set of indexes answers: vector hits under each model, text hits
// for each probe word, property hits for each sku. Compared whole between a
// restored and a fully replayed maintainer.
struct Answers {
  std::vector<std::vector<VectorHit>> vectors;
  std::vector<std::vector<KOID>> text;  // matching KOIDs, sorted
  std::vector<std::vector<KOID>> properties;
};

Answers answers(const Kernel& k, const IndexMaintainer& m) {
  Answers a;
  const std::vector<float> probes[] = {{1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 0.1f}};
  for (const auto& q : probes) {
    for (std::optional<std::string_view> model : {std::optional<std::string_view>(), std::optional<std::string_view>("m1"),
                                                  std::optional<std::string_view>("m2")}) {
      auto hits = m.vectors()->search(q, 1000, model);
      // Equal similarities may come in either order.
      std::ranges::sort(hits, {}, &VectorHit::koid);
      a.vectors.push_back(std::move(hits));
    }
  }
  // The matching KOIDs: their scores count the deleted documents an index
  // went through, which a restart and a full replay do not share.
  for (const char* word : {"alpha", "beta", "gamma", "renamed", "zzz"}) {
    const auto hits = m.text()->search({word}, 1000);
    EXPECT_TRUE(hits) << hits.error().to_string();
    std::vector<KOID> koids;
    for (const auto& hit : hits.value_or(std::vector<TextHit>{})) koids.push_back(hit.koid);
    std::ranges::sort(koids);
    a.text.push_back(std::move(koids));
  }
  for (const auto& index : k.property_indexes()) {
    for (const char* sku : {"s0", "s1", "s2", "s3"}) {
      const Value probe[] = {Value::text(sku)};
      auto koids = *index->scan_eq(probe);
      std::ranges::sort(koids);
      a.properties.push_back(std::move(koids));
    }
  }
  return a;
}

// A mixed journal: creations with and without embeddings under two models,
// updates that rename, drop an embedding or change its model, and forgets.
// A forgotten object is left alone, as the kernel refuses to revive one.
void write_mixed(const Kernel& k, uint32_t first, uint32_t count) {
  auto put_live = [&](uint32_t n, model::KnowledgeObject ko, model::EventKind kind = model::EventKind::Updated) {
    auto current = k.head_object(koid_n(n));
    ASSERT_TRUE(current);
    if (*current && (*current)->lifecycle == model::LifecycleState::Deleted) return;
    put(k, std::move(ko), kind);
  };
  for (uint32_t n = first; n < first + count; ++n) {
    const std::string sku = "s" + std::to_string(n % 4);
    const std::string word = n % 2 ? "alpha" : "beta gamma";
    std::optional<std::vector<float>> emb;
    if (n % 3 != 0) emb = std::vector<float>{float(n % 5), float(n % 7), 1.0f};
    put_live(n, item(koid_n(n), word, sku, emb, n % 2 ? "m1" : "m2"));
  }
  // The first creation is left as it is, so losing the first event of a
  // replay shows.
  for (uint32_t n = first + 1; n < first + count; n += 3) put_live(n, item(koid_n(n), "renamed", "s3"));
  for (uint32_t n = first + 2; n < first + count; n += 5) {
    put_live(n, item(koid_n(n), "renamed alpha", "s1", std::vector<float>{0, 1, 0}, "m2"));
  }
  for (uint32_t n = first + 3; n < first + count; n += 4) {
    auto ko = item(koid_n(n), "", "");
    ko.lifecycle = model::LifecycleState::Deleted;
    put_live(n, std::move(ko), model::EventKind::Forgotten);
  }
}

void declare_sku_index(const Kernel& k) {
  const std::string props[] = {"sku"};
  ASSERT_TRUE(k.catalog_create_index("by_sku", "item", props));
}

void expect_same(const Answers& got, const Answers& expected) {
  EXPECT_EQ(got.vectors, expected.vectors);
  EXPECT_EQ(got.text, expected.text);
  EXPECT_EQ(got.properties, expected.properties);
}

class MaintainerTest : public testing::IndexFixture {};

// The journal opens with the kernel's catalog version row: 199 items make
// 200 events.
TEST_F(MaintainerTest, FullReplayAppliesTheJournalInChunksOf64) {
  ASSERT_EQ(head(k_), 1u);
  for (uint32_t n = 1; n <= 199; ++n) put(k_, item(koid_n(n), "alpha", "s0"));
  auto counting = std::make_shared<CountingIndex>();
  k_.index_registry().list.push_back(counting);
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  EXPECT_EQ(counting->seqs, (std::vector<uint64_t>{64, 128, 192, 200}));
  EXPECT_EQ(m->applied_seq(), 200u);
  EXPECT_EQ(text->len(), 199u);
  auto status = m->status(k_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, MaintainerStatus::of(std::nullopt, 200, 200));
  EXPECT_TRUE(m->wait_caught_up(k_, 0ms));
}

TEST_F(MaintainerTest, AWaterMarkAtTheHeadReplaysNothing) {
  for (uint32_t n = 1; n <= 5; ++n) put(k_, item(koid_n(n), "alpha", "s0"));
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text, head(k_));
  ASSERT_TRUE(m);
  EXPECT_TRUE(text->batches().empty());
  EXPECT_EQ(m->applied_seq(), head(k_));
  EXPECT_EQ(text->len(), 0u);
}

TEST_F(MaintainerTest, AWaterMarkPastTheHeadIsAForeignCheckpoint) {
  for (uint32_t n = 1; n <= 4; ++n) put(k_, item(koid_n(n), "alpha", "s0"));
  ASSERT_EQ(head(k_), 5u);
  auto m = IndexMaintainer::start_at(k_, std::make_shared<HnswVectorIndex>(), new_text(), 7,
                                     std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "STORE: checkpoint water 7 is past the journal head 5 — foreign checkpoint");
}

TEST_F(MaintainerTest, APropertyIndexWithoutACheckpointFileIsRebuilt) {
  declare_sku_index(k_);
  put(k_, item(koid_n(1), "alpha", "s1"));
  put(k_, item(koid_n(2), "alpha", "s2"));
  Kernel restarted = reopen();
  ASSERT_EQ(restarted.property_indexes().size(), 1u);
  EXPECT_EQ(restarted.property_indexes()[0]->len(), 0u);

  TempDir ckpt;  // a checkpoint directory whose properties part is empty
  fs::create_directories(ckpt.path() / "properties");
  auto m = start(restarted, std::make_shared<HnswVectorIndex>(), new_text(), head(restarted),
                 ckpt.path());
  ASSERT_TRUE(m);
  const Value probe[] = {Value::text("s2")};
  EXPECT_EQ(*restarted.property_indexes()[0]->scan_eq(probe), std::vector<KOID>{koid_n(2)});
}

// A restart from a checkpoint (restored indexes plus the events after the
// water mark) answers exactly like a replay of the whole journal.
TEST_F(MaintainerTest, RestorePlusReplayAnswersLikeAFullReplay) {
  declare_sku_index(k_);
  write_mixed(k_, 1, 40);
  auto first = start_fresh(k_);
  ASSERT_TRUE(first);
  write_mixed(k_, 30, 30);  // also updates objects of the first round
  ASSERT_TRUE(first->wait_caught_up(k_, kPatience));
  TempDir dir;
  const fs::path ckpt = dir.path() / "db.ckpt";
  ASSERT_TRUE(first->checkpoint(k_, ckpt));
  const uint64_t water = IndexMaintainer::checkpoint_water(ckpt)->value_or(0);
  EXPECT_EQ(water, head(k_));
  write_mixed(k_, 55, 30);  // after the checkpoint, updating some
  first.reset();

  Kernel restarted = reopen();
  auto vectors = HnswVectorIndex::load(ckpt / "vectors");
  ASSERT_TRUE(vectors) << vectors.error().to_string();
  auto text = QuarlenTextIndex::load(ckpt / "text");
  ASSERT_TRUE(text) << text.error().to_string();
  auto restored = start(restarted, *vectors, *text, water, ckpt);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->applied_seq(), head(restarted));

  Kernel replayed = reopen();
  auto full = start_fresh(replayed);
  ASSERT_TRUE(full);
  const Answers expected = answers(replayed, *full);
  EXPECT_FALSE(expected.vectors[0].empty());
  EXPECT_FALSE(expected.properties.empty());
  expect_same(answers(restarted, *restored), expected);
}

// The store's vector index reads the tuning of the kernel it serves,
// whether it is made new or loaded from the checkpoint.
TEST_F(MaintainerTest, StartedIndexesReadTheKernelsTuning) {
  write_mixed(k_, 1, 10);
  TempDir dir;
  const fs::path ckpt = dir.path() / "db.ckpt";
  for (const bool from_checkpoint : {false, true}) {
    SCOPED_TRACE(from_checkpoint);
    Kernel restarted = reopen();
    CheckpointLoad load(ckpt);
    auto m = start_indexes(restarted, ckpt, load);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ((*m)->replayed_at_start(), from_checkpoint ? 0u : head(restarted));
    const auto* hnsw = dynamic_cast<const HnswVectorIndex*>((*m)->vectors().get());
    ASSERT_NE(hnsw, nullptr);
    EXPECT_EQ(&hnsw->tuning(), &restarted.tuning());
    ASSERT_TRUE((*m)->wait_caught_up(restarted, kPatience));
    ASSERT_TRUE((*m)->checkpoint(restarted, ckpt));
  }
}

// An event committed while the replay reads the journal reaches the thread
// too; it is dropped there, and the first newer event is applied.
TEST_F(MaintainerTest, EventsTheReplayCoveredAreDiscardedByTheThread) {
  auto store = std::make_shared<HookedStore>();
  Kernel k = kernel::testing::open_kernel(store, clock_);
  put(k, item(koid_n(1), "alpha", "s0"));
  store->on_journal_scan = [&] { put(k, item(koid_n(2), "alpha", "s0")); };
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->applied_seq(), 3u);  // the catalog row and both items
  put(k, item(koid_n(3), "alpha", "s0"));
  ASSERT_TRUE(m->wait_caught_up(k, kPatience));
  EXPECT_EQ(text->batches(), (std::vector<std::vector<KOID>>{{koid_n(1), koid_n(2)}, {koid_n(3)}}));
}

// While the text index fails, the batch is retried and nothing new is
// taken; status reports the failure and the lag grows. Once it works again
// every event is sent exactly once.
TEST_F(MaintainerTest, AFailingBatchIsRetriedUntilItSucceeds) {
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  text->failing = true;
  put(k_, item(koid_n(1), "alpha", "s0"));
  ASSERT_TRUE(eventually([&] { return text->failures.load() >= 3; }));
  auto status = m->status(k_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, MaintainerStatus::of("STORE: text engine: disk full", 1, 2));
  EXPECT_EQ(status->state, MaintainerState::Failed);
  put(k_, item(koid_n(2), "beta", "s0"));
  EXPECT_EQ(*m->lag(k_), 2u);
  EXPECT_EQ(m->wait_caught_up(k_, 0ms).error().to_string(), "INDEX_LAG_EXCEEDED");

  text->failing = false;
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(*m->status(k_), MaintainerStatus::of(std::nullopt, 3, 3));
  std::multiset<KOID> sent;
  for (const auto& b : text->batches()) sent.insert(b.begin(), b.end());
  EXPECT_EQ(sent, (std::multiset<KOID>{koid_n(1), koid_n(2)}));
  auto beta = *text->search({"beta"}, 10);
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(beta[0].koid, koid_n(2));
}

// A long batch goes in piece by piece: when one fails, the pieces before it
// stay applied and recorded, and the retry goes on from the failed piece, so
// every event reaches the text index once.
TEST_F(MaintainerTest, AFailingPieceKeepsThePiecesBeforeItAndTheRetryGoesOnFromIt) {
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  text->hold = true;
  put(k_, item(koid_n(0), "zzz", "s0", std::vector<float>{0, 0, 1}));
  ASSERT_TRUE(eventually([&] { return text->held.load(); }));
  const uint64_t first = head(k_);
  const uint32_t n = 3 * kMaintainerPieceVectors;
  std::multiset<KOID> written{koid_n(0)};
  for (uint32_t i = 1; i <= n; ++i) {
    put(k_, item(koid_n(i), "alpha", "s0", std::vector<float>{float(i % 5), 1, 0}));
    written.insert(koid_n(i));
  }
  text->fail_after = 2;  // the held batch and the first piece of the long one
  text->hold = false;
  ASSERT_TRUE(eventually([&] { return text->failures.load() >= 2; }));
  EXPECT_EQ(m->applied_seq(), first + kMaintainerPieceVectors);
  EXPECT_EQ(m->status(k_)->state, MaintainerState::Failed);

  text->failing = false;
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(m->applied_seq(), head(k_));
  std::multiset<KOID> sent;
  std::vector<size_t> sizes;
  for (const auto& b : text->batches()) {
    sent.insert(b.begin(), b.end());
    sizes.push_back(b.size());
  }
  EXPECT_EQ(sent, written);
  EXPECT_EQ(sizes, (std::vector<size_t>{1, kMaintainerPieceVectors, kMaintainerPieceVectors, kMaintainerPieceVectors}));
  EXPECT_EQ(m->vectors()->len(), n + 1);
}

// A property index whose commits fail while `failing` is set; counts the
// changes it is sent.
class FailingPropertyIndex final : public FollowerAdapter {
 public:
  FailingPropertyIndex() : FollowerAdapter("failing") {}
  bool failing = false;
  int sent = 0;
  model::Result<void> upsert(const KOID&, const model::KnowledgeObject&) override {
    ++sent;
    return {};
  }
  model::Result<void> remove(const KOID&) override {
    ++sent;
    return {};
  }
  model::Result<void> commit_batch() override {
    if (failing) return std::unexpected(model::KError::store("property engine: disk full"));
    return {};
  }
  uint64_t len() const override { return 0; }
};

// Every target takes a piece whatever another's failure, and the piece
// fails with the first error in target order (vectors, text, property
// indexes), whether the vectors go in beside the text (an embedding to
// insert) or after it (an update that drops the object's embedding).
TEST_F(MaintainerTest, AFailedPieceReportsTheFirstErrorInTargetOrderAndEveryTargetTakesIt) {
  struct Case {
    bool embedding;
    bool text_fails;
    bool property_fails;
    const char* error;  // none: the piece succeeds
  };
  const Case cases[] = {
      {true, true, true, "STORE: text engine: disk full"},
      {false, true, true, "STORE: text engine: disk full"},
      {true, false, true, "STORE: property engine: disk full"},
      {false, false, true, "STORE: property engine: disk full"},
      {true, true, false, "STORE: text engine: disk full"},
      {false, true, false, "STORE: text engine: disk full"},
      {false, false, false, nullptr},
  };
  auto property = std::make_shared<FailingPropertyIndex>();
  k_.index_registry().list.push_back(property);
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "embedding " << c.embedding << ", text fails " << c.text_fails
                                      << ", property fails " << c.property_fails);
    auto vectors = std::make_shared<HnswVectorIndex>();
    auto text = std::make_shared<RecordingTextIndex>();
    IndexMaintainer m(vectors, text);
    const KOID koid = koid_n(++n);
    put(k_, item(koid, "alpha", "s0", std::vector<float>{1, 0, 0}));
    const auto last_event = [&] { return k_.repository().scan_events()->back(); };
    const model::KnowledgeEvent first = last_event();
    property->failing = false;
    ASSERT_TRUE(m.apply_batch(k_, std::span(&first, 1)));
    put(k_, item(koid, "beta", "s1", c.embedding ? std::optional(std::vector<float>{0, 1, 0}) : std::nullopt));
    const model::KnowledgeEvent second = last_event();
    text->failing = c.text_fails;
    property->failing = c.property_fails;
    const int sent = property->sent;
    auto applied = m.apply_batch(k_, std::span(&second, 1));
    if (c.error) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(applied);
    }
    EXPECT_EQ(property->sent, sent + 1);
    const auto hits = vectors->search(std::vector<float>{0, 1, 0}, 10, std::nullopt);
    if (c.embedding) {
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].koid, koid);
      EXPECT_FLOAT_EQ(hits[0].similarity, 1.0f);
    } else {
      EXPECT_TRUE(hits.empty());
    }
    EXPECT_EQ(text->search({"beta"}, 10)->size(), c.text_fails ? 0u : 1u);
  }
}

// A piece's embeddings go into the vector index once, whether the thread
// beside the text commit takes them or, the text done first, the
// maintainer's own: beside a text commit slower than a thread's wake, and
// beside one that takes no time.
TEST_F(MaintainerTest, EachPieceGoesIntoTheVectorIndexOnceWhicheverThreadTakesIt) {
  constexpr uint32_t kPieces = 300;
  for (const bool slow_text : {true, false}) {
    SCOPED_TRACE(slow_text ? "slow text" : "instant text");
    auto vectors = std::make_shared<SlowVectorIndex>();
    std::atomic<uint32_t> applies{0};
    vectors->before_apply = [&] { ++applies; };
    std::shared_ptr<TextIndex> text = std::make_shared<NoTextIndex>();
    if (slow_text) {
      auto recording = std::make_shared<RecordingTextIndex>();
      recording->per_batch = 1ms;
      text = recording;
    }
    IndexMaintainer m(vectors, text);
    const uint32_t first = slow_text ? 1000 : 2000;
    for (uint32_t i = 0; i < kPieces; ++i) {
      put(k_, item(koid_n(first + i), "alpha", "s0", std::vector<float>{float(i % 7), 1, float(i % 3)}));
      const model::KnowledgeEvent ev = k_.repository().scan_events()->back();
      ASSERT_TRUE(m.apply_batch(k_, std::span(&ev, 1)));
    }
    EXPECT_EQ(applies.load(), kPieces);
    EXPECT_EQ(vectors->len(), kPieces);
  }
}

std::vector<VectorHit> drain(std::unique_ptr<VectorScan> scan) {
  std::vector<VectorHit> out;
  while (scan) {
    auto h = scan->next();
    if (!h) break;
    out.push_back(*h);
  }
  return out;
}

// A scan at a stamp only when the vector index holds exactly the journal up
// to it: at the head's own stamp once caught up; at an earlier stamp only
// while the maintainer has applied exactly the events up to it.
TEST_F(MaintainerTest, VectorScanAtNeedsTheJournalAppliedExactlyUpToTheStamp) {
  auto m = start_fresh(k_);
  ASSERT_TRUE(m);
  const std::vector<float> q{1, 0, 0};
  EXPECT_EQ(m->vector_scan_at(k_, k_.snapshot(), q, std::nullopt), nullptr);  // nothing indexed yet
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  put(k_, item(koid_n(2), "beta", "s0", std::vector<float>{1, 1, 0}));
  const uint64_t before = k_.snapshot();
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{0, 0, 1}));
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  const uint64_t now = k_.snapshot();

  const auto expected = drain(m->vectors()->scan(q, std::nullopt));
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(drain(m->vector_scan_at(k_, now, q, std::nullopt)), expected);
  EXPECT_EQ(drain(m->vector_scan_at(k_, now, q, "m1")), drain(m->vectors()->scan(q, "m1")));
  EXPECT_EQ(m->vector_scan_at(k_, before, q, std::nullopt), nullptr);  // the index is past it
  EXPECT_EQ(m->vector_scan_at(k_, now + 1, q, std::nullopt), nullptr);  // a commit may still come under it
  EXPECT_EQ(m->vector_scan_at(k_, now, std::vector<float>{1, 0}, std::nullopt), nullptr);
  // Told how deep its caller reads, the same scan, declined alike.
  EXPECT_EQ(drain(m->vector_scan_reading_at(k_, now, q, std::nullopt, 1000)), expected);
  EXPECT_EQ(m->vector_scan_reading_at(k_, before, q, std::nullopt, 1000), nullptr);

  // Stopped, the maintainer lags: the head's stamp is out of reach, the
  // stamps from its last event up to the next one's are not.
  ASSERT_TRUE(m->stop());
  put(k_, item(koid_n(3), "gamma", "s0", std::vector<float>{1, 0, 0}));
  const uint64_t later = k_.snapshot();
  EXPECT_EQ(m->vector_scan_at(k_, later, q, std::nullopt), nullptr);
  EXPECT_EQ(drain(m->vector_scan_at(k_, now, q, std::nullopt)), expected);
  EXPECT_EQ(drain(m->vector_scan_at(k_, later - 1, q, std::nullopt)), expected);
  EXPECT_EQ(m->vector_scan_at(k_, before, q, std::nullopt), nullptr);
}

// While a batch is half applied (its vectors in, the text index not yet
// done), or failed part-way and waits for its retry, no scan is handed out
// at any stamp; once it is applied whole, one is.
TEST_F(MaintainerTest, VectorScanAtRefusesWhileABatchIsHalfApplied) {
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  const std::vector<float> q{1, 0, 0};
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  const uint64_t first = k_.snapshot();
  ASSERT_NE(m->vector_scan_at(k_, first, q, std::nullopt), nullptr);

  text->hold = true;
  put(k_, item(koid_n(2), "beta", "s0", std::vector<float>{0, 1, 0}));
  ASSERT_TRUE(eventually([&] { return text->held.load(); }));
  // The vector goes in beside the held text index.
  ASSERT_TRUE(eventually([&] { return drain(m->vectors()->scan(q, std::nullopt)).size() == 2u; }));
  EXPECT_EQ(m->vector_scan_at(k_, first, q, std::nullopt), nullptr);
  EXPECT_EQ(m->vector_scan_at(k_, k_.snapshot(), q, std::nullopt), nullptr);
  text->hold = false;
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(drain(m->vector_scan_at(k_, k_.snapshot(), q, std::nullopt)).size(), 2u);

  text->failing = true;
  put(k_, item(koid_n(3), "gamma", "s0", std::vector<float>{0, 0, 1}));
  ASSERT_TRUE(eventually([&] { return text->failures.load() >= 2; }));
  EXPECT_EQ(m->vector_scan_at(k_, k_.snapshot(), q, std::nullopt), nullptr);
  text->failing = false;
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(drain(m->vector_scan_at(k_, k_.snapshot(), q, std::nullopt)).size(), 3u);
}

// Stopping drops the batch in hand: the applied sequence stays at the last
// batch applied whole, which is the water mark a checkpoint then records.
TEST_F(MaintainerTest, StopKeepsTheLastGoodBatch) {
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  put(k_, item(koid_n(1), "alpha", "s0"));
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  text->failing = true;
  put(k_, item(koid_n(2), "beta", "s0"));
  ASSERT_TRUE(eventually([&] { return text->failures.load() >= 1; }));
  ASSERT_TRUE(m->stop());
  EXPECT_EQ(m->applied_seq(), 2u);
  text->failing = false;
  put(k_, item(koid_n(3), "gamma", "s0"));
  TempDir dir;
  ASSERT_TRUE(m->checkpoint(k_, dir.path() / "db.ckpt"));
  EXPECT_EQ(*IndexMaintainer::checkpoint_water(dir.path() / "db.ckpt"), std::optional<uint64_t>(2));
  EXPECT_EQ(m->applied_seq(), 2u);
  EXPECT_EQ(*m->lag(k_), 2u);
}

// Before a release writes its checkpoint, catch_up lets the thread reach
// the journal head, within a bound. A thread that cannot (a batch failing,
// or failing from then on) is given up on at once, not after the bound, and
// the checkpoint then stands at the water it reached: the next start loads
// it and replays the rest.
TEST_F(MaintainerTest, CatchUpReachesTheHeadOrGivesUpOnAFailingBatch) {
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  for (uint32_t n = 1; n <= 30; ++n) put(k_, item(koid_n(n), "alpha", "s0", std::vector<float>{1, float(n), 0}));
  EXPECT_TRUE(m->catch_up(k_, kPatience));
  EXPECT_EQ(m->applied_seq(), head(k_));

  text->hold = true;
  put(k_, item(koid_n(31), "beta", "s0"));
  EXPECT_FALSE(m->catch_up(k_, 20ms));  // bounded: the held batch is not waited out
  text->failing = true;
  text->hold = false;
  {
    // The batch fails for good while the waits last. A wait that sat the
    // failure out instead of giving up would see it let through, once a
    // hang is plain, and answer that it reached the head.
    std::atomic<int> waits_over{0};
    std::jthread let_through([&] {
      if (!eventually([&] { return waits_over.load() == 2; })) text->failing = false;
    });
    EXPECT_FALSE(m->catch_up(k_, 2 * kPatience));  // the batch fails while it waits
    ++waits_over;
    EXPECT_FALSE(m->catch_up(k_, 2 * kPatience));  // and has failed before it waits
    ++waits_over;
  }

  const uint64_t water = m->applied_seq();
  EXPECT_EQ(water, head(k_) - 1);
  TempDir dir;
  ASSERT_TRUE(m->checkpoint(k_, dir.path() / "db.ckpt"));
  EXPECT_FALSE(m->catch_up(k_, kPatience));  // stopped
  EXPECT_EQ(*IndexMaintainer::checkpoint_water(dir.path() / "db.ckpt"), std::optional<uint64_t>(water));

  Kernel restarted = reopen();
  auto again = open_indexes(restarted, dir.path() / "db.ckpt");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->replayed_at_start(), 1u);
  EXPECT_EQ(again->applied_seq(), head(restarted));
  EXPECT_EQ(again->text()->search({"beta"}, 10)->size(), 1u);
  EXPECT_EQ(again->vectors()->len(), 30u);
}

// A release meets the thread early in a long batch: it waits its bound for
// the head, and the checkpoint, which stops the thread first, waits for one
// piece of the batch, not for the rest (8 pieces of 0.5 s here). What it
// writes stands at the end of that piece, in every index alike, and the
// next start replays only the events after it and answers as a replay of
// the whole journal.
TEST_F(MaintainerTest, AReleaseWaitsForOnePieceOfALongBatchAndLeavesACheckpointAtItsEnd) {
  declare_sku_index(k_);
  auto text = std::make_shared<RecordingTextIndex>();
  auto vectors = std::make_shared<SlowVectorIndex>();
  auto m = start(k_, vectors, text);
  ASSERT_TRUE(m);
  text->hold = true;
  put(k_, item(koid_n(0), "zzz", "s0", std::vector<float>{0, 0, 1}));
  ASSERT_TRUE(eventually([&] { return text->held.load(); }));
  const uint64_t first = head(k_);
  // Waiting while the thread is held, they come to it as one batch.
  const uint32_t n = 8 * kMaintainerPieceVectors;
  std::vector<KOID> koids{koid_n(0)};
  for (uint32_t i = 1; i <= n; ++i) {
    put(k_, item(koid_n(i), i % 2 ? "alpha" : "beta", "s" + std::to_string(i % 4),
                 std::vector<float>{float(i % 5), float(i % 7), 1.0f}));
    koids.push_back(koid_n(i));
  }
  vectors->per_change = 2ms;
  text->hold = false;

  // What the release does.
  EXPECT_FALSE(m->catch_up(k_, 200ms));
  ASSERT_TRUE(m->checkpoint(k_, ckpt_));

  // The thread is joined, so the rest of the batch never goes in: had the
  // checkpoint waited for it, the water would stand at the head.
  const uint64_t water = m->applied_seq();
  EXPECT_EQ(*IndexMaintainer::checkpoint_water(ckpt_), std::optional<uint64_t>(water));
  EXPECT_LT(water, head(k_));
  EXPECT_EQ((water - first) % kMaintainerPieceVectors, 0u);
  // Every index holds the journal exactly up to the water mark.
  EXPECT_EQ(vectors->len(), water - first + 1);
  EXPECT_EQ(text->len(), water - first + 1);
  for (const auto& index : k_.property_indexes()) EXPECT_EQ(index->applied_seq(), water);

  Kernel restarted = reopen();
  auto again = open_indexes(restarted, ckpt_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->replayed_at_start(), head(restarted) - water);
  Kernel replayed = reopen();
  auto full = start_fresh(replayed);
  ASSERT_TRUE(full);
  EXPECT_EQ(answers(restarted, *again).properties, answers(replayed, *full).properties);
  // Every match and every object's similarity: answers() reads the first
  // 1000 hits, which ties may choose differently.
  for (const char* word : {"alpha", "beta", "zzz"}) {
    auto matches = [&](const IndexMaintainer& maintainer) {
      const auto hits = maintainer.text()->search({word}, koids.size());
      EXPECT_TRUE(hits) << hits.error().to_string();
      std::vector<KOID> found;
      for (const auto& hit : hits.value_or(std::vector<TextHit>{})) found.push_back(hit.koid);
      std::ranges::sort(found);
      return found;
    };
    EXPECT_EQ(matches(*again), matches(*full)) << word;
    EXPECT_FALSE(matches(*again).empty()) << word;
  }
  for (const auto& q : {std::vector<float>{1, 0, 0}, std::vector<float>{0.5f, 0.5f, 0.1f}}) {
    const auto similarities = again->vectors()->similarities(q, koids, std::nullopt);
    ASSERT_TRUE(similarities);
    EXPECT_EQ(*similarities, *full->vectors()->similarities(q, koids, std::nullopt));
    EXPECT_TRUE(std::ranges::all_of(*similarities, [](const auto& s) { return s.has_value(); }));
  }
}

// The lengths of the pieces a meter cuts `changes` into, each change the
// bytes of its text and whether it carries an embedding.
std::vector<size_t> piece_lengths(const std::vector<std::pair<size_t, bool>>& changes) {
  std::vector<size_t> lengths;
  PieceMeter piece;
  for (const auto& [text_bytes, embedding] : changes) {
    piece.add(text_bytes, embedding);
    if (piece.full()) {
      lengths.push_back(piece.changes());
      piece = PieceMeter{};
    }
  }
  if (piece.changes() > 0) lengths.push_back(piece.changes());
  return lengths;
}

std::vector<std::pair<size_t, bool>> repeated(size_t n, size_t text_bytes, bool embedding) {
  return std::vector<std::pair<size_t, bool>>(n, {text_bytes, embedding});
}

// The table is written for these bounds.
static_assert(kMaintainerPieceWork == 4u << 20 && kMaintainerPieceVectors == 256 && kMaintainerPieceChanges == 1024);

TEST(PieceMeterTest, APieceEndsOnceItCarriesAPiecesWorkOfTextAndEmbeddingsOrItsCountOfChanges) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, bool>> changes;
    std::vector<size_t> lengths;
  };
  auto then = [](std::vector<std::pair<size_t, bool>> a, const std::vector<std::pair<size_t, bool>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      // 41 documents of 100 KB fall short of 4 MiB, the 42nd reaches it.
      {"documents of 100 KB", repeated(100, 100'000, false), {42, 42, 16}},
      {"embeddings with short texts", repeated(300, 9, true), {256, 44}},
      {"embeddings with texts of 100 bytes", repeated(300, 100, true), {255, 45}},
      {"small texts, cut by count", repeated(2500, 20, false), {1024, 1024, 452}},
      {"removals, cut by count", repeated(1500, 0, false), {1024, 476}},
      {"a text beyond a piece's work goes alone", then(repeated(2, 10u << 20, false), repeated(1, 5, false)), {1, 1, 1}},
      // Half a piece of text leaves room for 128 embeddings.
      {"text, then embeddings", then(repeated(1, 2u << 20, false), repeated(200, 0, true)), {129, 72}},
      {"one change", repeated(1, 0, false), {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(piece_lengths(c.changes), c.lengths) << c.name;
}

// A batch of long texts without embeddings goes in pieces cut by the bytes
// of their text (16 documents of a sixteenth of a piece's work each), so a
// release waits for one piece of it, not for the batch (8 pieces of 0.3 s
// here). What the checkpoint writes stands at the end of a piece in every
// index alike, the text index holding one document per KOID, so the next
// start loads it, replays only the events after its water mark and finds
// the last document written.
TEST_F(MaintainerTest, ABatchOfLongTextsGoesInPiecesCutByTheirBytesAndAReleaseStopsBetweenThem) {
  declare_sku_index(k_);
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  text->hold = true;
  // The one embedding: a checkpoint of an empty vector index is not loaded.
  put(k_, item(koid_n(0), "zzz", "s0", std::vector<float>{0, 0, 1}));
  ASSERT_TRUE(eventually([&] { return text->held.load(); }));
  const uint64_t first = head(k_);
  // One word repeated: a sixteenth of a piece's work to measure, little to
  // index.
  constexpr size_t kPerPiece = 16;
  std::string long_text;
  while (long_text.size() < kMaintainerPieceWork / kPerPiece) long_text += "alpha ";
  long_text.resize(kMaintainerPieceWork / kPerPiece);
  const uint32_t n = 8 * kPerPiece;
  for (uint32_t i = 1; i < n; ++i) put(k_, item(koid_n(i), long_text, "s" + std::to_string(i % 4)));
  put(k_, item(koid_n(n), long_text + " omega", "s1"));
  text->per_batch = 300ms;
  text->hold = false;
  // The release meets the thread once the batch's first piece is in.
  ASSERT_TRUE(eventually([&] { return text->batches().size() >= 2; }));

  // What the release does, with a bound shorter than a piece.
  EXPECT_FALSE(m->catch_up(k_, 100ms));
  ASSERT_TRUE(m->checkpoint(k_, ckpt_));

  const uint64_t water = m->applied_seq();
  EXPECT_EQ(*IndexMaintainer::checkpoint_water(ckpt_), std::optional<uint64_t>(water));
  EXPECT_LT(water, head(k_));
  std::vector<size_t> sizes;
  for (const auto& b : text->batches()) sizes.push_back(b.size());
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 1u);  // the held batch
  EXPECT_EQ(std::vector<size_t>(sizes.begin() + 1, sizes.end()), std::vector<size_t>(sizes.size() - 1, kPerPiece));
  EXPECT_EQ(water - first, (sizes.size() - 1) * kPerPiece);
  EXPECT_EQ(text->len(), water - first + 1);
  for (const auto& index : k_.property_indexes()) EXPECT_EQ(index->applied_seq(), water);

  Kernel restarted = reopen();
  auto again = open_indexes(restarted, ckpt_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->replayed_at_start(), head(restarted) - water);
  EXPECT_EQ(again->text()->len(), n + 1);
  const auto last = again->text()->search({"omega"}, 10);
  ASSERT_TRUE(last) << last.error().to_string();
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].koid, koid_n(n));
  EXPECT_EQ(again->text()->search({"alpha"}, 2 * n)->size(), n);
}

// A piece goes into the indexes only while no search holds them: one that
// arrives while a search reads waits for it, and a search that arrives
// while the piece waits for a short search waits for the piece, so that
// searches coming one after another cannot keep the indexes behind.
TEST_F(MaintainerTest, APieceWaitsForTheSearchesReadingAndLaterSearchesWaitForIt) {
  auto m = start_fresh(k_);
  ASSERT_TRUE(m);
  const std::vector<float> q{1, 0, 0};
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  IndexGuard& guard = *m->guard();
  guard.set_long_hold(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));  // every search is short
  std::optional<std::shared_lock<IndexGuard>> reading(std::in_place, guard);

  put(k_, item(koid_n(2), "beta", "s0", std::vector<float>{0, 1, 0}));
  m->hurry();
  ASSERT_TRUE(eventually([&] { return guard.writer_waiting(); }));
  EXPECT_LT(m->applied_seq(), head(k_));
  EXPECT_EQ(drain(m->vectors()->scan(q, std::nullopt)).size(), 1u);

  std::optional<uint64_t> seen;
  std::thread later([&] {
    std::shared_lock in(guard);
    seen = m->applied_seq();
  });
  ASSERT_TRUE(eventually([&] { return guard.reader_waiting(); }));
  reading.reset();
  later.join();
  EXPECT_EQ(seen, std::optional<uint64_t>(head(k_)));
}

// A search never waits for another search: once the piece has waited the
// long-hold bound for a search that reads, searches that arrive read beside
// it, at the state the indexes hold whole, their lag reported; a search's
// wait for the head gives up then, and the next searches (the long one
// among them) once more wait for the piece, which goes in as soon as the
// searches reading let go.
TEST_F(MaintainerTest, SearchesArrivingWhileAPieceWaitsForALongSearchReadBesideIt) {
  auto m = start_fresh(k_);
  ASSERT_TRUE(m);
  k_.attach_indexes(m);
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  const uint64_t before = head(k_);
  IndexGuard& guard = *m->guard();
  guard.set_long_hold(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  kernel::SimilarityQuery q;
  q.context = kernel::KnowledgeContext::from(kernel::Subject::create("alice"));
  q.text = "alpha beta";
  q.vector = std::vector<float>{1, 0, 0};
  q.k = 5;
  q.fusion = kernel::SimilarityFusion::rrf(60);
  std::optional<std::shared_lock<IndexGuard>> long_search(std::in_place, guard);
  put(k_, item(koid_n(2), "beta", "s0", std::vector<float>{0, 1, 0}));
  m->hurry();
  ASSERT_TRUE(eventually([&] { return guard.writer_waiting(); }));

  // The wait a Python search makes first hands its rest back once the
  // piece waits for a search; the rest ends, once the search it waits
  // for is long, long before its deadline and short of the head.
  const auto rest = m->wait_while_unheld(k_, 10s, 10s);
  ASSERT_TRUE(rest);
  guard.set_long_hold(1ms);
  EXPECT_FALSE(m->finish_wait(*rest));
  EXPECT_LT(std::chrono::steady_clock::now(), rest->deadline - 5s);
  EXPECT_EQ(m->applied_seq(), before);
  // Then it answers at the state before the write, where the one object
  // is first in both halves (at the head, the written object would be
  // listed too: its text matches), and says it trails by the write.
  std::optional<model::Result<std::vector<kernel::ScoredKO>>> answered;
  std::atomic<bool> done{false};
  std::thread short_search([&] {
    answered = k_.find_similar(q);
    done = true;
  });
  const bool beside_it = eventually([&] { return done.load(); });
  if (!beside_it) long_search.reset();  // it waited for the long search
  short_search.join();
  ASSERT_TRUE(beside_it);
  const auto& beside = *answered;
  ASSERT_TRUE(beside) << beside.error().to_string();
  ASSERT_EQ(beside->size(), 1u);
  EXPECT_EQ(beside->front().ko.koid, koid_n(1));
  EXPECT_EQ(beside->front().score, 1.0f / 61.0f + 1.0f / 61.0f);
  EXPECT_EQ(beside->front().index_lag, head(k_) - before);
  EXPECT_LT(m->applied_seq(), head(k_));

  // A search shorter than the bound keeps the piece first.
  guard.set_long_hold(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  std::optional<uint64_t> seen;
  std::thread next([&] {
    std::shared_lock in(guard);
    seen = m->applied_seq();
  });
  ASSERT_TRUE(eventually([&] { return guard.reader_waiting(); }));
  long_search.reset();
  next.join();
  EXPECT_EQ(seen, std::optional<uint64_t>(head(k_)));
}

// A caller that holds what other threads wait for (a Python search holds
// the interpreter lock) waits for the thread's own work, never for a
// search: once the piece waits for a search to let go, the rest of the
// wait is handed back, and finishing it later reaches the head.
TEST_F(MaintainerTest, AWaitThatHoldsOthersUpLeavesOnceThePieceWaitsForASearch) {
  auto m = start_fresh(k_);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  // Nothing to wait for: no rest.
  EXPECT_FALSE(m->wait_while_unheld(k_, kPatience, kPatience));

  IndexGuard& guard = *m->guard();
  // A search, one the rest of the wait may wait for: shorter than the
  // long-hold bound.
  guard.set_long_hold(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  std::optional<std::shared_lock<IndexGuard>> reading(std::in_place, guard);
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  // Were the wait to wait for the search, it would end only at the
  // deadline, with no rest.
  const auto rest = m->wait_while_unheld(k_, kPatience, kPatience);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->target, head(k_));
  EXPECT_LT(m->applied_seq(), head(k_));
  // The thread says it waits for searches just before it queues for the
  // guard, so the queue may show a moment after the wait has left.
  EXPECT_TRUE(eventually([&] { return guard.writer_waiting(); }));

  std::thread search_ends([&] { reading.reset(); });
  EXPECT_TRUE(m->finish_wait(*rest));
  search_ends.join();
  EXPECT_EQ(m->applied_seq(), head(k_));
}

// A search's wait for a piece that waits for searches, while the guard has
// no long-hold bound to give (here the thread is held after it said so and
// before it queues, and the search it found has let go), sleeps: it does
// not wake again at once for the same piece, spinning a core until the
// thread runs. Then it reaches the head.
TEST_F(MaintainerTest, AWaitForAPieceTheGuardGivesNoBoundForSleeps) {
  auto m = start_fresh(k_);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  IndexGuard& guard = *m->guard();
  std::mutex mu;
  std::condition_variable cv;
  bool parked = false;
  bool go = false;
  k_.tuning().piece_waits = [&] {
    std::unique_lock lock(mu);
    parked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  auto let_go = [&] {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  };
  // Let go whatever happens, so that a failure does not leave the thread
  // held, and the hook cleared once the thread is past it.
  struct LetsGoAtEnd {
    std::function<void()> let_go;
    IndexMaintainer& m;
    const Kernel& k;
    ~LetsGoAtEnd() {
      let_go();
      (void)m.wait_caught_up(k, kPatience);
      k.tuning().piece_waits = nullptr;
    }
  } lets_go_at_end{let_go, *m, k_};
  std::optional<std::shared_lock<IndexGuard>> reading(std::in_place, guard);
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  m->hurry();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return parked; }));
  }
  reading.reset();
  const auto rest = m->wait_while_unheld(k_, kPatience, kPatience);
  ASSERT_TRUE(rest);

  std::atomic<bool> reached{false};
  std::atomic<int64_t> cpu_us{-1};
  std::thread search([&] {
    reached = m->finish_wait(*rest);
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    cpu_us = t.tv_sec * 1000000 + t.tv_nsec / 1000;
  });
  // Long enough that a wait waking at once would spend most of it on a
  // core: far more CPU than a few hundred sleeps cost.
  std::this_thread::sleep_for(400ms);
  let_go();
  search.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(m->applied_seq(), head(k_));
  EXPECT_LT(cpu_us.load(), 40000);
}

// A held wait waits for the thread's own work only for its time: a piece
// that takes longer (here one held until the test lets it go) gets the
// rest of the wait handed back; and a second held wait for the same piece,
// whatever its time, leaves at once, so callers taking the held lock one
// after the other do not each hold it for that piece. Once the piece is
// in, a held wait for the next waits again. Were the waits to wait for the
// piece, they would end at their deadline, with no rest.
TEST_F(MaintainerTest, AHeldWaitHandsTheRestBackOncePerPieceAfterItsTime) {
  // Holds the vector index's batches while closed.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = true;
    void pass() {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    void set_open(bool to) {
      {
        std::lock_guard lock(mu);
        open = to;
        entered = false;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  auto vectors = std::make_shared<SlowVectorIndex>();
  vectors->before_apply = [gate] { gate->pass(); };
  auto m = start(k_, vectors, new_text());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  gate->set_open(false);
  // Opened whatever happens, so that a failure does not leave the thread
  // held in its piece.
  struct OpensAtEnd {
    Gate& gate;
    ~OpensAtEnd() { gate.set_open(true); }
  } opens_at_end{*gate};

  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  m->hurry();
  {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->entered; });
  }
  EXPECT_FALSE(m->guard()->writer_waiting());  // the thread's own work, no search in the way

  const auto rest = m->wait_while_unheld(k_, kPatience, 1ms);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->target, head(k_));
  const auto again = m->wait_while_unheld(k_, kPatience, kPatience);
  ASSERT_TRUE(again);
  EXPECT_LT(m->applied_seq(), head(k_));

  gate->set_open(true);
  EXPECT_TRUE(m->finish_wait(*rest));
  EXPECT_TRUE(m->finish_wait(*again));
  EXPECT_EQ(m->applied_seq(), head(k_));

  put(k_, item(koid_n(2), "beta", "s0", std::vector<float>{0, 1, 0}));
  EXPECT_FALSE(m->wait_while_unheld(k_, kPatience, kPatience));
  EXPECT_EQ(m->applied_seq(), head(k_));
}

// Writes go in as they come: with the idle wake an hour away and no one
// waiting, a free thread applies each write at once; the writes that come
// while it applies one batch (held here in the text index) go in together
// as the next, one commit of each index for all of them.
TEST_F(MaintainerTest, AFreeThreadAppliesAWriteAtOnceAndWhatComesMeanwhileInOneBatch) {
  k_.tuning().maintainer_idle_wait_ms = 3600 * 1000;
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  ASSERT_TRUE(eventually([&] { return m->applied_seq() == head(k_); }));

  text->hold = true;
  put(k_, item(koid_n(2), "beta", "s0", std::vector<float>{0, 1, 0}));
  ASSERT_TRUE(eventually([&] { return text->held.load(); }));
  for (uint32_t n = 3; n <= 7; ++n) put(k_, item(koid_n(n), "gamma", "s0", std::vector<float>{0, 0, 1}));
  text->hold = false;
  ASSERT_TRUE(eventually([&] { return m->applied_seq() == head(k_); }));
  const std::vector<std::vector<KOID>> expected{
      {koid_n(1)}, {koid_n(2)}, {koid_n(3), koid_n(4), koid_n(5), koid_n(6), koid_n(7)}};
  EXPECT_EQ(text->batches(), expected);
  EXPECT_EQ(text->search({"gamma"}, 10)->size(), 5u);
}

// A caller waiting for the indexes has the thread apply its partial batch
// at once: with an idle wake an hour away, the wait still ends.
TEST_F(MaintainerTest, AWaitForTheHeadHasAPartialBatchAppliedWithoutTheIdleWake) {
  k_.tuning().maintainer_idle_wait_ms = 3600 * 1000;
  k_.tuning().maintainer_gather_ms = 3600 * 1000;
  auto m = start_fresh(k_);
  ASSERT_TRUE(m);
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  put(k_, item(koid_n(2), "beta", "s0", std::vector<float>{0, 1, 0}));
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(m->applied_seq(), head(k_));
  // Through the interface's wait too.
  put(k_, item(koid_n(3), "gamma", "s0", std::vector<float>{0, 0, 1}));
  const IndexMaintainerApi& api = *m;
  ASSERT_TRUE(api.wait_lag_zero(k_, kPatience));
  EXPECT_EQ(m->applied_seq(), head(k_));
}

// The target of a wait is the last completed commit, read without the
// commit pipeline's lock: a writer held up in the store holds up no waiter
// (every wait, the one for a checkpoint included), and what it writes is
// not waited for.
TEST_F(MaintainerTest, AWaitForTheHeadDoesNotWaitForACommitHeldInTheStore) {
  auto held = std::make_shared<kernel::testing::HeldWriteStore>(std::make_shared<MemoryStore>());
  const Kernel k = kernel::testing::open_kernel(held, clock_);
  auto m = start_fresh(k);
  ASSERT_TRUE(m);
  put(k, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}));
  const uint64_t completed = head(k);
  held->arm();
  std::thread writer([&] { put(k, item(koid_n(2), "beta", "s0", std::vector<float>{0, 1, 0})); });
  held->wait_held();
  // The writer is let go once the waits are done; were they to wait for
  // it, after a while, so that the test fails rather than hangs.
  std::atomic<bool> waited{false};
  std::thread releaser([&] {
    (void)eventually([&] { return waited.load(); });
    held->release();
  });
  EXPECT_TRUE(m->wait_caught_up(k, kPatience));
  EXPECT_FALSE(m->wait_while_unheld(k, kPatience, kPatience));
  EXPECT_TRUE(m->catch_up(k, kPatience));
  EXPECT_EQ(m->applied_seq(), completed);
  waited = true;
  releaser.join();
  writer.join();
  EXPECT_TRUE(m->wait_caught_up(k, kPatience));
  EXPECT_EQ(m->applied_seq(), completed + 1);
}

// Writes that come while a search reads its indexes reach them only once
// it has read them: the search answers at its stamp from the indexes, not
// by the literal algorithm, exactly as it answered before the writes; the
// next search shows them.
TEST_F(MaintainerTest, WritesDuringASearchReachTheIndexesOnlyOnceItHasReadThem) {
  auto m = start_fresh(k_);
  ASSERT_TRUE(m);
  k_.attach_indexes(m);
  for (uint32_t n = 1; n <= 6; ++n) {
    put(k_, item(koid_n(n), "alpha beta", "s0", std::vector<float>{1, 0.1f * static_cast<float>(n), 0}));
  }
  struct Case {
    const char* name;
    kernel::SimilarityFusion fusion;
    bool text;
  };
  const Case cases[] = {
      {"vector_only", kernel::SimilarityFusion::vector_only(), false},
      {"text_only", kernel::SimilarityFusion::text_only(), true},
      {"rrf", kernel::SimilarityFusion::rrf(60), true},
  };
  uint32_t next = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
    kernel::SimilarityQuery q;
    q.context = kernel::KnowledgeContext::from(kernel::Subject::create("alice"));
    if (c.text) q.text = "alpha";
    q.vector = std::vector<float>{1, 0, 0};
    q.k = 4;
    q.fusion = c.fusion;
    auto koids = [](const model::Result<std::vector<kernel::ScoredKO>>& r) {
      std::vector<std::pair<KOID, float>> out;
      if (r) {
        for (const auto& h : *r) out.push_back({h.ko.koid, h.score});
      }
      return out;
    };
    const auto before = k_.find_similar(q);
    ASSERT_TRUE(before) << before.error().to_string();
    ASSERT_FALSE(before->empty());
    const KOID best = before->front().ko.koid;
    const uint64_t literal = k_.search_counts().literal.load();
    bool ran = false;
    const KOID added = koid_n(next++);
    k_.tuning().after_stamp = [&](uint64_t) {
      if (std::exchange(ran, true)) return;
      forget(k_, item(best, "alpha beta", "s0"));
      put(k_, item(added, "alpha alpha", "s0", std::vector<float>{1, 0, 0}));
      m->hurry();
      // The maintainer now waits for this search.
      EXPECT_TRUE(eventually([&] { return m->guard()->writer_waiting(); }));
    };
    const auto during = k_.find_similar(q);
    k_.tuning().after_stamp = nullptr;
    EXPECT_TRUE(ran);
    EXPECT_EQ(koids(during), koids(before));
    EXPECT_EQ(k_.search_counts().literal.load(), literal);

    ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
    const auto after = k_.find_similar(q);
    ASSERT_TRUE(after) << after.error().to_string();
    std::set<KOID> shown;
    for (const auto& h : *after) shown.insert(h.ko.koid);
    EXPECT_TRUE(shown.contains(added));
    EXPECT_FALSE(shown.contains(best));
  }
}

TEST_F(MaintainerTest, CatalogVersionsChangeNoIndexButTheirRemovalReachesEvery) {
  declare_sku_index(k_);  // commits catalog objects
  auto text = std::make_shared<RecordingTextIndex>();
  auto m = start(k_, std::make_shared<HnswVectorIndex>(), text);
  ASSERT_TRUE(m);
  EXPECT_TRUE(text->batches().empty());
  put(k_, item(koid_n(1), "alpha", "s1"));
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(text->len(), 1u);
  // A catalog version of the item's KOID neither upserts nor removes; its
  // forget removes the object from every index.
  auto ko = item(koid_n(1), "zzz", "s2");
  ko.metadata.type_name = "zelkor:catalog";
  put(k_, ko);
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_TRUE(text->search({"zzz"}, 10)->empty());
  EXPECT_EQ(text->search({"alpha"}, 10)->size(), 1u);
  forget(k_, ko);
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(text->len(), 0u);
  const Value probe[] = {Value::text("s1")};
  EXPECT_TRUE(k_.property_indexes()[0]->scan_eq(probe)->empty());
}

// A removal is decided by the version read, not only by the event's kind.
TEST_F(MaintainerTest, ADeletedVersionRemovesTheObjectWhateverTheEventKind) {
  declare_sku_index(k_);
  auto m = start_fresh(k_);
  ASSERT_TRUE(m);
  put(k_, item(koid_n(1), "alpha", "s1", std::vector<float>{1, 0, 0}));
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(m->vectors()->len(), 1u);
  auto gone = item(koid_n(1), "alpha", "s1", std::vector<float>{1, 0, 0});
  gone.lifecycle = model::LifecycleState::Deleted;
  put(k_, std::move(gone), model::EventKind::Updated);
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(m->vectors()->len(), 0u);
  EXPECT_EQ(m->text()->len(), 0u);
  const Value probe[] = {Value::text("s1")};
  EXPECT_TRUE(k_.property_indexes()[0]->scan_eq(probe)->empty());
}

// Through a kernel with the indexes attached: a search by an embedding the
// object no longer has, or by a model it no longer uses, does not find it.
TEST_F(MaintainerTest, SearchesDoNotFindStaleVectors) {
  auto m = start_fresh(k_);
  ASSERT_TRUE(m);
  k_.attach_indexes(m);
  auto search = [&](std::vector<float> v, std::optional<std::string> model) {
    EXPECT_TRUE(m->wait_caught_up(k_, kPatience));
    kernel::SimilarityQuery q;
    q.context = kernel::KnowledgeContext::from(kernel::Subject::create("alice"));
    q.vector = std::move(v);
    q.embedding_model = std::move(model);
    q.k = 10;
    q.fusion = kernel::SimilarityFusion::vector_only();
    std::set<KOID> found;
    auto hits = k_.find_similar(std::move(q));
    EXPECT_TRUE(hits) << hits.error().to_string();
    if (hits) {
      for (const auto& h : *hits) found.insert(h.ko.koid);
    }
    return found;
  };
  put(k_, item(koid_n(1), "alpha", "s0", std::vector<float>{1, 0, 0}, "m1"));
  put(k_, item(koid_n(2), "alpha", "s0", std::vector<float>{0, 1, 0}, "m1"));
  EXPECT_EQ(search({1, 0, 0}, "m1"), (std::set<KOID>{koid_n(1), koid_n(2)}));

  put(k_, item(koid_n(1), "alpha", "s0"));  // no embedding any more
  EXPECT_EQ(search({1, 0, 0}, std::nullopt), std::set<KOID>{koid_n(2)});

  put(k_, item(koid_n(2), "alpha", "s0", std::vector<float>{0, 0, 1}, "m2"));
  EXPECT_EQ(search({0, 1, 0}, "m1"), std::set<KOID>{});
  EXPECT_EQ(search({0, 1, 0}, "m2"), std::set<KOID>{koid_n(2)});
  EXPECT_EQ(m->vector_dim(), std::optional<uint64_t>(3));
}

// A load written while the thread is held in its first batch waits in the
// channel, and the thread takes it in batches of more than 64 events. Once
// it has caught up, its indexes answer like a replay of the whole journal;
// without removals (so without rebuilds, which come at batch ends) its graph
// is the replay's, node for node: the graph inserts the vectors of a batch
// together, but on a store this small every search it makes is exhaustive,
// so each new node finds the neighbours it would find alone.
TEST_F(MaintainerTest, ALoadAppliedInLargeBatchesEndsLikeAReplayOfTheJournal) {
  struct Case {
    const char* name;
    bool removals;  // forgets, and updates that drop or change an embedding
  };
  const Case cases[] = {{"creations and text updates", false}, {"writes, updates and forgets", true}};
  const char* words[] = {"alpha", "beta", "gamma", "renamed", "alpha beta"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryStore>();
    Kernel k = kernel::testing::open_kernel(store, clock_);
    declare_sku_index(k);
    auto text = std::make_shared<RecordingTextIndex>();
    auto m = start(k, std::make_shared<HnswVectorIndex>(), text);
    ASSERT_TRUE(m);
    text->hold = true;
    put(k, item(koid_n(0), "zzz", "s0", std::vector<float>{0, 0, 1}));
    ASSERT_TRUE(eventually([&] { return text->held.load(); }));

    std::mt19937 rng(68);
    // The embedding and model of each object that has one.
    std::map<uint32_t, std::pair<std::vector<float>, std::string>> embeddings;
    std::set<uint32_t> forgotten;
    for (int op = 0; op < 2000; ++op) {
      const uint32_t n = 1 + rng() % 300;
      if (forgotten.contains(n)) continue;  // the kernel refuses to revive one
      const std::string word = words[rng() % std::size(words)];
      const std::string sku = "s" + std::to_string(rng() % 4);
      const uint32_t roll = rng() % 10;
      if (c.removals && roll == 0) {
        forget(k, item(koid_n(n), "", ""));
        forgotten.insert(n);
        embeddings.erase(n);
      } else if (c.removals && roll == 1) {
        put(k, item(koid_n(n), word, sku));
        embeddings.erase(n);
      } else {
        // A new embedding (and model) for an object without one, or for a
        // changing one; else the text and sku change beside the same one.
        if (!embeddings.contains(n) || (c.removals && roll == 2)) {
          embeddings[n] = {{float(rng() % 5), float(rng() % 7), float(1 + rng() % 3)}, rng() % 2 ? "m1" : "m2"};
        }
        put(k, item(koid_n(n), word, sku, embeddings[n].first, embeddings[n].second));
      }
    }
    text->hold = false;
    ASSERT_TRUE(m->wait_caught_up(k, kPatience));
    EXPECT_EQ(m->applied_seq(), head(k));
    size_t largest = 0;
    for (const auto& b : text->batches()) largest = std::max(largest, b.size());
    EXPECT_GT(largest, kMaintainerBatch);

    Kernel replayed = kernel::testing::open_kernel(store, clock_);
    auto full = start_fresh(replayed);
    ASSERT_TRUE(full);
    const Answers expected = answers(replayed, *full);
    EXPECT_FALSE(expected.vectors[0].empty());
    EXPECT_FALSE(expected.text[0].empty());
    expect_same(answers(k, *m), expected);
    EXPECT_EQ(m->vectors()->len(), full->vectors()->len());
    EXPECT_EQ(m->text()->len(), full->text()->len());
    if (!c.removals) {
      TempDir dir;
      ASSERT_TRUE(m->vectors()->checkpoint(dir.path() / "live"));
      ASSERT_TRUE(full->vectors()->checkpoint(dir.path() / "replayed"));
      EXPECT_EQ(*read_file(dir.path() / "live" / "index.hnsw"), *read_file(dir.path() / "replayed" / "index.hnsw"));
    }
  }
}

// Embeddings in 16 dimensions, written while the thread is held, so that it
// takes them in large batches (its graph inserts their vectors together):
// creations, updates that keep, change or drop the embedding or change its
// model, vectors of the wrong length, and forgets. Once wait_caught_up
// returns, the vector index holds what applying the journal one event at a
// time gives: the same entries, tombstones and counters.
TEST_F(MaintainerTest, ALoadWithEmbeddingsInLargeBatchesEndsLikeOneEventAtATime) {
  auto text = std::make_shared<RecordingTextIndex>();
  auto vectors = std::make_shared<HnswVectorIndex>();
  auto m = start(k_, vectors, text);
  ASSERT_TRUE(m);
  std::mt19937 rng(6802);
  std::normal_distribution<float> g;
  auto embedding = [&](size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = g(rng);
    return v;
  };
  constexpr uint32_t kObjects = 1200;
  std::map<uint32_t, std::pair<std::vector<float>, std::string>> current;
  std::set<uint32_t> forgotten;
  text->hold = true;
  for (uint32_t n = 0; n < kObjects; ++n) {
    if (n % 10 == 9) {
      put(k_, item(koid_n(n), "alpha", "s0"));
      continue;
    }
    current[n] = {embedding(16), n % 3 ? "m1" : "m2"};
    put(k_, item(koid_n(n), "alpha", "s0", current[n].first, current[n].second));
    if (n == 0) {
      ASSERT_TRUE(eventually([&] { return text->held.load(); }));
    }
  }
  for (int op = 0; op < 700; ++op) {
    const uint32_t n = rng() % kObjects;
    if (forgotten.contains(n)) continue;  // the kernel refuses to revive one
    const uint32_t roll = rng() % 20;
    if (roll == 0) {
      forget(k_, item(koid_n(n), "", ""));
      forgotten.insert(n);
    } else if (roll == 1) {
      put(k_, item(koid_n(n), "beta", "s1"));
      current.erase(n);
    } else if (roll == 2) {
      put(k_, item(koid_n(n), "beta", "s1", embedding(15)));  // the wrong length: dropped
    } else if (roll <= 6 || !current.contains(n)) {
      current[n] = {embedding(16), roll % 2 ? "m1" : "m2"};
      put(k_, item(koid_n(n), "gamma", "s2", current[n].first, current[n].second));
    } else {
      put(k_, item(koid_n(n), "gamma", "s3", current[n].first, current[n].second));
    }
  }
  text->hold = false;
  ASSERT_TRUE(m->wait_caught_up(k_, kPatience));
  EXPECT_EQ(m->applied_seq(), head(k_));
  size_t largest = 0;
  for (const auto& b : text->batches()) largest = std::max(largest, b.size());
  EXPECT_GT(largest, 4 * kMaintainerBatch);

  // The journal applied one event at a time, each its own batch.
  auto one_by_one = std::make_shared<HnswVectorIndex>();
  IndexMaintainer replay(one_by_one, std::make_shared<NoTextIndex>());
  const auto events = k_.repository().scan_events();
  ASSERT_TRUE(events);
  for (const auto& ev : *events) ASSERT_TRUE(replay.apply_batch(k_, std::span(&ev, 1)));
  // Rebuilds come at batch ends, which the two do not share; the load
  // leaves too few dead nodes for one.
  EXPECT_FALSE(one_by_one->pending());
  std::vector<KOID> koids;
  for (uint32_t n = 0; n < kObjects; ++n) koids.push_back(koid_n(n));
  expect_same_state(*vectors, *one_by_one, koids, {embedding(16), embedding(16), embedding(16)});
  EXPECT_GT(vectors->health()->wrong_dimension, 0u);
  EXPECT_GT(vectors->health()->tombstones, 0u);
}

// The start as a restart makes it: from the checkpoint when it has a water
// mark and both indexes load and the start from them succeeds, else with
// new indexes and a replay of the whole journal.
// `from_checkpoint` tells which.
std::shared_ptr<IndexMaintainer> restart(const Kernel& k, const fs::path& ckpt, std::optional<uint64_t> water,
                                         bool& from_checkpoint) {
  from_checkpoint = false;
  if (water) {
    auto vectors = HnswVectorIndex::load(ckpt / "vectors");
    auto text = QuarlenTextIndex::load(ckpt / "text");
    if (vectors && text) {
      auto m = IndexMaintainer::start_at(k, *vectors, *text, water, ckpt);
      from_checkpoint = m.has_value();
      if (m) return *m;
    }
  }
  return start_fresh(k);
}

// A text checkpoint that does not load (a flipped byte in a segment file, a
// file cut short, or the file an older text index wrote) makes the restart
// replay the whole journal, which loses nothing; an intact one is used.
TEST_F(MaintainerTest, AnUnloadableTextCheckpointFallsBackToAFullReplay) {
  write_mixed(k_, 1, 30);
  auto first = start_fresh(k_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_caught_up(k_, kPatience));
  const auto damage_file = [](const char* ext, bool cut) {
    return [ext, cut](const fs::path& text) {
      for (const auto& e : fs::directory_iterator(text)) {
        if (e.path().extension() != ext) continue;
        std::string bytes = *read_file(e.path());
        if (cut) {
          bytes.resize(bytes.size() - 1);
        } else {
          bytes[bytes.size() / 2] ^= 0x01;
        }
        ASSERT_FALSE(write_file(e.path(), bytes));
        return;
      }
      FAIL() << "no " << ext << " file";
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&) {}, true},
      {"flipped postings byte", damage_file(".idx", false), false},
      {"store cut short", damage_file(".store", true), false},
      {"an older index's file",
       [](const fs::path& text) {
         fs::remove_all(text);
         fs::create_directories(text);
         ASSERT_FALSE(write_file(text / "memory-text-index.v1", "ZKMTXI01"));
       },
       false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ckpt = dir.path() / c.name;
    ASSERT_TRUE(first->checkpoint(k_, ckpt));
    c.damage(ckpt / "text");
    Kernel restarted = reopen();
    bool from_checkpoint = false;
    auto m = restart(restarted, ckpt, IndexMaintainer::checkpoint_water(ckpt)->value(), from_checkpoint);
    ASSERT_TRUE(m);
    EXPECT_EQ(from_checkpoint, c.loads);
    Kernel replayed = reopen();
    auto full = start_fresh(replayed);
    ASSERT_TRUE(full);
    const Answers expected = answers(replayed, *full);
    EXPECT_FALSE(expected.text[0].empty());
    expect_same(answers(restarted, *m), expected);
  }
}

// A child checkpoints over an earlier checkpoint and is killed while parked
// at each step in turn. At every step the next start finds a complete
// checkpoint (the earlier one, in place or moved aside, until the new one
// is in place) and replays only the journal after its water mark; its
// indexes answer exactly like a replay of the whole journal. The release
// after it leaves the one checkpoint in place and nothing beside it.
TEST(MaintainerCrash, KilledAtEveryCheckpointStepTheNextStartLoadsACheckpoint) {
  // A store with a checkpoint and more written after it, copied for each
  // step.
  TempDir base;
  uint64_t water1 = 0, head2 = 0;
  {
    auto store = kernel::testing::open_test_store(base / "db");
    ASSERT_TRUE(store);
    Kernel k = kernel::testing::open_kernel(store, std::make_shared<ManualClock>(), 7);
    declare_sku_index(k);
    write_mixed(k, 1, 16);
    auto first = start_fresh(k);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->checkpoint(k, base / "db.ckpt"));
    water1 = first->applied_seq();
    write_mixed(k, 11, 16);
    head2 = head(k);
    ASSERT_GT(head2, water1);
  }

  struct Step {
    const char* phase;
    bool aside;      // the start reads the earlier checkpoint moved aside
    bool replaced;   // the new checkpoint is in place
  };
  const Step steps[] = {
      {"water", false, false},    {"hnsw-manifest", false, false}, {"vectors", false, false},
      {"text", false, false},     {"properties", false, false},    {"finalize", false, false},
      {"publish", true, false},   {"retire", false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.phase);
    TempDir dir;
    fs::copy(base.path(), dir.path(), fs::copy_options::recursive);
    const fs::path ckpt = dir / "db.ckpt";
    const fs::path ack = dir / "ack";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = kernel::testing::open_test_store(dir / "db");
      if (!store) ::_exit(2);
      auto k = Kernel::open(store, std::make_shared<ManualClock>(), 7, index::index_layer());
      if (!k) ::_exit(3);
      auto m = IndexMaintainer::start_at(*k, std::make_shared<HnswVectorIndex>(), new_text(),
                                         std::nullopt, std::nullopt);
      if (!m) ::_exit(4);
      ::setenv("CHECKPOINT_PARK_AT", step.phase, 1);
      ::setenv("CHECKPOINT_PARK_ACK", ack.c_str(), 1);
      ::setenv("CHECKPOINT_PARK_RELEASE", (dir / "never").c_str(), 1);
      (void)(*m)->checkpoint(*k, ckpt);
      ::_exit(5);  // the park point gave up waiting
    }
    const std::string parked_line = fmt::format("parked {}\n", step.phase);
    int status = 0;
    bool ended = false;  // before parking: a failure
    eventually([&] {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      return ended || read_file(ack).value_or("") == parked_line;
    });
    if (!ended) status = zelkor::testing::kill_and_reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
    ASSERT_EQ(read_file(ack).value_or(""), parked_line);

    EXPECT_EQ(checkpoint_to_read(ckpt), step.aside ? checkpoint_aside(ckpt) : ckpt);
    const uint64_t water = step.replaced ? head2 : water1;
    EXPECT_EQ(IndexMaintainer::checkpoint_water(checkpoint_to_read(ckpt)),
              model::Result<std::optional<uint64_t>>(water));

    auto store = kernel::testing::open_test_store(dir / "db");
    ASSERT_TRUE(store);
    Kernel restarted = kernel::testing::open_kernel(store, std::make_shared<ManualClock>(), 7);
    CheckpointLoad load(ckpt);
    auto m = start_indexes(restarted, ckpt, load);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ((*m)->replayed_at_start(), head2 - water);
    Kernel replayed = kernel::testing::open_kernel(store, std::make_shared<ManualClock>(), 7);
    auto full = start_fresh(replayed);
    ASSERT_TRUE(full);
    EXPECT_EQ((*m)->applied_seq(), full->applied_seq());
    expect_same(answers(restarted, **m), answers(replayed, *full));

    const std::string kept = read_file(ckpt / "digests.txt").value_or("");
    ASSERT_TRUE((*m)->checkpoint(restarted, ckpt));
    EXPECT_FALSE(fs::exists(checkpoint_staging(ckpt)));
    EXPECT_FALSE(fs::exists(checkpoint_aside(ckpt)));
    EXPECT_EQ(IndexMaintainer::checkpoint_water(ckpt), model::Result<std::optional<uint64_t>>(head2));
    // Started from the new checkpoint and replayed nothing: kept as it is.
    if (step.replaced) {
      EXPECT_EQ(read_file(ckpt / "digests.txt").value_or(""), kept);
    }
  }
}

// The start parks after its replay and before its thread runs, for as long
// as the file MAINTAINER_START_PARK names stays; events committed meanwhile
// are applied once it goes on. In a child, so the environment stays the
// child's.
TEST(MaintainerStartPark, HoldsTheStartUntilReleased) {
  TempDir dir;
  const fs::path marker = dir.path() / "start-parked";
  const auto child = zelkor::testing::run_forked([&]() -> int {
    Kernel k = kernel::testing::open_kernel(std::make_shared<MemoryStore>(), std::make_shared<ManualClock>());
    put(k, item(koid_n(1), "alpha", "s0"));
    ::setenv("MAINTAINER_START_PARK", marker.c_str(), 1);
    auto text = new_text();
    std::atomic<bool> started{false};
    std::shared_ptr<IndexMaintainer> m;
    std::thread starter([&] {
      auto r = IndexMaintainer::start_at(k, std::make_shared<HnswVectorIndex>(), text, std::nullopt, std::nullopt);
      if (r) m = *r;
      started = true;
    });
    const bool announced = zelkor::testing::wait_for_file(marker);
    // Parked: the replay is done, the start has not returned.
    const bool held = announced && !started.load() && text->len() == 1;
    put(k, item(koid_n(2), "beta", "s0"));
    std::error_code ec;
    fs::remove(marker, ec);
    starter.join();
    if (!held) ::_exit(2);
    if (!m || !m->wait_caught_up(k, kPatience)) ::_exit(3);
    ::_exit(text->len() == 2 ? 0 : 4);
  });
  EXPECT_EQ(child.exit_code, 0);
}

}  // namespace
}  // namespace zelkor::index
