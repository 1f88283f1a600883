// The full-text index over the text engine: writes and their failures
// (injected under the engine), the KOID set, checkpoints and loads against
// brute-force BM25, a checkpoint replaced while a loaded index works, and
// scans against the full search.

#include "index/quarlen_text_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <atomic>
#include <functional>
#include <numeric>
#include <random>
#include <thread>

#include "quarlen/directory/directory_test_util.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/query/index_fixture.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/tokenizer/registry.h"
#include "index/text_bm25_model.h"
#include "storage/fuzz_iters.h"
#include "support/koid.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

namespace fs = std::filesystem;
using Map = std::map<model::KOID, model::TokenSet>;
constexpr size_t kAll = std::numeric_limits<size_t>::max();

model::KOID doc_koid(uint8_t n) { return zelkor::testing::numbered_koid(0xb0, n); }

std::shared_ptr<QuarlenTextIndex> fresh() {
  auto t = QuarlenTextIndex::make();
  EXPECT_TRUE(t) << t.error().to_string();
  return *t;
}

// A new index over a directory whose faults the test switches on.
std::shared_ptr<QuarlenTextIndex> faulty(std::shared_ptr<quarlen::dtest::CountingDirectory::Counts>& counts) {
  quarlen::dtest::CountingDirectory dir(quarlen::RamDirectory().box_clone());
  counts = dir.counts();
  auto t = QuarlenTextIndex::create_in(dir.box_clone());
  EXPECT_TRUE(t) << t.error().to_string();
  return *t;
}

std::set<model::KOID> found(const TextIndex& t, const model::TokenSet& q) {
  auto hits = t.search(q, kAll);
  EXPECT_TRUE(hits) << hits.error().to_string();
  std::set<model::KOID> out;
  if (hits) {
    for (const auto& h : *hits) out.insert(h.koid);
  }
  return out;
}

// The KOIDs holding any of the query's analysed terms, from the map.
std::set<model::KOID> model_found(const Map& docs, const model::TokenSet& q) {
  std::set<std::string> terms;
  for (const auto& t : q) {
    for (auto& term : quarlen::default_terms(t)) terms.insert(term);
  }
  std::set<model::KOID> out;
  for (const auto& [k, tokens] : docs) {
    for (auto& term : quarlen::default_terms(joined_tokens(tokens))) {
      if (terms.contains(term)) out.insert(k);
    }
  }
  return out;
}

std::shared_ptr<QuarlenTextIndex> loaded(const fs::path& dir) {
  auto t = QuarlenTextIndex::load(dir);
  EXPECT_TRUE(t) << t.error().to_string();
  return t ? *t : nullptr;
}

const std::vector<std::string> kWords = {"alpha", "Beta", "gamma", "delta", "eps-ilon", "zeta", "eta", "İstanbul"};

model::TokenSet random_tokens(std::mt19937& rng) {
  model::TokenSet out;
  for (const auto& w : kWords) {
    if (rng() % 3 == 0) out.insert(w);
  }
  if (rng() % 4 == 0) out.insert("filler" + std::to_string(rng() % 5));
  return out;
}

std::vector<model::TokenSet> queries(std::mt19937& rng, size_t n) {
  std::vector<model::TokenSet> out;
  for (size_t i = 0; i < n; ++i) {
    model::TokenSet q;
    const size_t len = 1 + rng() % 4;
    while (q.size() < len) q.insert(kWords[rng() % kWords.size()]);
    out.push_back(std::move(q));
  }
  return out;
}

