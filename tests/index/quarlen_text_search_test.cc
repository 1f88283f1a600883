// The read side of the full-text index over engine segments written by the
// segment writer: query analysis, search against brute-force BM25 through
// the kept searcher, the search limit taken from the searcher's generation,
// stored KOIDs that cannot be read, the scan that rebuilds the KOID map, and
// the checkpoint copy with its CRC checks.

#include "index/quarlen_text_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <random>

#include "quarlen/directory/mmap_directory.h"
#include "quarlen/query/index_fixture.h"
#include "quarlen/tokenizer/registry.h"
#include "index/text_bm25_model.h"
#include "storage/fuzz_iters.h"
#include "support/koid.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

namespace fs = std::filesystem;
using quarlen::qtest::TestDoc;
using quarlen::qtest::TestIndex;

model::KOID segment_koid(uint8_t n) { return zelkor::testing::numbered_koid(0xa0, n); }

TestDoc doc_of(const model::KOID& k, const model::TokenSet& tokens) {
  return {{kKoidField, k.to_hex()}, {kTokensField, joined_tokens(tokens)}};
}

std::unique_ptr<quarlen::Directory> disk(const fs::path& dir) {
  auto d = quarlen::MmapDirectory::open(dir);
  EXPECT_TRUE(d);
  return d->box_clone();
}

std::unique_ptr<KeptTextSearcher> kept(const quarlen::Index& index) {
  auto s = KeptTextSearcher::open(index);
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(*s);
}

std::vector<model::KOID> koids_of(const std::vector<TextHit>& hits) {
  std::vector<model::KOID> out;
  for (const auto& h : hits) out.push_back(h.koid);
  return out;
}

TEST(QuarlenTextSearch, QueryTokensAreAnalysedLikeTheIndexedText) {
  const std::string long40(40, 'x');
  struct Case {
    const char* name;
    model::TokenSet query;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      // Lower-casing İ gives i and a combining dot: the indexed term holds
      // both, so a verbatim query could never match it.
      {"dotted capital I", {"İstanbul"}, {"i\xcc\x87stanbul"}},
      {"upper case", {"HELLO", "World"}, {"hello", "world"}},
      {"40 bytes or more adds no clause", {long40, long40 + "y", "short"}, {"short"}},
      {"nothing left", {long40, "--"}, {}},
      {"one token, two terms", {"foo-bar"}, {"foo", "bar"}},
      {"a term from two tokens is asked once", {"Foo", "foo", "FOO.baz"}, {"foo", "baz"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& t : query_terms(c.query)) {
      EXPECT_EQ(t.field(), kTokensField) << c.name;
      got.emplace_back(std::string(t.value_bytes()));
    }
    EXPECT_EQ(got, c.terms) << c.name;
  }
}

TEST(QuarlenTextSearch, AnalysedQueriesFindTheirDocuments) {
  TestIndex index(nullptr, text_schema());
  index.add_segment({doc_of(segment_koid(1), {"İstanbul"}), doc_of(segment_koid(2), {"hello"}),
                     doc_of(segment_koid(3), {"foo"}), doc_of(segment_koid(4), {"bar", "x"})});
  index.commit();
  auto s = kept(index.index());
  struct Case {
    model::TokenSet query;
    std::set<model::KOID> want;
  };
  const std::vector<Case> cases = {
      {{"İstanbul"}, {segment_koid(1)}},
      {{"HELLO"}, {segment_koid(2)}},
      {{"foo-bar"}, {segment_koid(3), segment_koid(4)}},
      {{std::string(40, 'h')}, {}},
      {{std::string(41, 'f'), "Foo"}, {segment_koid(3)}},
  };
  for (const Case& c : cases) {
    auto hits = s->search(c.query, 100);
    ASSERT_TRUE(hits) << hits.error().to_string();
    const auto got = koids_of(*hits);
    EXPECT_EQ(std::set<model::KOID>(got.begin(), got.end()), c.want) << *c.query.begin();
  }
  // Nothing is asked for k = 0 or no tokens.
  EXPECT_TRUE(s->search({"hello"}, 0)->empty());
  EXPECT_TRUE(s->search({}, 10)->empty());
}

TEST(QuarlenTextSearch, SearchEqualsBruteForceBm25) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(37)));
  const std::vector<std::string> words = {"alpha", "Beta", "gamma", "delta", "eps-ilon", "zeta", "eta", "theta"};
  std::map<model::KOID, model::TokenSet> docs;
  TestIndex index(nullptr, text_schema());
  uint8_t n = 0;
  for (int seg = 0; seg < 3; ++seg) {
    std::vector<TestDoc> batch;
    for (int i = 0; i < 20; ++i) {
      model::TokenSet tokens;
      for (const auto& w : words) {
        if (rng() % 3 == 0) tokens.insert(w);
      }
      if (rng() % 4 == 0) tokens.insert("filler" + std::to_string(rng() % 5));
      const model::KOID k = segment_koid(n++);
      docs.emplace(k, tokens);
      batch.push_back(doc_of(k, tokens));
    }
    index.add_segment(batch);
  }
  index.commit();
  auto s = kept(index.index());
  for (int q = 0; q < 40; ++q) {
    model::TokenSet query;
    const size_t len = 1 + rng() % 4;
    while (query.size() < len) query.insert(words[rng() % words.size()]);
    const auto want = textmodel::brute_force(docs, query);
    auto all = s->search(query, std::numeric_limits<size_t>::max());
    ASSERT_TRUE(all) << all.error().to_string();
    textmodel::expect_brute_force(*all, want);
    // The best k are a prefix of every match.
    auto top = s->search(query, 3);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), std::min<size_t>(3, all->size()));
    for (size_t i = 0; i < top->size(); ++i) EXPECT_EQ((*top)[i].score, (*all)[i].score);
  }
}

