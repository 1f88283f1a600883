// Damaged FSTs: every read stays inside the bytes and every stream ends.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fst_test_util.h"
#include "quarlen/fst/node.h"
#include "quarlen/fst/union.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::fst {
namespace {

using testing::build;
using testing::craft;
using testing::drain;
using testing::from_hex;
using testing::KeyOutputs;

// Nodes written one after another from specs whose targets name earlier
// nodes by their position in `specs` (-1: the empty final node).
struct Graph {
  // Position 0 here is file offset 16, because craft puts a 16-byte header in front of the nodes.
  std::string nodes;
  // One address per spec, in spec order; the last one belongs to the node written last, which
  // callers use as the root.
  std::vector<uint64_t> addrs;
};
// A node's address is the file offset of its last byte, known only once the node is encoded. That
// is why a spec may name only earlier specs as targets: addresses of later ones are not in `addrs`
// yet.
Graph encode_graph(const std::vector<std::pair<NodeSpec, std::vector<int>>>& specs) {
  Graph g;
  uint64_t last = NO_ADDR;
  // The pair is copied on purpose, since the target addresses are filled into the copy while
  // `specs` stays const.
  for (auto [spec, targets] : specs) {
    for (size_t i = 0; i < targets.size(); ++i) spec.transitions[i].addr = targets[i] < 0 ? 0 : g.addrs[targets[i]];
    // Takes the offset where the node starts and the address of the node before it, NO_ADDR for
    // the first. If the nodes so far take 10 bytes, this one starts at 26 and the previous address
    // is 25.
    encode_node(spec, 16 + g.nodes.size(), last, g.nodes);
    last = 16 + g.nodes.size() - 1;
    g.addrs.push_back(last);
  }
  return g;
}

// Forty levels, each node leading to the one below on both 'a' and 'b':
// 2^40 keys of 40 bytes in a few hundred bytes.
std::vector<uint8_t> shared_subtree_fst(uint64_t claimed_keys) {
  // Level 0 gets the target -1 twice, so both of its transitions end in the empty final node.
  // Level 39, written last, becomes the root. Since both transitions of a level name the same
  // node, the number of paths doubles per level while the bytes grow by one node.
  std::vector<std::pair<NodeSpec, std::vector<int>>> specs;
  for (int level = 0; level < 40; ++level) {
    specs.push_back({NodeSpec{false, 0, {{'a', 0, 0}, {'b', 0, 0}}}, {level - 1, level - 1}});
  }
  const Graph g = encode_graph(specs);
  // `claimed_keys` goes into the footer unchecked, so a test can count far fewer keys than the
  // graph spells out.
  return craft(g.nodes, claimed_keys, g.addrs.back());
}

// A 33-transition root ('A'..'a'): its index byte for `input` set to `entry`.
std::vector<uint8_t> with_index_entry(uint8_t input, uint8_t entry) {
  // The keys are single bytes, so the root is the only node and its last byte lies directly before
  // the 16-byte footer. The sizes byte is the one before that, at f.size() - 18, and the 256 index
  // bytes end just below it. For 'B' (66) the entry is thus 190 bytes below the sizes byte.
  KeyOutputs keys;
  for (int b = 0; b < 33; ++b) keys.emplace_back(std::string(1, static_cast<char>('A' + b)), 0);
  auto f = build(keys);
  const size_t sizes_at = f.size() - 16 - 2;
  f[sizes_at - 256 + input] = entry;
  return f;
}

// Runs get and a full stream over the same damaged bytes, because the two may rightly disagree. A
// damaged index entry concerns get but leaves the stream's 33 items intact, and a dead end is a
// plain absent key to get but an error to the stream.
TEST(FstDamage, EachDamageIsReportedOrHarmless) {
  const std::optional<Output> absent;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string key;
    // get's answer: a value, absent, or (error) Format.
    bool get_fails;
    // Looked at only when get_fails is false; an empty optional then means the key must be
    // reported as absent.
    std::optional<Output> get_value;
    size_t stream_items;  // yielded before the stream ends or fails
    bool stream_fails;
  };
  // The root passed to craft counts from the start of the file, header included: a six-byte node
  // area ends at 16 + 6 - 1 = 21. In the last case get finds its key although the footer counts
  // 10, while the stream stops with an error after the tenth.
  const Case cases[] = {
      {"a node cut short", craft(from_hex("11 02"), 2, 17), "a", true, absent, 0, true},
      {"size nibble 9", craft(from_hex("00 00 00 00 00 00 00 00 00 00 91 85"), 1, 27), "a", true, absent, 0, true},
      {"a count byte beyond the bytes", craft(from_hex("00"), 1, 16), "a", true, absent, 0, true},
      {"a count larger than the node", craft(from_hex("00 00 C8 00"), 1, 19), "a", true, absent, 0, true},
      {"an index entry beyond n", with_index_entry('B', 40), "B", false, absent, 33, false},
      {"an index entry naming another byte", with_index_entry('B', 0), "B", true, absent, 33, false},
      {"a delta beyond the node's offset", craft(from_hex("20 10 85"), 1, 18), "a", true, absent, 0, true},
      {"a Next node at the bottom", craft(from_hex("C5"), 1, 16), "a", true, absent, 0, true},
      {"a root beyond the bytes", craft("", 1, 1000), "a", true, absent, 0, true},
      {"a root inside the footer", craft(from_hex("00 00 00"), 0, 20), "a", true, absent, 0, true},
      {"a dead end below the root", craft(from_hex("00 00 00 01 10 85"), 1, 21), "a", false, absent, 0, true},
      {"outputs that wrap", craft(from_hex("02 01 00 40 FF FF FF FF FF FF FF FF 01 18 85"), 1, 30), "a", false, 1,
       1, false},
      {"2^40 keys, 10 counted", shared_subtree_fst(10), std::string(40, 'b'), false, 0, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening must succeed in every case here, even with a root beyond the bytes; the damage may
    // show only in the reads that follow.
    const auto fst = Fst::open(SharedBytes(c.bytes));
    ASSERT_TRUE(fst.has_value()) << fst.error().to_string();
    const auto got = fst->get(c.key);
    if (c.get_fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), RawError::format());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.get_value);
    }
    auto s = fst->range().into_stream();
    // The cap lies far above the largest expected count, 33, so a stream that runs on fails the
    // size check below instead of hanging the test.
    const auto d = drain(s, 1000);
    EXPECT_EQ(d.items.size(), c.stream_items);
    EXPECT_EQ(d.error.has_value(), c.stream_fails);
    if (d.error) {
      EXPECT_EQ(*d.error, RawError::format());
    }
    // After an error the stream must report a normal end, not the same error again.
    const auto after = s.next();  // over for good
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}