// Random upserts, batch upserts and removals, mirrored into a model map
// (which starts as `model`).
Map churn(QuarlenTextIndex& t, std::mt19937& rng, int rounds, Map model = {}) {
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::pair<model::KOID, model::TokenSet>> batch;
    for (int i = 0; i < 6; ++i) batch.emplace_back(doc_koid(static_cast<uint8_t>(rng() % 40)), random_tokens(rng));
    EXPECT_TRUE(t.upsert_many(batch));
    for (const auto& [k, tokens] : batch) model[k] = tokens;
    const model::KOID one = doc_koid(static_cast<uint8_t>(rng() % 40));
    const model::TokenSet tokens = random_tokens(rng);
    EXPECT_TRUE(t.upsert(one, tokens));
    model[one] = tokens;
    std::vector<model::KOID> gone = {doc_koid(static_cast<uint8_t>(rng() % 40)),
                                     doc_koid(static_cast<uint8_t>(rng() % 40))};
    EXPECT_TRUE(t.remove_many(gone));
    for (const auto& k : gone) model.erase(k);
    if (r % 3 == 0) {
      const model::KOID k = doc_koid(static_cast<uint8_t>(rng() % 40));
      EXPECT_TRUE(t.remove(k));
      model.erase(k);
    }
  }
  return model;
}

TEST(QuarlenTextIndex, WritesKeepTheMapAndTheSearchesInStep) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(3701)));
  auto t = fresh();
  const Map model = churn(*t, rng, 12);
  EXPECT_EQ(t->len(), model.size());
  for (const auto& q : queries(rng, 20)) EXPECT_EQ(found(*t, q), model_found(model, q));
}

TEST(QuarlenTextIndex, BatchEdgeCases) {
  auto t = fresh();
  // Empty batches succeed.
  EXPECT_TRUE(t->upsert_many({}));
  EXPECT_TRUE(t->remove_many({}));
  // A KOID twice in one batch: the last occurrence is indexed and kept.
  const std::vector<std::pair<model::KOID, model::TokenSet>> twice = {
      {doc_koid(1), {"first"}}, {doc_koid(2), {"other"}}, {doc_koid(1), {"second"}}};
  ASSERT_TRUE(t->upsert_many(twice));
  EXPECT_EQ(t->len(), 2u);
  EXPECT_EQ(found(*t, {"first"}), std::set<model::KOID>{});
  EXPECT_EQ(found(*t, {"second"}), std::set<model::KOID>{doc_koid(1)});
  // The batch replaces the KOID's earlier document.
  ASSERT_TRUE(t->upsert_many(std::vector<std::pair<model::KOID, model::TokenSet>>{{doc_koid(1), {"third"}}}));
  EXPECT_EQ(found(*t, {"second"}), std::set<model::KOID>{});
  EXPECT_EQ(found(*t, {"third"}), std::set<model::KOID>{doc_koid(1)});
  // Removing a KOID never indexed changes nothing.
  ASSERT_TRUE(t->remove(doc_koid(9)));
  ASSERT_TRUE(t->remove_many(std::vector<model::KOID>{doc_koid(9), doc_koid(9)}));
  EXPECT_EQ(t->len(), 2u);
  // A KOID given twice to remove_many.
  ASSERT_TRUE(t->remove_many(std::vector<model::KOID>{doc_koid(2), doc_koid(2)}));
  EXPECT_EQ(t->len(), 1u);
  EXPECT_EQ(found(*t, {"other"}), std::set<model::KOID>{});
}

TEST(QuarlenTextIndex, CheckpointThenLoadAnswersAlikeAndLikeBruteForce) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(3702)));
  zelkor::testing::TempDir tmp;
  auto t = fresh();
  const Map model = churn(*t, rng, 15);
  ASSERT_TRUE(t->checkpoint(tmp / "ckpt" / "text"));
  auto back = loaded(tmp / "ckpt" / "text");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->len(), t->len());
  for (const auto& q : queries(rng, 30)) {
    EXPECT_EQ(found(*back, q), found(*t, q));
    // A loaded index has no deleted documents: the scores are brute force's.
    auto hits = back->search(q, kAll);
    ASSERT_TRUE(hits);
    textmodel::expect_brute_force(*hits, textmodel::brute_force(model, q));
  }
  // Loaded, the index keeps working.
  ASSERT_TRUE(back->upsert(doc_koid(200), {"zeta"}));
  EXPECT_TRUE(found(*back, {"zeta"}).contains(doc_koid(200)));
}

// The documents a checkpoint holds, read the literal way.
Map checkpoint_documents(const fs::path& dir) {
  auto copy = open_checkpoint_copy(dir);
  EXPECT_TRUE(copy) << copy.error().to_string();
  if (!copy) return {};
  auto read = KeptTextSearcher::open_with_documents(*copy);
  EXPECT_TRUE(read) << read.error().to_string();
  return read ? read->documents : Map{};
}