// Many query terms of different weights over postings of several blocks,
// so that block-max WAND prunes differently for each k: a document's score
// is the same to the bit for k = 1, 10 and every match (and brute force's).
TEST(QuarlenTextSearch, AScoreDoesNotDependOnK) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(38)));
  // Word i is in about 1 of (i + 1) documents; a capitalised copy counts it
  // twice.
  std::vector<std::string> words;
  for (int i = 0; i < 12; ++i) words.push_back("w" + std::to_string(i));
  std::map<model::KOID, model::TokenSet> docs;
  TestIndex index(nullptr, text_schema());
  uint32_t n = 0;
  for (int seg = 0; seg < 2; ++seg) {
    std::vector<TestDoc> batch;
    for (int i = 0; i < 1500; ++i) {
      model::TokenSet tokens;
      for (size_t w = 0; w < words.size(); ++w) {
        if (rng() % (w + 1) == 0) tokens.insert(words[w]);
        if (rng() % (3 * (w + 1)) == 0) tokens.insert("W" + words[w].substr(1));
      }
      for (int f = static_cast<int>(rng() % 12); f > 0; --f) tokens.insert("f" + std::to_string(rng() % 40));
      const model::KOID k = zelkor::testing::numbered_koid(0xa1, n++);
      docs.emplace(k, tokens);
      batch.push_back(doc_of(k, tokens));
    }
    index.add_segment(batch);
  }
  index.commit();
  auto s = kept(index.index());
  for (int q = 0; q < 30; ++q) {
    model::TokenSet query;
    const size_t len = 3 + rng() % 8;
    while (query.size() < len) query.insert(words[rng() % words.size()]);
    SCOPED_TRACE(joined_tokens(query));
    auto all = s->search(query, std::numeric_limits<size_t>::max());
    ASSERT_TRUE(all) << all.error().to_string();
    textmodel::expect_brute_force(*all, textmodel::brute_force(docs, query));
    std::map<model::KOID, float> score_of;
    for (const auto& h : *all) score_of.emplace(h.koid, h.score);
    for (size_t k : {1, 10}) {
      auto top = s->search(query, k);
      ASSERT_TRUE(top);
      ASSERT_EQ(top->size(), std::min(k, all->size()));
      for (size_t i = 0; i < top->size(); ++i) {
        EXPECT_EQ((*top)[i].koid, (*all)[i].koid) << "k " << k << " rank " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>((*top)[i].score), std::bit_cast<uint32_t>(score_of[(*top)[i].koid]))
            << "k " << k << " rank " << i;
      }
    }
  }
}

// Every hit of a scan; the first failure is returned instead.
model::Result<std::vector<TextHit>> try_drain(TextScan& scan) {
  std::vector<TextHit> out;
  while (true) {
    auto next = ZK_TRY(scan.next());
    if (!next) return out;
    out.push_back(*next);
  }
}

// Scans with batches from one hit up, pruned throughout or reading all
// that is left once a batch is large: over segments with deleted
// documents, KOIDs out of document order, many equal scores and words that
// only some segments hold (a scan collects only the segments holding a
// query word), every scan hands out the full search's hits with equal
// scores by KOID, to the bit.
TEST(QuarlenTextSearch, ScansOfEveryBatchSizeHandOutTheFullSearch) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(39)));
  const std::vector<std::string> words = {"red", "green", "blue", "RED", "cyan"};
  TestIndex index(nullptr, text_schema());
  for (int seg = 0; seg < 4; ++seg) {
    std::vector<TestDoc> batch;
    const int n = 300 + static_cast<int>(rng() % 900);
    for (int i = 0; i < n; ++i) {
      model::TokenSet tokens;
      for (size_t w = 0, len = 1 + rng() % 3; w < len; ++w) tokens.insert(words[rng() % words.size()]);
      if (rng() % 6 == 0) tokens.insert("f" + std::to_string(rng() % 3));
      // Held by this segment alone, and by the first two.
      if (i % 5 == 0) tokens.insert("seg" + std::to_string(seg));
      if (seg < 2 && i % 7 == 0) tokens.insert("early");
      batch.push_back(doc_of(zelkor::testing::numbered_koid(0xa2, static_cast<uint32_t>(rng() % 5000)), tokens));
    }
    index.add_segment(batch);
  }
  index.delete_some_and_commit(rng);
  auto s = kept(index.index());
  constexpr size_t kAlways = std::numeric_limits<size_t>::max();
  const std::vector<TextScanBatches> sizes = {{1, kAlways, 0}, {2, kAlways, 0}, {3, kAlways, 0}, {7, kAlways, 0},
                                              {1, 3, 0},       {1, kAlways, 8}, {5, 2, 2},       {}};
  for (const model::TokenSet& query : std::vector<model::TokenSet>{
           {"red"}, {"green", "blue"}, {"red", "cyan", "f1"}, {"blue", "f0", "f2", "green"}, {"absent"},
           {"seg1"}, {"seg3", "seg0"}, {"seg2", "early"}, {"cyan", "seg3"}, {"early", "absent"}}) {
    auto all = s->search(query, std::numeric_limits<size_t>::max());
    ASSERT_TRUE(all) << all.error().to_string();
    std::vector<TextHit> want = *all;
    std::stable_sort(want.begin(), want.end(), [](const TextHit& a, const TextHit& b) {
      return a.score != b.score ? a.score > b.score : a.koid < b.koid;
    });
    for (const TextScanBatches& b : sizes) {
      SCOPED_TRACE(::testing::Message() << joined_tokens(query) << " first " << b.first << " pruned " << b.pruned
                                        << " share " << b.whole_share);
      auto scan = s->scan(query, b);
      ASSERT_TRUE(scan) << scan.error().to_string();
      auto got = try_drain(**scan);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(got->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ((*got)[i].koid, want[i].koid) << "rank " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>(want[i].score)) << "rank " << i;
      }
    }
  }
}

