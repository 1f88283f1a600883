// Random tables against std::map: lookups, bounds and streams.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sstable_test_util.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::sstable {
namespace {

using testing::drain;
using testing::open_dict;

// Bytes are drawn from both ends of the unsigned range, so a table or lookup that compared them as
// signed chars would order keys differently from std::string and fail against the model.
std::string random_key(std::mt19937_64& rng, const std::vector<std::string>& previous) {
  // A brace list adds no terminator, so sizeof is 8 and each listed byte can be drawn, with '\0'
  // as an ordinary key byte.
  static const char alphabet[] = {'\0', 'a', 'b', 'c', '\x7F', '\x80', '\xFE', '\xFF'};
  std::string key;
  // Often extend an earlier key, so that keys share long prefixes.
  if (!previous.empty() && rng() % 3 == 0) key = previous[rng() % previous.size()];
  // About one key in 150 gains 4000 to 6999 bytes; the others gain 0 to 159. With 0 added to an
  // earlier key the draw is a duplicate, which the map in random_model removes.
  const size_t extra = rng() % 150 == 0 ? 4000 + rng() % 3000 : rng() % 160;
  for (size_t i = 0; i < extra; ++i) key.push_back(alphabet[rng() % sizeof alphabet]);
  return key;
}

struct Model {
  std::map<std::string, ByteRange> entries;
  std::vector<std::string> keys;  // in order
  std::vector<ByteRange> ranges;
};

Model random_model(std::mt19937_64& rng, size_t n) {
  Model m;
  // The empty key is in every model, so `keys` is never empty and `rng() % m.keys.size()` has no
  // zero divisor. With n = 1 the table holds just that key.
  std::vector<std::string> drawn{""};
  while (drawn.size() < n) drawn.push_back(random_key(rng, drawn));
  // Duplicates collapse here, so a model can hold fewer than n keys. Tests must count
  // m.keys.size(), not n.
  for (const auto& k : drawn) m.entries[k] = {};
  uint64_t at = rng() % 1000;
  // The map is walked in key order, which keeps the ranges contiguous as the table builder needs.
  // Starting at 500 with lengths 0 and 70, they are 500..500 and 500..570.
  for (auto& [k, r] : m.entries) {
    const uint64_t len = rng() % 4 == 0 ? 0 : rng() % 100000;
    r = {at, at + len};
    at += len;
    m.keys.push_back(k);
    m.ranges.push_back(r);
  }
  return m;
}

// Takes a stored key and disturbs it slightly, so that lookups land just beside real keys. The
// result may still be a stored key, for example when the empty key is left unshortened.
std::string probe(std::mt19937_64& rng, const Model& m) {
  std::string k = m.keys[rng() % m.keys.size()];
  switch (rng() % 4) {
    case 0: if (!k.empty()) k.pop_back(); break;
    case 1: k.push_back(static_cast<char>(rng())); break;
    // The last byte wraps: '\xFF' becomes '\0', which moves the probe before its source key
    // instead of after it.
    case 2: if (!k.empty()) k.back() = static_cast<char>(k.back() + 1); break;
    default: k = random_key(rng, {});
  }
  return k;
}

KeyBound random_bound(std::mt19937_64& rng, const Model& m) {
  switch (rng() % 5) {
    case 0: return KeyBound::unbounded();
    case 1: return KeyBound::included(m.keys[rng() % m.keys.size()]);
    case 2: return KeyBound::excluded(m.keys[rng() % m.keys.size()]);
    case 3: return KeyBound::included(probe(rng, m));
    default: return KeyBound::excluded(probe(rng, m));
  }
}

// The model's lookup: the position of the first key >= k.
TermOrdLookup model_lookup(const Model& m, std::string_view k, bool has_index) {
  const auto it = std::lower_bound(m.keys.begin(), m.keys.end(), k);
  const uint64_t pos = it - m.keys.begin();
  // Past the last key the answer depends on the kind of index. With three keys it is successor 3
  // without a v3 index and successor UINT64_MAX with one.
  if (it == m.keys.end()) return TermOrdLookup::successor(has_index ? UINT64_MAX : pos);
  return *it == k ? TermOrdLookup::found(pos) : TermOrdLookup::successor(pos);
}

void check_table(const Model& m, std::mt19937_64& rng, size_t probes, size_t streams) {
  std::vector<testing::Entry> entries(m.entries.begin(), m.entries.end());
  auto d = open_dict(testing::range_table(entries), ValueKind::Range);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->num_terms(), m.keys.size());
  const bool has_index = d->index().v3() != nullptr;