// A loaded index keeps no token sets: its checkpoint reads them back from
// the engine's stored documents. Checkpoints of a fresh index, of a loaded
// one and of a loaded one changed since all hold exactly the model's
// documents.
TEST(QuarlenTextIndex, CheckpointsHoldTheDocumentsOfTheIndexedKoids) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(3703)));
  zelkor::testing::TempDir tmp;
  auto t = fresh();
  Map model = churn(*t, rng, 10);
  ASSERT_TRUE(t->checkpoint(tmp / "a"));
  EXPECT_EQ(checkpoint_documents(tmp / "a"), model);
  auto back = loaded(tmp / "a");
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->checkpoint(tmp / "b"));
  EXPECT_EQ(checkpoint_documents(tmp / "b"), model);
  model = churn(*back, rng, 10, model);
  ASSERT_TRUE(back->checkpoint(tmp / "c"));
  EXPECT_EQ(checkpoint_documents(tmp / "c"), model);
  EXPECT_EQ(back->len(), model.size());

  // A KOID live in two segments of a checkpoint: the later document is
  // the one kept.
  fs::create_directories(tmp / "twice");
  {
    auto disk = quarlen::MmapDirectory::open(tmp / "twice");
    ASSERT_TRUE(disk);
    quarlen::qtest::TestIndex index(disk->box_clone(), text_schema());
    index.add_segment({{{kKoidField, doc_koid(1).to_hex()}, {kTokensField, "old"}},
                       {{kKoidField, doc_koid(2).to_hex()}, {kTokensField, "two"}}});
    index.add_segment({{{kKoidField, doc_koid(1).to_hex()}, {kTokensField, "new"}}});
    index.commit();
  }
  auto twice = loaded(tmp / "twice");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->len(), 2u);
  ASSERT_TRUE(twice->checkpoint(tmp / "once"));
  EXPECT_EQ(checkpoint_documents(tmp / "once"), (Map{{doc_koid(1), {"new"}}, {doc_koid(2), {"two"}}}));
}

TEST(QuarlenTextIndex, EmptyIndexCheckpointsAndLoads) {
  zelkor::testing::TempDir tmp;
  auto t = fresh();
  ASSERT_TRUE(t->checkpoint(tmp / "text"));
  auto back = loaded(tmp / "text");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->len(), 0u);
  EXPECT_TRUE(back->search({"a"}, kAll)->empty());
}

template <class T>
model::Result<void> status_of(const model::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The failures that can be brought about from outside, each with the text
// of its step.
TEST(QuarlenTextIndex, FailuresNameTheirStep) {
  zelkor::testing::TempDir tmp;
  auto t = fresh();
  ASSERT_TRUE(t->upsert(doc_koid(1), {"a"}));
  std::ofstream(tmp / "file") << "x";
  ASSERT_TRUE(t->checkpoint(tmp / "taken"));
  struct Case {
    const char* name;
    std::function<model::Result<void>()> run;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"checkpoint under a file", [&] { return t->checkpoint(tmp / "file" / "text"); },
       "STORE: create quarlen checkpoint dir: "},
      {"checkpoint over an index", [&] { return t->checkpoint(tmp / "taken"); }, "STORE: create quarlen disk index: "},
      {"load of a folder without an index",
       [&] { return status_of(QuarlenTextIndex::load(tmp.path())); }, "STORE: open quarlen index: "},
      {"new index whose metadata cannot be read",
       [&] {
         quarlen::dtest::CountingDirectory dir(quarlen::RamDirectory().box_clone());
         dir.counts()->fail_atomic_read = true;
         return status_of(QuarlenTextIndex::create_in(dir.box_clone()));
       },
       "STORE: quarlen writer: "},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << c.name << ": " << r.error().to_string();
  }
  // None of them touched the index.
  EXPECT_EQ(found(*t, {"a"}), std::set<model::KOID>{doc_koid(1)});
}