// Corpora whose scores tie in large groups (few distinct document
// lengths), in several segments, with KOIDs in document order, in shuffled
// stretches of ascending KOIDs (as a segment merged from commits holds
// them) or at random, KOIDs indexed again later and deleted documents: the
// first k hits of a scan, for random k and batch sizes, are the first k of
// the literal ranking (every match, score descending, KOID ascending), to
// the bit.
TEST(QuarlenTextSearch, ScansOfTiedScoresHandOutTheLiteralRanking) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(41)));
  const uint64_t corpora = zelkor::testing::fuzz_iters(6);
  for (uint64_t corpus = 0; corpus < corpora; ++corpus) {
    const uint32_t n_koids = 1500 + rng() % 2500;
    std::vector<uint32_t> numbers(n_koids);
    std::iota(numbers.begin(), numbers.end(), 0u);
    const int order = static_cast<int>(corpus % 3);
    if (order == 1) {
      std::vector<std::vector<uint32_t>> stretches;
      for (uint32_t at = 0; at < n_koids;) {
        const uint32_t len = std::min<uint32_t>(n_koids - at, 1 + rng() % 200);
        stretches.emplace_back(numbers.begin() + at, numbers.begin() + at + len);
        at += len;
      }
      std::shuffle(stretches.begin(), stretches.end(), rng);
      numbers.clear();
      for (const auto& st : stretches) numbers.insert(numbers.end(), st.begin(), st.end());
    } else if (order == 2) {
      std::shuffle(numbers.begin(), numbers.end(), rng);
    }
    TestIndex index(nullptr, text_schema());
    std::vector<std::pair<size_t, quarlen::DocId>> at(n_koids);  // by KOID number: its last document
    std::vector<std::set<quarlen::DocId>> deleted;
    size_t next = 0;
    for (size_t seg = 0; next < n_koids; ++seg) {
      std::vector<TestDoc> batch;
      deleted.emplace_back();
      const size_t n = std::min<size_t>(n_koids - next, 300 + rng() % 1200);
      while (batch.size() < n) {
        uint32_t number = 0;
        if (seg > 0 && rng() % 10 == 0) {
          // Indexed again: its earlier document is deleted.
          number = numbers[rng() % next];
          if (at[number].first == seg) continue;
          deleted[at[number].first].insert(at[number].second);
        } else {
          number = numbers[next++];
        }
        at[number] = {seg, static_cast<quarlen::DocId>(batch.size())};
        // Four lengths, mostly one: ties of thousands.
        model::TokenSet tokens = {"the"};
        const uint32_t r = rng() % 100;
        if (r < 3) {
          tokens.insert("RED");  // counted twice beside "red"
          tokens.insert("red");
        } else if (r < 85) {
          tokens.insert("filler");
        } else if (r < 95) {
          tokens = {"twin", "filler", "more"};
        }
        if (rng() % 20 == 0) deleted[seg].insert(static_cast<quarlen::DocId>(batch.size()));
        batch.push_back(doc_of(zelkor::testing::numbered_koid(0xa6, number), tokens));
      }
      index.add_segment(batch);
    }
    for (size_t seg = 0; seg < deleted.size(); ++seg) index.delete_docs(seg, deleted[seg]);
    index.commit();
    auto s = kept(index.index());
    constexpr size_t kAlways = std::numeric_limits<size_t>::max();
    const std::vector<TextScanBatches> sizes = {{}, {1, kAlways, 0}, {3, kAlways, 0}, {5, 2, 2}, {32, 1, 0}};
    for (const model::TokenSet& query : std::vector<model::TokenSet>{{"the"}, {"red", "the"}, {"twin", "more"}}) {
      auto all = s->search(query, kAlways);
      ASSERT_TRUE(all) << all.error().to_string();
      std::vector<TextHit> want = *all;
      std::ranges::stable_sort(want, [](const TextHit& a, const TextHit& b) {
        return a.score != b.score ? a.score > b.score : a.koid < b.koid;
      });
      for (int trial = 0; trial < 10; ++trial) {
        const TextScanBatches b = sizes[rng() % sizes.size()];
        const size_t k = trial == 0 ? want.size() + 1 : 1 + rng() % (rng() % 2 ? 12 : want.size() + 1);
        SCOPED_TRACE(::testing::Message() << "corpus " << corpus << " order " << order << " query "
                                          << joined_tokens(query) << " first " << b.first << " k " << k);
        auto scan = s->scan(query, b);
        ASSERT_TRUE(scan) << scan.error().to_string();
        for (size_t i = 0; i < std::min(k, want.size()); ++i) {
          auto hit = (*scan)->next();
          ASSERT_TRUE(hit) << hit.error().to_string();
          ASSERT_TRUE(*hit) << "rank " << i;
          ASSERT_EQ((*hit)->koid, want[i].koid) << "rank " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>((*hit)->score), std::bit_cast<uint32_t>(want[i].score)) << "rank " << i;
        }
        if (k > want.size()) {
          auto end = (*scan)->next();
          ASSERT_TRUE(end);
          EXPECT_FALSE(*end);
        }
      }
    }
  }
}