  for (size_t i = 0; i < m.keys.size(); ++i) {
    ASSERT_EQ(d->term_ord_or_next(m.keys[i]).value(), TermOrdLookup::found(i)) << i;
  }
  for (size_t i = 0; i < probes; ++i) {
    const std::string k = probe(rng, m);
    ASSERT_EQ(d->term_ord_or_next(k).value(), model_lookup(m, k, has_index));
  }
  // Bounds: a lower bound includes its successor, an upper bound excludes it.
  for (size_t i = 0; i < probes / 4; ++i) {
    // The two bounds are drawn independently, so the lower one may lie above the upper one. The
    // conversion to ordinals must still treat each by itself.
    const KeyBound lo = random_bound(rng, m), hi = random_bound(rng, m);
    const auto [olo, ohi] = d->term_bounds_to_ord(lo, hi).value();
    auto expect = [&](const KeyBound& b, bool lower) {
      if (b.is_unbounded()) return OrdBound::unbounded();
      const TermOrdLookup r = model_lookup(m, b.value, has_index);
      const bool found = r.kind == TermOrdLookup::Kind::Found;
      // With keys "a" and "c", a lower bound excluding "a" gives excluded 0, while one excluding
      // the absent "b" gives included 1, since "c" must stay in. An upper bound including "b"
      // gives excluded 1.
      const bool inclusive = lower ? !(b.kind == KeyBound::Kind::Excluded && found)
                                   : (b.kind == KeyBound::Kind::Included && found);
      return inclusive ? OrdBound::included(r.ordinal) : OrdBound::excluded(r.ordinal);
    };
    ASSERT_EQ(olo, expect(lo, true));
    ASSERT_EQ(ohi, expect(hi, false));
  }
  for (size_t i = 0; i < streams; ++i) {
    const KeyBound lo = random_bound(rng, m), hi = random_bound(rng, m);
    std::optional<uint64_t> limit;
    if (rng() % 3 == 0) limit = rng() % 400;
    StreamerBuilder b(d);
    b.lower(lo).upper(hi);
    if (limit) b.limit(*limit);
    auto s = b.into_stream().value();
    const auto got = drain(s, true);
    // The model: keys within both bounds, in order.
    size_t first = 0, last = m.keys.size();
    if (!lo.is_unbounded()) {
      // An included key must itself be the first result, so lower_bound finds it; an excluded one
      // is stepped over by upper_bound. The upper end below swaps the two, because `last` is one
      // past the final key.
      first = lo.kind == KeyBound::Kind::Included
                  ? std::lower_bound(m.keys.begin(), m.keys.end(), lo.value) - m.keys.begin()
                  : std::upper_bound(m.keys.begin(), m.keys.end(), lo.value) - m.keys.begin();
    }
    if (!hi.is_unbounded()) {
      last = hi.kind == KeyBound::Kind::Included
                 ? std::upper_bound(m.keys.begin(), m.keys.end(), hi.value) - m.keys.begin()
                 : std::lower_bound(m.keys.begin(), m.keys.end(), hi.value) - m.keys.begin();
    }
    // Crossed bounds make `last` smaller than `first`. The unsigned difference would wrap to a
    // huge count, so such a stream is expected to be empty.
    const size_t want = last > first ? last - first : 0;
    // A limit bounds the blocks read: at least `limit` keys, a prefix.
    if (limit) {
      ASSERT_GE(got.keys.size(), std::min<size_t>(want, *limit));
      ASSERT_LE(got.keys.size(), want);
    } else {
      ASSERT_EQ(got.keys.size(), want);
    }
    for (size_t j = 0; j < got.keys.size(); ++j) {
      ASSERT_EQ(got.keys[j], m.keys[first + j]);
      // Ordinals count from the start of the table, not of the stream: a stream whose first key is
      // at position 5 reports 5, 6, 7.
      ASSERT_EQ(got.ords[j], first + j);
      ASSERT_EQ(got.ranges[j], m.ranges[first + j]);
    }
  }
}

TEST(SSTableModel, SmallTables) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(7));
  for (size_t n : {1, 2, 3, 10, 200}) {
    SCOPED_TRACE(n);
    check_table(random_model(rng, n), rng, 200, 50);
  }
}

TEST(SSTableModel, TableOfMoreThan300Blocks) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(29));
  const Model m = random_model(rng, 14000);
  std::vector<testing::Entry> entries(m.entries.begin(), m.entries.end());
  auto d = open_dict(testing::range_table(entries), ValueKind::Range);
  // This must be an ASSERT, as the following check dereferences the v3 index.
  ASSERT_NE(d->index().v3(), nullptr);
  // Three record groups: more than 256 blocks.
  EXPECT_EQ(d->index().v3()->block_addr_store().num_groups(), 3u);
  EXPECT_TRUE(d->index().get_block(300).value().has_value());
  check_table(m, rng, 1500, 100);
}

}  // namespace
}  // namespace zelkor::quarlen::sstable