// The maintainer replaces the checkpoint while a loaded index keeps
// working: the loaded index never writes into the folder it came from, so
// the new checkpoint loads and the old folder stays as it was.
TEST(QuarlenTextIndex, ALoadedIndexLeavesItsCheckpointAlone) {
  zelkor::testing::TempDir tmp;
  auto t = fresh();
  Map model;
  for (uint8_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(t->upsert(doc_koid(i), {"w" + std::to_string(i % 3)}));
    model[doc_koid(i)] = {"w" + std::to_string(i % 3)};
  }
  ASSERT_TRUE(t->checkpoint(tmp / "c1" / "text"));
  auto live = loaded(tmp / "c1" / "text");
  ASSERT_TRUE(live);
  for (int round = 2; round < 6; ++round) {
    const fs::path dir = tmp / ("c" + std::to_string(round));
    std::vector<std::pair<model::KOID, model::TokenSet>> batch;
    for (uint8_t i = 0; i < 4; ++i) {
      const model::KOID k = doc_koid(static_cast<uint8_t>(round * 10 + i));
      batch.emplace_back(k, model::TokenSet{"r" + std::to_string(round)});
      model[k] = {"r" + std::to_string(round)};
    }
    ASSERT_TRUE(live->upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>>(batch).first(2)));
    ASSERT_TRUE(live->checkpoint(dir / "text"));
    // The old checkpoint goes while the index works on.
    fs::remove_all(tmp / ("c" + std::to_string(round - 1)));
    ASSERT_TRUE(live->upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>>(batch).subspan(2)));
    ASSERT_TRUE(live->remove(doc_koid(static_cast<uint8_t>(round))));
    model.erase(doc_koid(static_cast<uint8_t>(round)));
  }
  ASSERT_TRUE(live->checkpoint(tmp / "last" / "text"));
  auto back = loaded(tmp / "last" / "text");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->len(), model.size());
  for (const char* w : {"w0", "w1", "w2", "r2", "r3", "r4", "r5"}) {
    EXPECT_EQ(found(*back, {w}), model_found(model, {w})) << w;
  }
}

