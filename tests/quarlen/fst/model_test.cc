// The FST against a std::map over many keys with awkward bytes: the empty
// key, 0x00 and 0xFF, long shared prefixes, lengths 1 to 300.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "fst_test_util.h"
#include "quarlen/fst/union.h"

namespace zelkor::quarlen::fst {
namespace {

using testing::drain;
using testing::KeyOutputs;
using Model = std::map<std::string, Output>;

// Builds exactly `n` keys, the empty one included, from three kinds: random bytes, extensions of
// earlier keys and a long common prefix. `n` must be at least 1. The same generator state gives
// the same model.
Model random_model(std::mt19937_64& rng, size_t n) {
  static const char kAlphabet[] = {'\0', '\xff', 'a', 'b', 'c', 't', 'e', '/'};
  auto byte = [&] {
    // Three bytes in four come from the small alphabet, which makes shared prefixes and wide nodes
    // likely. The array has no terminator, so sizeof is the number of characters.
    return rng() % 4 ? kAlphabet[rng() % sizeof kAlphabet] : static_cast<char>(rng());
  };
  const std::string long_prefix(200, 'p');
  Model m;
  m[""] = rng() % 1000;
  std::vector<std::string> made;
  while (m.size() < n) {
    std::string k;
    switch (rng() % 4) {
      case 0:
      case 1: {
        // One key in sixteen may be up to 300 bytes long; the others have at most 10.
        const size_t len = rng() % 16 == 0 ? 1 + rng() % 300 : 1 + rng() % 10;
        for (size_t i = 0; i < len; ++i) k.push_back(byte());
        break;
      }
      case 2: {  // extends a prefix of an earlier key
        // Leaves the switch and draws again, as there is no earlier key to extend yet.
        if (made.empty()) continue;
        const std::string& base = made[rng() % made.size()];
        // The cut may fall anywhere from 0 to the whole key, so the new key can have `base` itself
        // as a prefix.
        k = base.substr(0, rng() % (base.size() + 1));
        for (size_t i = 1 + rng() % 4; i > 0; --i) k.push_back(byte());
        break;
      }
      case 3:
        // Between 100 and 199 equal bytes, then a random tail: long chains of nodes that branch at
        // many depths.
        k = long_prefix.substr(0, 100 + rng() % 100);
        for (size_t i = 1 + rng() % 30; i > 0; --i) k.push_back(byte());
        break;
    }
    // Extending a 300-byte key by up to 4 bytes can overshoot. bound_key relies on this limit.
    if (k.size() > 300) k.resize(300);
    // Outputs of every size, zeros included.
    const Output out = rng() % 4 == 0 ? 0 : rng() >> (rng() % 64);
    // A key drawn twice keeps its first output and is not listed again.
    if (m.emplace(k, out).second) made.push_back(k);
  }
  return m;
}

Fst build_model(const Model& m) { return testing::build_and_open(KeyOutputs(m.begin(), m.end())); }

// What a stream with these bounds must yield.
KeyOutputs expected_range(const Model& m, const Bound& lower, const Bound& upper, size_t cap) {
  // lower_bound starts at the key itself if it is present, upper_bound just after it. With crossed
  // bounds the first key already exceeds the upper one and the result is empty.
  auto it = lower.kind == Bound::Kind::Unbounded ? m.begin()
            : lower.kind == Bound::Kind::Included ? m.lower_bound(lower.key)
                                                  : m.upper_bound(lower.key);
  KeyOutputs out;
  for (; it != m.end() && out.size() < cap && !upper.exceeded_by(it->first); ++it) out.emplace_back(*it);
  return out;
}

// A bound on a key, just after one (between keys), below all or above all.
std::string bound_key(std::mt19937_64& rng, const std::vector<std::string>& sorted, size_t near) {
  // `near` must be a valid index into `sorted`. Appending a zero byte gives the direct successor
  // of a key in byte order, and the first half of a key may or may not be a key too. The last
  // choice has 301 bytes of 0xFF, one more than the longest key, so it sorts above all of them.
  switch (rng() % 5) {
    case 0: return sorted[near];
    case 1: return sorted[near] + std::string(1, '\0');
    case 2: return sorted[near].substr(0, sorted[near].size() / 2);
    case 3: return std::string();
    default: return std::string(301, '\xff');
  }
}

// One model of 100000 keys and its FST serve all tests of the suite, since building them per test
// would be slow. Tests must only read them.
class FstModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixed seed gives every run the same keys.
    std::mt19937_64 rng(2024);
    model_ = new Model(random_model(rng, 100000));
    fst_ = new Fst(build_model(*model_));
  }
  static void TearDownTestSuite() {
    delete fst_;
    delete model_;
  }
  static Model* model_;
  static Fst* fst_;
};
Model* FstModel::model_ = nullptr;
Fst* FstModel::fst_ = nullptr;