// Where `targets` lie among the hits a scan has left, read the literal way:
// by draining it. Every KOID of the corpus has at most one live document.
std::vector<TextScan::Placed> placed_by_draining(TextScan& scan, std::span<const model::KOID> targets) {
  auto left = try_drain(scan);
  EXPECT_TRUE(left) << left.error().to_string();
  std::vector<TextScan::Placed> out(targets.size());
  for (size_t t = 0; t < targets.size() && left; ++t) {
    for (size_t i = 0; i < left->size(); ++i) {
      if ((*left)[i].koid != targets[t]) continue;
      out[t] = {(*left)[i].score, i};
      break;
    }
  }
  return out;
}

// Random corpora of several segments, with deleted documents, KOIDs indexed
// again in a later segment, KOIDs out of document order or in it, a word most
// documents hold and many identical documents: placing a random mix of hits
// left, hits handed out, documents that do not match, deleted and unknown
// KOIDs (some twice) at a random point of a scan answers, to the bit, what
// draining the scan from there shows, and leaves the scan where it was.
// One word's documents take several lengths and frequencies, so that many
// hits tie each of a few scores.
// Given a count per target past which it need not be exact, a target's count
// is exact or, marked so, at least that and at most the exact one.
TEST(QuarlenTextSearch, PlacingTargetsAnswersAsDrainingTheScan) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(40)));
  uint64_t cut = 0;  // targets answered with a count below the exact one
  const std::vector<std::string> rare = {"red", "green", "blue", "cyan", "RED"};
  const uint64_t corpora = zelkor::testing::fuzz_iters(3);
  for (uint64_t corpus = 0; corpus < corpora; ++corpus) {
    TestIndex index(nullptr, text_schema());
    std::vector<model::KOID> every;          // every KOID indexed, live or not
    std::vector<std::pair<size_t, quarlen::DocId>> at;  // where each KOID's last document lies
    std::vector<std::set<quarlen::DocId>> deleted;
    const uint32_t n_docs = 2400;
    std::vector<uint32_t> numbers(n_docs);
    std::iota(numbers.begin(), numbers.end(), 0u);
    // Every third corpus written in KOID order, as objects are indexed.
    if (corpus % 3 != 2) std::shuffle(numbers.begin(), numbers.end(), rng);
    size_t next_number = 0;
    const size_t segments = 2 + rng() % 3;
    for (size_t seg = 0; seg < segments; ++seg) {
      std::vector<TestDoc> batch;
      deleted.emplace_back();
      const size_t n = 200 + rng() % 500;
      for (size_t i = 0; i < n; ++i) {
        size_t koid_at = every.size();
        if (seg > 0 && rng() % 8 == 0) {
          // Indexed again: the earlier document is deleted.
          koid_at = rng() % every.size();
          if (at[koid_at].first == seg) continue;
          deleted[at[koid_at].first].insert(at[koid_at].second);
        } else {
          every.push_back(zelkor::testing::numbered_koid(0xa4, numbers[next_number++]));
          at.emplace_back();
        }
        at[koid_at] = {seg, static_cast<quarlen::DocId>(batch.size())};
        model::TokenSet tokens;
        if (rng() % 5 == 0) {
          tokens = {"the", "twin"};  // identical documents tie
        } else {
          if (rng() % 5 != 0) tokens.insert("the");
          // "the" several times: a few frequencies, some past 32, each
          // beside several lengths.
          if (rng() % 6 == 0) {
            std::string again;
            for (uint32_t f = rng() % 3 == 0 ? 1 + rng() % 40 : 1 + rng() % 3; f > 0; --f) again += " the";
            tokens.insert(again);
          }
          for (size_t w = 0, len = rng() % 4; w < len; ++w) tokens.insert(rare[rng() % rare.size()]);
          for (int f = static_cast<int>(rng() % 6); f > 0; --f) tokens.insert("f" + std::to_string(rng() % 30));
        }
        if (rng() % 12 == 0) deleted[seg].insert(static_cast<quarlen::DocId>(batch.size()));
        batch.push_back(doc_of(every[koid_at], tokens));
      }
      index.add_segment(batch);
    }
    for (size_t seg = 0; seg < segments; ++seg) index.delete_docs(seg, deleted[seg]);
    index.commit();
    // The KOIDs from the terms, or (as a reference) from the documents.
    auto s = corpus % 2 == 0 ? kept(index.index()) : std::move(*KeptTextSearcher::open_reading_documents(index.index()));
    constexpr size_t kAlways = std::numeric_limits<size_t>::max();
    const std::vector<TextScanBatches> sizes = {{1, kAlways, 0}, {3, 2, 0}, {5, 2, 2}, {}};
    for (const model::TokenSet& query : std::vector<model::TokenSet>{{"the"},
                                                                     {"twin"},
                                                                     {"the", "red"},
                                                                     {"twin", "f3", "cyan"},
                                                                     {"green", "blue", "f0", "f1", "the"},
                                                                     {"absent"}}) {
      auto all = s->search(query, kAlways);
      ASSERT_TRUE(all) << all.error().to_string();
      for (int trial = 0; trial < 12; ++trial) {
        const TextScanBatches b = sizes[rng() % sizes.size()];
        const size_t handed = all->empty() ? 0 : rng() % (all->size() + 1);
        SCOPED_TRACE(::testing::Message() << "corpus " << corpus << " query " << joined_tokens(query) << " first "
                                          << b.first << " handed " << handed);
        auto scan = s->scan(query, b);
        ASSERT_TRUE(scan) << scan.error().to_string();
        for (size_t i = 0; i < handed; ++i) ASSERT_TRUE((*scan)->next());
        std::vector<model::KOID> targets;
        // A few targets, or many; none once.
        const size_t len = trial == 0 ? 0 : 1 + rng() % (trial % 3 == 0 ? 3 : 60);
        for (size_t t = 0; t < len; ++t) {
          switch (rng() % 5) {
            case 0:  // a hit left, or a hit handed out
            case 1:
              if (!all->empty()) targets.push_back((*all)[rng() % all->size()].koid);
              break;
            case 2:  // a hit near where the scan stands
              if (handed < all->size()) targets.push_back((*all)[handed + rng() % std::min<size_t>(all->size() - handed, 8)].koid);
              break;
            case 3:  // any document, live or deleted
              targets.push_back(every[rng() % every.size()]);
              break;
            default:  // unknown, or the last one again
              targets.push_back(targets.empty() || rng() % 2 ? zelkor::testing::numbered_koid(0xa5, rng() % 9)
                                                             : targets.back());
          }
        }
        // The exact counts, from a twin of the scan drained.
        auto twin = s->scan(query, b);
        ASSERT_TRUE(twin) << twin.error().to_string();
        for (size_t i = 0; i < handed; ++i) ASSERT_TRUE((*twin)->next());
        const auto want = placed_by_draining(**twin, targets);
        // Half the trials with a count per target: small, large, next to
        // the exact one, or none.
        std::vector<uint64_t> enough;
        if (rng() % 2 == 0) {
          for (size_t t = 0; t < targets.size(); ++t) {
            const uint32_t r = rng() % 8;
            enough.push_back(r == 0   ? UINT64_MAX
                             : r < 3  ? rng() % 8
                             : r < 5  ? rng() % (all->size() + 1)
                                      : want[t].before + rng() % 3 - std::min<uint64_t>(want[t].before, 1));
          }
        }
        auto got = (*scan)->place(targets, enough);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(*got);
        ASSERT_EQ(placed_by_draining(**scan, targets), want);
        ASSERT_EQ((*got)->size(), targets.size());
        for (size_t t = 0; t < targets.size(); ++t) {
          const TextScan::Placed& g = (**got)[t];
          ASSERT_EQ(g.score.has_value(), want[t].score.has_value()) << "target " << t;
          if (!g.score) continue;
          EXPECT_EQ(std::bit_cast<uint32_t>(*g.score), std::bit_cast<uint32_t>(*want[t].score)) << "target " << t;
          if (!g.at_least) {
            EXPECT_EQ(g.before, want[t].before) << "target " << t;
            continue;
          }
          ++cut;
          ASSERT_FALSE(enough.empty()) << "target " << t;
          EXPECT_GE(g.before, enough[t]) << "target " << t;
          EXPECT_LE(g.before, want[t].before) << "target " << t;
        }
      }
    }
  }
  EXPECT_GT(cut, 20u);
}