// The bad stream alone could run through 2^40 keys, so the footer's count of 100 has to end it,
// and the union has to pass that error on.
TEST(FstDamage, AUnionOverASharedSubtreeGraphEnds) {
  const auto bad = testing::open(shared_subtree_fst(100));
  const auto good = testing::build_and_open({{"a", 1}, {"zz", 2}});
  std::vector<std::unique_ptr<Streamer>> streams;
  streams.push_back(std::make_unique<Stream>(good.range().into_stream()));
  streams.push_back(std::make_unique<Stream>(bad.range().into_stream()));
  Union u(std::move(streams));
  size_t keys = 0;
  while (true) {
    // "a" sorts before the bad stream's 40-byte keys, being a prefix of the lowest one, and "zz"
    // sorts after them. The error comes up before "zz" is reached.
    auto item = u.next();
    if (!item) {
      EXPECT_EQ(item.error(), RawError::format());
      break;
    }
    ASSERT_TRUE(item->has_value()) << "ended without reporting the damage";
    // Keeps a union that misses the damage from looping for hours.
    ASSERT_LT(++keys, 1000u);
  }
  EXPECT_EQ(keys, 101u);  // the good "a", then the bad stream's 100 counted keys
  EXPECT_FALSE(u.next().value().has_value());
}