TEST_F(FstModel, GetFindsEveryKeyAndNothingElse) {
  const Model& m = *model_;
  ASSERT_EQ(fst_->len(), m.size());
  // Prints the length on failure, because the keys hold unprintable bytes.
  for (const auto& [k, v] : m) ASSERT_EQ(fst_->get(k).value(), std::optional<Output>(v)) << k.size();
  std::mt19937_64 rng(1);
  size_t absent = 0;
  for (const auto& [k, v] : m) {
    if (rng() % 4) continue;
    // Prefixes and extensions of keys, and near misses.
    const std::string probes[] = {k.substr(0, k.size() - (k.empty() ? 0 : 1)), k + "\x00", k + "\xff",
                                  k.empty() ? std::string("\x01") : k.substr(0, k.size() - 1) + "\x7f"};
    // A probe may happen to be a real key, so the model decides what the answer should be.
    for (const auto& p : probes) {
      const auto got = fst_->get(p).value();
      const auto want = m.find(p);
      ASSERT_EQ(got, want == m.end() ? std::nullopt : std::optional<Output>(want->second));
      absent += want == m.end();
    }
  }
  // Guards against a run in which almost all probes were keys, which would say little about absent
  // ones.
  EXPECT_GT(absent, 10000u);
}

TEST_F(FstModel, FullStreamYieldsEveryKeyInOrder) {
  auto s = fst_->range().into_stream();
  const auto d = drain(s);
  ASSERT_FALSE(d.error.has_value());
  // Comparing whole vectors covers order, outputs, gaps and repeats at once.
  EXPECT_EQ(d.items, KeyOutputs(model_->begin(), model_->end()));
}

TEST_F(FstModel, RangeStreamsWithEveryBoundKind) {
  const Model& m = *model_;
  std::vector<std::string> sorted;
  for (const auto& [k, v] : m) sorted.push_back(k);
  std::mt19937_64 rng(7);
  auto make_bound = [&](size_t near) {
    switch (rng() % 3) {
      case 0: return Bound::included(bound_key(rng, sorted, near));
      case 1: return Bound::excluded(bound_key(rng, sorted, near));
      default: return Bound::unbounded();
    }
  };
  for (int i = 0; i < 400; ++i) {
    const size_t at = rng() % sorted.size();
    const Bound lower = make_bound(at);
    // The upper bound is drawn near a key up to 499 places above, clamped to the last: from 99900,
    // a step of 300 ends at 99999. bound_key may still move either bound far away, so crossed
    // ranges occur too.
    const Bound upper = make_bound(std::min(sorted.size() - 1, at + rng() % 500));
    // An open end runs to the last key; the full stream covers that.
    const size_t cap = 3000;
    Stream s(*fst_, lower, upper);
    const auto d = drain(s, cap);
    ASSERT_FALSE(d.error.has_value());
    ASSERT_EQ(d.items, expected_range(m, lower, upper, cap)) << i;
  }
}

TEST_F(FstModel, UnionsOfOneTo32Fsts) {
  std::mt19937_64 rng(9);
  for (size_t n : {1u, 2u, 5u, 32u}) {
    std::vector<Model> parts(n);
    std::map<std::string, std::vector<IndexedValue>> expected;
    for (const auto& [k, v] : *model_) {
      if (rng() % 3) continue;
      // Up to three attempts to place a key. Two may pick the same part, whose map then refuses
      // the second, and only accepted pairs are expected back. With one part a key thus has a
      // single entry.
      for (size_t copies = 1 + rng() % 3; copies > 0; --copies) {
        const size_t idx = rng() % n;
        // Half of the outputs are 0 to 3, which makes ties between streams common.
        const Output out = rng() % 2 ? v : rng() % 4;
        if (parts[idx].emplace(k, out).second) expected[k].push_back({idx, out});
      }
    }
    std::vector<std::unique_ptr<Streamer>> streams;
    std::vector<Fst> fsts;
    // All FSTs are built before the first stream is taken, so the vector no longer grows while
    // streams exist.
    for (const auto& p : parts) fsts.push_back(build_model(p));
    for (const auto& f : fsts) streams.push_back(std::make_unique<Stream>(f.range().into_stream()));
    Union u(std::move(streams));
    auto want = expected.begin();
    while (true) {
      auto item = u.next();
      ASSERT_TRUE(item.has_value());
      if (!*item) break;
      ASSERT_NE(want, expected.end());
      ASSERT_EQ((*item)->key, want->first);
      std::vector<IndexedValue> got((*item)->outs.begin(), (*item)->outs.end());
      // Ascending output; ties in any order.
      ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.value < b.value; }));
      // A key has at most one entry per stream, so sorting by index gives one definite order and
      // the freedom among ties no longer matters.
      auto by_index = [](auto& a, auto& b) { return a.index < b.index; };
      std::sort(got.begin(), got.end(), by_index);
      std::vector<IndexedValue> w = want->second;
      std::sort(w.begin(), w.end(), by_index);
      ASSERT_EQ(got, w) << n;
      ++want;
    }
    // The union must not end while expected keys are left.
    EXPECT_EQ(want, expected.end());
  }
}

}  // namespace
}  // namespace zelkor::quarlen::fst