// Where draining cannot be foretold by counts (two hits of one KOID, a
// document whose KOID cannot be read), placing says it cannot tell; a scan
// that failed fails to place; a query without terms places nothing.
TEST(QuarlenTextSearch, PlacingWhatCountsCannotTell) {
  const std::vector<model::KOID> one = {segment_koid(1)};
  TestIndex twice(nullptr, text_schema());
  twice.add_segment({doc_of(segment_koid(1), {"twice"}), doc_of(segment_koid(2), {"once"})});
  twice.add_segment({doc_of(segment_koid(1), {"twice", "again"})});
  twice.commit();
  auto s = kept(twice.index());
  struct Case {
    model::TokenSet query;
    std::optional<std::vector<TextScan::Placed>> want;
  };
  const std::vector<Case> cases = {
      {{"twice"}, std::nullopt},
      {{"again"}, std::vector<TextScan::Placed>{{(*s->search({"again"}, 1))[0].score, 0}}},
      {{"--"}, std::vector<TextScan::Placed>(1)},
  };
  for (const Case& c : cases) {
    auto scan = s->scan(c.query);
    ASSERT_TRUE(scan);
    auto got = (*scan)->place(one, {});
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want) << joined_tokens(c.query);
  }

  TestIndex unreadable(nullptr, text_schema());
  unreadable.add_segment({doc_of(segment_koid(1), {"good"}), {{kTokensField, "missing"}}});
  unreadable.commit();
  s = kept(unreadable.index());
  auto scan = s->scan({"missing", "good"}, {1, std::numeric_limits<size_t>::max(), 0});
  ASSERT_TRUE(scan);
  auto got = (*scan)->place(one, {});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE(*got);
  // Unless the scan holds every hit left already.
  auto good = s->scan({"good"});
  ASSERT_TRUE(good);
  ASSERT_TRUE((*good)->next());
  got = (*good)->place(one, {});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, std::vector<TextScan::Placed>(1));
  model::Result<std::optional<TextHit>> next;
  while ((next = (*scan)->next()) && *next) {
  }
  ASSERT_FALSE(next);
  got = (*scan)->place(one, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "STORE: quarlen doc koid");
}