// Mutations of valid FSTs through every read path: opening, get, bounded
// streams and unions. Asserts what the reader promises: an error or an
// answer, never more keys than the footer counts, never a read outside.
TEST(FstFuzz, MutatedFstsNeverEscapeTheirBytes) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(23));
  const uint64_t iters = zelkor::testing::fuzz_iters(1500);
  std::vector<KeyOutputs> seeds;
  for (int s = 0; s < 8; ++s) {
    // The map sorts the keys and drops duplicates, leaving the ordered, distinct keys that
    // building needs.
    std::map<std::string, Output> m;
    // Odd seeds hold the empty key, which counts towards `n`.
    if (s % 2) m[""] = 3;
    // Seed 7 is the large one with 300 keys, and seed 6 below draws keys of up to 40 bytes instead
    // of 6.
    const size_t n = s == 7 ? 300 : 1 + rng() % 60;
    while (m.size() < n) {
      std::string k;
      for (size_t len = 1 + rng() % (s == 6 ? 40 : 6); len > 0; --len) {
        // Half of the bytes come from four letters, so that keys share prefixes and nodes.
        k.push_back(rng() % 2 ? static_cast<char>('a' + rng() % 4) : static_cast<char>(rng()));
      }
      // The random shift spreads the outputs over all widths, from 64 bits down to a single one.
      m[k] = rng() >> (rng() % 64);
    }
    seeds.emplace_back(m.begin(), m.end());
  }
  auto interesting = [&]() -> uint8_t {
    static const uint8_t kBytes[] = {0x00, 0x01, 0x40, 0x80, 0xC0, 0xFF, 0x11, 0x88, 0x99, 0x21};
    return rng() % 2 ? kBytes[rng() % sizeof kBytes] : static_cast<uint8_t>(rng());
  };
  for (uint64_t it = 0; it < iters; ++it) {
    const KeyOutputs& keys = seeds[rng() % seeds.size()];
    std::vector<uint8_t> f = build(keys);
    switch (rng() % 5) {
      case 0:
      case 1:  // node bytes
        for (int i = 1 + rng() % 4; i > 0; --i) {
          // Stays between the 16-byte header and the 16-byte footer. The size test also avoids a
          // modulo by zero when there are no node bytes.
          if (f.size() > 32) f[16 + rng() % (f.size() - 32)] = interesting();
        }
        break;
      case 2: {  // the root address or the key count
        // The root address takes the last 8 bytes and the key count the 8 before them, both
        // little-endian.
        const size_t at = f.size() - (rng() % 2 ? 8 : 16);
        // Half of the values lie near the file's own size, at most 7 beyond it, so they often hit
        // real offsets or just miss the end; the others are arbitrary 64-bit numbers.
        uint64_t v = rng() % 2 ? rng() % (f.size() + 8) : rng();
        for (int i = 0; i < 8; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
        break;
      }
      case 3:  // cut or grown
        if (rng() % 2) {
          // The new size is below the old one and may be 0, which cuts into the footer or removes
          // it.
          f.resize(rng() % f.size());
        } else {
          f.insert(f.begin() + static_cast<ptrdiff_t>(rng() % f.size()), 1 + rng() % 8, interesting());
        }
        break;
      case 4:  // anything at all
        for (auto& b : f) {
          if (rng() % 8 == 0) b = interesting();
        }
        break;
    }
    const auto fst = Fst::open(SharedBytes(f));
    // A refusal to open is a valid answer to damage and ends this round.
    if (!fst) continue;
    for (int i = 0; i < 8; ++i) {
      const std::string& k = keys[rng() % keys.size()].first;
      (void)fst->get(rng() % 4 ? k : k + static_cast<char>(rng()));
    }
    const uint64_t counted = fst->len();
    // The two keys are drawn independently, so the range may also be crossed or empty.
    const std::string& lo = keys[rng() % keys.size()].first;
    const std::string& hi = keys[rng() % keys.size()].first;
    Stream s(*fst, rng() % 2 ? Bound::included(lo) : Bound::unbounded(),
             rng() % 2 ? Bound::excluded(hi) : Bound::unbounded());
    const auto d = drain(s, 5000);
    // The cap of 5000 matters when the mutation raised the count itself; this check alone would
    // then allow a very long stream.
    ASSERT_LE(d.items.size(), counted);
    // The damaged stream is merged with one over an undamaged FST of the same keys, so the union
    // meets equal keys as well as errors.
    std::vector<std::unique_ptr<Streamer>> streams;
    streams.push_back(std::make_unique<Stream>(fst->range().into_stream()));
    streams.push_back(std::make_unique<Stream>(testing::build_and_open(keys).range().into_stream()));
    Union u(std::move(streams));
    for (int i = 0; i < 5000; ++i) {
      auto item = u.next();
      if (!item || !*item) break;
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::fst