// Only an index loaded from a directory, and written by nothing since,
// holds that directory's checkpoint; files of an older engine version load,
// but are not held, so that the next checkpoint writes them anew.
TEST(QuarlenTextIndex, HoldsTheCheckpointItWasLoadedFromUntilAWrite) {
  zelkor::testing::TempDir tmp;
  auto t = fresh();
  for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(t->upsert(doc_koid(i), {"w" + std::to_string(i % 2)}));
  ASSERT_TRUE(t->checkpoint(tmp / "a"));
  EXPECT_FALSE(t->holds_checkpoint(tmp / "a"));
  fs::copy(tmp / "a", tmp / "copy");

  struct Case {
    const char* name;
    std::function<model::Result<void>(QuarlenTextIndex&)> change;
    bool held;
  };
  const std::vector<std::pair<model::KOID, model::TokenSet>> batch = {{doc_koid(1), {"w1"}}};
  const std::vector<model::KOID> gone = {doc_koid(2)};
  const Case cases[] = {
      {"unchanged", [](QuarlenTextIndex&) -> model::Result<void> { return {}; }, true},
      {"searched",
       [](QuarlenTextIndex& l) -> model::Result<void> {
         ZK_CHECK(l.search({"w1"}, 3));
         return {};
       },
       true},
      {"an upsert", [](QuarlenTextIndex& l) { return l.upsert(doc_koid(9), {"w9"}); }, false},
      {"a removal", [](QuarlenTextIndex& l) { return l.remove(doc_koid(1)); }, false},
      {"a batch of the same documents", [&](QuarlenTextIndex& l) { return l.upsert_many(batch); }, false},
      {"a batch of removals", [&](QuarlenTextIndex& l) { return l.remove_many(gone); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = loaded(tmp / "a");
    ASSERT_TRUE(l);
    ASSERT_TRUE(c.change(*l));
    EXPECT_EQ(l->holds_checkpoint(tmp / "a"), c.held);
    EXPECT_FALSE(l->holds_checkpoint(tmp / "copy"));
  }

  // The footer's version is outside its CRC: one digit less names an older
  // index format that this engine still reads.
  bool changed = false;
  for (const auto& entry : fs::directory_iterator(tmp / "a")) {
    if (entry.path().extension() != ".idx") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const size_t at = bytes.rfind(R"("index_format_version":7)");
    ASSERT_NE(at, std::string::npos);
    bytes[at + std::string_view(R"("index_format_version":)").size()] = '6';
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << bytes;
    changed = true;
  }
  ASSERT_TRUE(changed);
  auto older = loaded(tmp / "a");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->holds_checkpoint(tmp / "a"));
}

// A commit that fails under the engine fails its write and leaves the map;
// the writer is replaced, so sending the write again succeeds and nothing is
// lost.
TEST(QuarlenTextIndex, AFailedCommitIsRecoveredByTheNextWrite) {
  struct Case {
    const char* name;
    bool open_write;  // the worker cannot create its segment files
    bool meta_write;  // meta.json cannot be written
  };
  const std::vector<Case> cases = {{"segment files", true, false}, {"meta.json", false, true}};
  for (const Case& c : cases) {
    std::shared_ptr<quarlen::dtest::CountingDirectory::Counts> counts;
    auto t = faulty(counts);
    ASSERT_TRUE(t->upsert(doc_koid(1), {"kept"}));
    const std::vector<std::pair<model::KOID, model::TokenSet>> batch = {{doc_koid(1), {"changed"}},
                                                                        {doc_koid(2), {"new"}}};
    const auto arm = [&](bool on) {
      std::lock_guard lock(counts->mu);
      counts->fail_open_write = c.open_write && on;
      counts->fail_atomic_write = c.meta_write && on;
    };
    arm(true);
    auto failed = t->upsert_many(batch);
    ASSERT_FALSE(failed) << c.name;
    const std::string text = failed.error().to_string();
    EXPECT_TRUE(text.starts_with("STORE: quarlen batch commit: ") ||
                text.starts_with("STORE: quarlen batch add_document: "))
        << text;
    auto removed = t->remove(doc_koid(1));
    ASSERT_FALSE(removed) << c.name;
    EXPECT_TRUE(removed.error().to_string().starts_with("STORE: quarlen commit: ")) << removed.error().to_string();
    // Nothing of the failed writes shows.
    EXPECT_EQ(t->len(), 1u);
    EXPECT_EQ(found(*t, {"kept"}), std::set<model::KOID>{doc_koid(1)});
    EXPECT_EQ(found(*t, {"changed", "new"}), std::set<model::KOID>{});
    arm(false);
    ASSERT_TRUE(t->upsert_many(batch)) << c.name;
    EXPECT_EQ(t->len(), 2u);
    EXPECT_EQ(found(*t, {"kept"}), std::set<model::KOID>{});
    EXPECT_EQ(found(*t, {"changed", "new"}), (std::set<model::KOID>{doc_koid(1), doc_koid(2)}));
  }
}

TEST(QuarlenTextIndex, TheSearchLimitIsTheSearchersOwnCount) {
  auto t = fresh();
  std::vector<std::pair<model::KOID, model::TokenSet>> batch;
  for (uint8_t i = 0; i < 6; ++i) batch.emplace_back(doc_koid(i), model::TokenSet{"common"});
  ASSERT_TRUE(t->upsert_many(batch));
  // A removal commits between the search taking its searcher and
  // collecting: the search still returns all six matches it can see.
  bool fired = false;
  t->set_before_collect_hook([&] {
    if (fired) return;
    fired = true;
    ASSERT_TRUE(t->remove_many(std::vector<model::KOID>{doc_koid(0), doc_koid(1), doc_koid(2), doc_koid(3)}));
  });
  auto hits = t->search({"common"}, kAll);
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 6u);
  EXPECT_EQ(t->len(), 2u);
  EXPECT_EQ(found(*t, {"common"}), (std::set<model::KOID>{doc_koid(4), doc_koid(5)}));
}

// Every hit of a scan, in its order; a failed step fails the test.
std::vector<TextHit> drain_checked(TextScan& scan, size_t at_most = kAll) {
  std::vector<TextHit> out;
  while (out.size() < at_most) {
    auto next = scan.next();
    EXPECT_TRUE(next) << next.error().to_string();
    if (!next || !*next) break;
    out.push_back(**next);
  }
  return out;
}