TEST(QuarlenTextSearch, TheLimitIsTheSearchedGenerationsCount) {
  TestIndex index(nullptr, text_schema());
  std::vector<TestDoc> batch;
  for (uint8_t i = 0; i < 5; ++i) batch.push_back(doc_of(segment_koid(i), {"common"}));
  index.add_segment(batch);
  index.commit();
  auto s = kept(index.index());
  // Between taking its generation and collecting, a commit deletes most of
  // the matches and the searcher is refreshed: the search still returns
  // every match of the generation it took.
  bool fired = false;
  s->set_before_collect_hook([&] {
    if (fired) return;
    fired = true;
    index.delete_docs(0, {0, 1, 2});
    index.commit();
    ASSERT_TRUE(s->refresh());
  });
  auto hits = s->search({"common"}, std::numeric_limits<size_t>::max());
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 5u);
  auto after = s->search({"common"}, std::numeric_limits<size_t>::max());
  ASSERT_TRUE(after);
  EXPECT_EQ(koids_of(*after), (std::vector<model::KOID>{segment_koid(3), segment_koid(4)}));
}

TEST(QuarlenTextSearch, RefreshKeepsDecodedSegmentsAndSeesNewOnes) {
  TestIndex index(nullptr, text_schema());
  index.add_segment({doc_of(segment_koid(1), {"a"})});
  index.commit();
  auto s = kept(index.index());
  index.add_segment({doc_of(segment_koid(2), {"a"})});
  index.commit();
  // Not refreshed: the old generation answers.
  EXPECT_EQ(koids_of(*s->search({"a"}, 10)), std::vector<model::KOID>{segment_koid(1)});
  ASSERT_TRUE(s->refresh());
  const auto got = koids_of(*s->search({"a"}, 10));
  EXPECT_EQ(std::set<model::KOID>(got.begin(), got.end()), (std::set<model::KOID>{segment_koid(1), segment_koid(2)}));
}

TEST(QuarlenTextSearch, AHitWhoseKoidCannotBeReadFailsTheSearch) {
  TestIndex index(nullptr, text_schema());
  index.add_segment({doc_of(segment_koid(1), {"good"}),
                     {{kKoidField, "not a koid"}, {kTokensField, "bad"}},
                     {{kTokensField, "missing"}}});
  index.commit();
  auto s = kept(index.index());
  struct Case {
    const char* token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad", "STORE: quarlen koid parse: koid hex must be 32 chars, got 10 (value: 'not a koid')"},
      {"missing", "STORE: quarlen doc koid"},
  };
  for (const Case& c : cases) {
    auto hits = s->search({c.token, "good"}, 10);
    ASSERT_FALSE(hits) << c.token;
    EXPECT_EQ(hits.error().to_string(), c.error);
  }
  // A search that does not reach them is answered.
  EXPECT_EQ(koids_of(*s->search({"good"}, 10)), std::vector<model::KOID>{segment_koid(1)});
  // A scan fails when it reaches them, and stays failed.
  for (const Case& c : cases) {
    auto scan = s->scan({c.token, "good"}, {1, std::numeric_limits<size_t>::max(), 0});
    ASSERT_TRUE(scan) << scan.error().to_string();
    model::Result<std::optional<TextHit>> next;
    for (int i = 0; i < 3 && (next = (*scan)->next()) && *next; ++i) {
    }
    ASSERT_FALSE(next) << c.token;
    EXPECT_EQ(next.error().to_string(), c.error);
    auto again = (*scan)->next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), c.error);
  }
}

TEST(QuarlenTextSearch, ScanRebuildsTheMap) {
  TestIndex index(nullptr, text_schema());
  // KOID 1 has two live documents: the later (segment, doc) wins.
  index.add_segment(
      {doc_of(segment_koid(1), {"old"}), doc_of(segment_koid(2), {"two", "words"}), doc_of(segment_koid(3), {"gone"})});
  // Stored texts split at any white space, in any order, repeats once.
  index.add_segment({doc_of(segment_koid(1), {"new"}),
                     {{kKoidField, segment_koid(4).to_hex()}, {kTokensField, "x\u3000y\tz"}},
                     {{kKoidField, segment_koid(5).to_hex()}, {kTokensField, "b a\u2003b  "}}});
  index.delete_docs(0, {2});
  index.commit();
  auto read = KeptTextSearcher::open_with_documents(index.index());
  ASSERT_TRUE(read) << read.error().to_string();
  const std::map<model::KOID, model::TokenSet> want = {
      {segment_koid(1), {"new"}},
      {segment_koid(2), {"two", "words"}},
      {segment_koid(4), {"x", "y", "z"}},
      {segment_koid(5), {"a", "b"}}};
  EXPECT_EQ(read->documents, want);
  // The searcher it comes with answers from the same read.
  EXPECT_EQ(koids_of(*read->searcher->search({"two"}, 10)), std::vector<model::KOID>{segment_koid(2)});

  TestIndex empty(nullptr, text_schema());
  auto none = KeptTextSearcher::open_with_documents(empty.index());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->documents.empty());

  // One unreadable document fails the whole read, though a searcher alone
  // opens over it.
  struct Case {
    TestDoc doc;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{kKoidField, segment_koid(1).to_hex()}}, "STORE: quarlen doc tokens"},
      {{{kKoidField, "not a koid"}, {kTokensField, "bad"}},
       "STORE: quarlen koid parse: koid hex must be 32 chars, got 10 (value: 'not a koid')"},
      {{{kTokensField, "missing"}}, "STORE: quarlen doc koid"},
  };
  for (const Case& c : cases) {
    TestIndex broken(nullptr, text_schema());
    broken.add_segment({doc_of(segment_koid(2), {"fine"}), c.doc});
    broken.commit();
    auto bad = KeptTextSearcher::open_with_documents(broken.index());
    ASSERT_FALSE(bad) << c.error;
    EXPECT_EQ(bad.error().to_string(), c.error);
    EXPECT_TRUE(KeptTextSearcher::open(broken.index())) << c.error;
  }
}

// Random segments with deleted documents, KOIDs live in two segments,
// upper-case and padded KOID texts, texts that are no KOID and documents
// without one: the KOIDs read from the "koid" terms answer every search and
// list the live KOIDs exactly as reading every stored document does.
TEST(QuarlenTextSearch, KoidsFromTermsMatchTheStoredDocuments) {
  std::mt19937 rng(static_cast<uint32_t>(zelkor::testing::fuzz_seed(3741)));
  const std::vector<std::string> words = {"a", "b", "c", "d"};
  for (int round = 0; round < 30; ++round) {
    TestIndex index(nullptr, text_schema());
    const bool damaged = round % 3 == 2;
    const int segments = 1 + static_cast<int>(rng() % 3);
    for (int seg = 0; seg < segments; ++seg) {
      std::vector<TestDoc> batch;
      const int docs = 1 + static_cast<int>(rng() % 12);
      for (int i = 0; i < docs; ++i) {
        model::TokenSet tokens;
        for (const auto& w : words) {
          if (rng() % 2 == 0) tokens.insert(w);
        }
        std::string hex = segment_koid(static_cast<uint8_t>(rng() % 16)).to_hex();
        if (rng() % 5 == 0) std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
        if (rng() % 7 == 0) hex = " " + hex + "\t";
        if (damaged && rng() % 6 == 0) {
          batch.push_back(rng() % 2 == 0 ? TestDoc{{kKoidField, "not a koid"}, {kTokensField, joined_tokens(tokens)}}
                                         : TestDoc{{kTokensField, joined_tokens(tokens)}});
          continue;
        }
        batch.push_back({{kKoidField, hex}, {kTokensField, joined_tokens(tokens)}});
      }
      index.add_segment(batch);
      std::set<quarlen::DocId> gone;
      for (int i = 0; i < docs; ++i) {
        if (rng() % 4 == 0) gone.insert(static_cast<quarlen::DocId>(i));
      }
      if (!gone.empty()) index.delete_docs(seg, gone);
    }
    index.commit();
    auto by_terms = kept(index.index());
    auto by_docs = KeptTextSearcher::open_reading_documents(index.index());
    ASSERT_TRUE(by_docs) << by_docs.error().to_string();
    const auto live = by_terms->live_koids();
    auto documents = KeptTextSearcher::open_with_documents(index.index());
    if (documents) {
      ASSERT_TRUE(live) << live.error().to_string();
      std::set<model::KOID> want;
      for (const auto& [k, tokens] : documents->documents) want.insert(k);
      EXPECT_EQ(*live, want) << round;
    } else {
      // A damaged document fails both reads alike.
      ASSERT_FALSE(live) << round;
      EXPECT_EQ(live.error().to_string(), documents.error().to_string()) << round;
    }
    for (const auto& query : {model::TokenSet{"a"}, model::TokenSet{"b", "c"}, model::TokenSet{"a", "b", "c", "d"}}) {
      const auto got = by_terms->search(query, std::numeric_limits<size_t>::max());
      const auto want = (*by_docs)->search(query, std::numeric_limits<size_t>::max());
      ASSERT_EQ(got.has_value(), want.has_value()) << round;
      if (!got) {
        EXPECT_EQ(got.error().to_string(), want.error().to_string()) << round;
        continue;
      }
      ASSERT_EQ(got->size(), want->size()) << round;
      for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].koid, (*want)[i].koid) << round << " " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>((*want)[i].score)) << round;
      }
    }
  }
}