std::unique_ptr<TextScan> scan_of(const TextIndex& t, const model::TokenSet& q) {
  auto scan = t.scan(q);
  EXPECT_TRUE(scan) << scan.error().to_string();
  EXPECT_TRUE(scan && *scan != nullptr);
  return scan ? std::move(*scan) : nullptr;
}

// What a scan must hand out: the full search's hits with ties by KOID.
std::vector<TextHit> by_score_then_koid(std::vector<TextHit> hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const TextHit& a, const TextHit& b) {
    return a.score != b.score ? a.score > b.score : a.koid < b.koid;
  });
  return hits;
}

void expect_same_hits(const std::vector<TextHit>& got, const std::vector<TextHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].koid, want[i].koid) << "rank " << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << "rank " << i;
  }
}

// Token sets over a few words, many of them alike (equal scores), some with
// a word repeated in other cases (which the analyser counts twice) and some
// with a rare filler word.
model::TokenSet tied_tokens(std::mt19937& rng) {
  static const std::vector<std::string> words = {"red", "green", "blue", "cyan", "gray"};
  model::TokenSet out;
  const size_t n = rng() % 3;
  for (size_t i = 0; i <= n; ++i) out.insert(words[rng() % (i == 0 ? 2 : words.size())]);
  if (rng() % 5 == 0) out.insert("RED");
  if (rng() % 7 == 0) out.insert("Green-green");
  if (rng() % 9 == 0) out.insert("filler" + std::to_string(rng() % 50));
  return out;
}

// Random indexes over several commits (so several segments, with deleted
// documents and KOIDs out of document order) and random queries: a scan
// hands out exactly the full search's hits, equal scores by KOID, scores to
// the bit, whatever batches it reads them in.
TEST(QuarlenTextIndex, ScanHandsOutTheFullSearchInScoreThenKoidOrder) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(3703)));
  const int indexes = static_cast<int>(zelkor::testing::fuzz_iters(4));
  for (int round = 0; round < indexes; ++round) {
    auto t = fresh();
    const uint32_t span = 200 + static_cast<uint32_t>(rng() % 600);
    const int commits = 3 + static_cast<int>(rng() % 6);
    for (int c = 0; c < commits; ++c) {
      std::vector<std::pair<model::KOID, model::TokenSet>> batch;
      const size_t n = 20 + rng() % 200;
      for (size_t i = 0; i < n; ++i) {
        batch.emplace_back(zelkor::testing::numbered_koid(0xb1, static_cast<uint32_t>(rng() % span)), tied_tokens(rng));
      }
      ASSERT_TRUE(t->upsert_many(batch));
      std::vector<model::KOID> gone;
      for (size_t i = rng() % 30; i > 0; --i) gone.push_back(zelkor::testing::numbered_koid(0xb1, static_cast<uint32_t>(rng() % span)));
      ASSERT_TRUE(t->remove_many(gone));
    }
    for (int qi = 0; qi < 12; ++qi) {
      model::TokenSet q = tied_tokens(rng);
      if (qi % 4 == 0) q.insert("nothing");
      SCOPED_TRACE(::testing::Message() << "round " << round << " query " << joined_tokens(q));
      auto all = t->search(q, kAll);
      ASSERT_TRUE(all) << all.error().to_string();
      const auto want = by_score_then_koid(*all);
      auto scan = scan_of(*t, q);
      ASSERT_TRUE(scan);
      expect_same_hits(drain_checked(*scan), want);
      // Past the end it stays at the end.
      auto after = scan->next();
      ASSERT_TRUE(after);
      EXPECT_FALSE(*after);
    }
  }
}