// An on-disk index of two segments, one with a delete file, in `dir`.
std::map<model::KOID, model::TokenSet> write_disk_index(const fs::path& dir) {
  fs::create_directories(dir);
  TestIndex index(disk(dir), text_schema());
  index.add_segment({doc_of(segment_koid(1), {"a", "b"}), doc_of(segment_koid(2), {"b"})});
  index.add_segment({doc_of(segment_koid(3), {"c"}), doc_of(segment_koid(4), {"a"})});
  index.delete_docs(1, {0});
  index.commit();
  return {{segment_koid(1), {"a", "b"}}, {segment_koid(2), {"b"}}, {segment_koid(4), {"a"}}};
}

std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(QuarlenTextSearch, CheckpointCopyOpensInMemoryAndLeavesTheDirectoryAlone) {
  zelkor::testing::TempDir tmp;
  const auto want = write_disk_index(tmp.path());
  const auto before = files_of(tmp.path());
  auto copy = open_checkpoint_copy(tmp.path());
  ASSERT_TRUE(copy) << copy.error().to_string();
  auto read = KeptTextSearcher::open_with_documents(*copy);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->documents, want);
  const auto hits = koids_of(*read->searcher->search({"a"}, 10));
  EXPECT_EQ(std::set<model::KOID>(hits.begin(), hits.end()), (std::set<model::KOID>{segment_koid(1), segment_koid(4)}));
  // The copy is its own: a file written into it never reaches the disk.
  ASSERT_TRUE(copy->directory().atomic_write("meta.json", std::span<const uint8_t>()));
  EXPECT_EQ(files_of(tmp.path()), before);
}

TEST(QuarlenTextSearch, DamagedCheckpointsFailToOpen) {
  zelkor::testing::TempDir tmp;
  write_disk_index(tmp / "good");
  const auto good = files_of(tmp / "good");
  enum class Damage { Flip, Truncate };
  struct Case {
    std::string suffix;
    Damage damage;
  };
  std::vector<Case> cases;
  for (const char* s : {".idx", ".pos", ".term", ".store", ".fieldnorm", ".fast", ".del"}) {
    cases.push_back({s, Damage::Flip});
  }
  cases.push_back({".store", Damage::Truncate});
  cases.push_back({"meta.json", Damage::Truncate});
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = tmp / ("bad" + std::to_string(n++));
    fs::create_directories(dir);
    bool damaged = false;
    for (auto [name, bytes] : good) {
      if (!damaged && name.ends_with(c.suffix)) {
        damaged = true;
        if (c.damage == Damage::Flip) {
          bytes[bytes.size() / 3] ^= 0x10;
        } else {
          bytes.resize(bytes.size() / 2);
        }
      }
      std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    ASSERT_TRUE(damaged) << c.suffix;
    auto opened = open_checkpoint_copy(dir);
    ASSERT_FALSE(opened) << c.suffix;
    EXPECT_TRUE(opened.error().to_string().starts_with("STORE: open quarlen index: ")) << opened.error().to_string();
  }
  // The stand-in's checkpoint, an empty folder and a missing one.
  fs::create_directories(tmp / "standin");
  std::ofstream(tmp / "standin" / "memory-text-index.v1", std::ios::binary) << "ZKMTXI01";
  fs::create_directories(tmp / "empty");
  for (const char* name : {"standin", "empty", "missing"}) {
    auto opened = open_checkpoint_copy(tmp / name);
    ASSERT_FALSE(opened) << name;
    EXPECT_TRUE(opened.error().to_string().starts_with("STORE: open quarlen index: ")) << opened.error().to_string();
  }
}

// Random byte changes and cuts in the files of a checkpoint: opening and
// reading it either fails with an error or answers; it never crashes.
TEST(QuarlenTextSearch, MutatedCheckpointsNeverCrash) {
  zelkor::testing::TempDir tmp;
  write_disk_index(tmp / "good");
  const auto good = files_of(tmp / "good");
  std::vector<std::string> names;
  for (const auto& [name, bytes] : good) names.push_back(name);
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(3737));
  const uint64_t iters = zelkor::testing::fuzz_iters(60);
  for (uint64_t i = 0; i < iters; ++i) {
    const fs::path dir = tmp / "m";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string victim = names[rng() % names.size()];
    for (auto [name, bytes] : good) {
      if (name == victim && !bytes.empty()) {
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
          if (rng() % 5 == 0) {
            bytes.resize(rng() % bytes.size());
            if (bytes.empty()) break;
          } else {
            bytes[rng() % bytes.size()] = static_cast<char>(rng());
          }
        }
      }
      std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    auto copy = open_checkpoint_copy(dir);
    if (!copy) continue;
    (void)KeptTextSearcher::open_with_documents(*copy);
    auto s = KeptTextSearcher::open(*copy);
    if (!s) continue;
    (void)(*s)->search({"a", "b", "c"}, 10);
  }
}

}  // namespace
}  // namespace zelkor::index