// A scan answers from the generation it started on: writes after its first
// hit change neither what it hands out nor its scores.
TEST(QuarlenTextIndex, AScanKeepsItsGenerationWhileTheIndexChanges) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(3704)));
  auto t = fresh();
  std::vector<std::pair<model::KOID, model::TokenSet>> batch;
  for (uint32_t i = 0; i < 300; ++i) batch.emplace_back(zelkor::testing::numbered_koid(0xb2, i), tied_tokens(rng));
  ASSERT_TRUE(t->upsert_many(batch));
  const model::TokenSet q = {"red", "blue"};
  const auto want = by_score_then_koid(*t->search(q, kAll));
  ASSERT_GT(want.size(), 100u);
  auto scan = scan_of(*t, q);
  ASSERT_TRUE(scan);
  auto got = drain_checked(*scan, 5);
  std::vector<model::KOID> gone;
  for (uint32_t i = 0; i < 300; i += 2) gone.push_back(zelkor::testing::numbered_koid(0xb2, i));
  ASSERT_TRUE(t->remove_many(gone));
  ASSERT_TRUE(t->upsert(zelkor::testing::numbered_koid(0xb2, 1), {"red", "blue", "RED"}));
  for (const auto& h : drain_checked(*scan)) got.push_back(h);
  expect_same_hits(got, want);
}

TEST(QuarlenTextIndex, ScansThatFindNothing) {
  auto t = fresh();
  // An empty index, then one without the words.
  for (int filled = 0; filled < 2; ++filled) {
    for (const model::TokenSet& q : {model::TokenSet{}, model::TokenSet{"--"}, model::TokenSet{"absent"}}) {
      auto scan = scan_of(*t, q);
      ASSERT_TRUE(scan);
      EXPECT_TRUE(drain_checked(*scan).empty());
    }
    ASSERT_TRUE(t->upsert(doc_koid(1), {"present"}));
  }
}


// What one search or scan racing the commits answered: the commits made
// before it began, and those made or in flight when it ended.
struct RacedAnswer {
  size_t query;
  size_t from;
  size_t to;
  std::vector<TextHit> hits;
};

// Commits of one to five documents from this thread while two others
// search and scan, and merges run behind (the writer's policy merges every
// eight small segments): every answer (a search's with its equal scores put
// in KOID order) equals, order and score bits and all,
// the answer of the literal reference at some commit between the answer's
// start and its end, and nothing the last commit made is missing after it.
// Two cases: fresh KOIDs only, so that no document is ever deleted and
// brute-force BM25 is the reference; and rewrites and removals of earlier
// KOIDs, where the engine's scores count deleted documents until a merge,
// so that the reference is the matching KOIDs of the state, in score then
// KOID order. Token sets are drawn from a few words: ties are many.
TEST(QuarlenTextIndex, SmallCommitsRacingSearchesAndMergesAnswerAsSomeCommit) {
  const std::vector<model::TokenSet> qs = {{"red"}, {"blue", "green"}, {"cyan", "RED", "gray"}, {"filler3"}};
  for (const bool rewrites : {false, true}) {
    SCOPED_TRACE(rewrites ? "rewrites and removals" : "fresh KOIDs");
    std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(rewrites ? 3906 : 3905)));
    // The states after each commit, the first the empty index; the commits
    // fill fresh KOIDs in random order, so that segments and merges hold
    // them out of KOID order.
    std::vector<Map> states(1);
    std::vector<std::pair<std::vector<std::pair<model::KOID, model::TokenSet>>, std::vector<model::KOID>>> commits;
    std::vector<uint32_t> fresh_numbers(400);
    std::iota(fresh_numbers.begin(), fresh_numbers.end(), 0u);
    std::shuffle(fresh_numbers.begin(), fresh_numbers.end(), rng);
    size_t next_fresh = 0;
    const size_t rounds = 40 * zelkor::testing::fuzz_iters(1);
    for (size_t c = 0; c < rounds && next_fresh + 5 <= fresh_numbers.size(); ++c) {
      Map state = states.back();
      std::vector<std::pair<model::KOID, model::TokenSet>> docs;
      std::vector<model::KOID> gone;
      for (size_t n = 1 + rng() % 5; n > 0; --n) {
        const bool again = rewrites && !state.empty() && rng() % 2 == 0;
        const model::KOID k = again ? std::next(state.begin(), static_cast<long>(rng() % state.size()))->first
                                    : zelkor::testing::numbered_koid(0xb3, fresh_numbers[next_fresh++]);
        if (again && rng() % 3 == 0) {
          gone.push_back(k);
        } else {
          docs.emplace_back(k, tied_tokens(rng));
        }
      }
      // The index's own rule for a batch: upserts first (the last of a KOID
      // winning), then removals.
      for (const auto& [k, tokens] : docs) state[k] = tokens;
      for (const auto& k : gone) state.erase(k);
      states.push_back(std::move(state));
      commits.emplace_back(std::move(docs), std::move(gone));
    }

    auto t = fresh();
    std::atomic<size_t> committed{0};
    std::atomic<bool> done{false};
    // Each reader's answers, then the writer's own.
    std::vector<std::vector<RacedAnswer>> answers(3);
    std::vector<std::thread> readers;
    // Stops and joins the readers however the writing ends.
    struct Stop {
      std::atomic<bool>& done;
      std::vector<std::thread>& readers;
      ~Stop() {
        done.store(true);
        for (auto& r : readers) r.join();
      }
    };
    for (size_t r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        for (size_t i = 0; !done.load(); ++i) {
          RacedAnswer a{(i + r) % qs.size(), committed.load(), 0, {}};
          if (r == 0) {
            // A search ranks equal scores in index order; a scan by KOID.
            auto hits = t->search(qs[a.query], kAll);
            ASSERT_TRUE(hits) << hits.error().to_string();
            a.hits = by_score_then_koid(std::move(*hits));
          } else {
            auto scan = scan_of(*t, qs[a.query]);
            ASSERT_TRUE(scan);
            a.hits = drain_checked(*scan);
          }
          // The commit in flight may show before its call returns.
          a.to = std::min(committed.load() + 1, commits.size());
          answers[r].push_back(std::move(a));
        }
      });
    }
    {
      Stop stop{done, readers};
      for (size_t c = 0; c < commits.size(); ++c) {
        const auto& [docs, gone] = commits[c];
        ASSERT_TRUE(t->upsert_then_remove_many(docs, gone));
        committed.store(c + 1);
        // What a commit made is there once it returns.
        RacedAnswer own{c % qs.size(), c + 1, c + 1, by_score_then_koid(*t->search(qs[c % qs.size()], kAll))};
        answers[2].push_back(std::move(own));
      }
    }
    EXPECT_EQ(t->len(), states.back().size());

    // The literal answer of each state, apart from the index: the brute
    // force ranking, or the matching KOIDs.
    std::map<std::pair<size_t, size_t>, std::vector<TextHit>> literal;
    const auto matches = [&](const RacedAnswer& a, size_t state) {
      if (!rewrites) {
        auto [it, fresh_entry] = literal.try_emplace({a.query, state});
        if (fresh_entry) it->second = textmodel::brute_force(states[state], qs[a.query]);
        const auto& want = it->second;
        return a.hits.size() == want.size() &&
               std::equal(a.hits.begin(), a.hits.end(), want.begin(), [](const TextHit& x, const TextHit& y) {
                 return x.koid == y.koid && std::bit_cast<uint32_t>(x.score) == std::bit_cast<uint32_t>(y.score);
               });
      }
      std::set<model::KOID> koids;
      for (const auto& h : a.hits) koids.insert(h.koid);
      return koids.size() == a.hits.size() && koids == model_found(states[state], qs[a.query]);
    };
    size_t checked = 0;
    for (const auto& per_reader : answers) {
      for (const RacedAnswer& a : per_reader) {
        ASSERT_TRUE(std::is_sorted(a.hits.begin(), a.hits.end(), [](const TextHit& x, const TextHit& y) {
          return x.score != y.score ? x.score > y.score : x.koid < y.koid;
        })) << "not in score then KOID order";
        bool some = false;
        for (size_t state = a.from; state <= a.to && !some; ++state) some = matches(a, state);
        ASSERT_TRUE(some) << "query " << a.query << " between commits " << a.from << " and " << a.to << ": "
                          << a.hits.size() << " hits, the answer of none of them";
        ++checked;
      }
    }
    EXPECT_GT(checked, commits.size());

  }
}

}  // namespace
}  // namespace zelkor::index
