#include <gtest/gtest.h>

#include <random>

#include "common/bytes.h"
#include "fst_test_util.h"
#include "quarlen/common/writer.h"
#include "quarlen/fst/builder.h"
#include "quarlen/fst/node.h"
#include "quarlen/fst/registry.h"

namespace zelkor::quarlen::fst {
namespace {

using testing::build;
using testing::from_hex;
using testing::KeyOutputs;

std::string node_bytes(const std::vector<uint8_t>& fst) {
  return std::string(fst.begin() + 16, fst.end() - 16);
}
uint64_t footer(const std::vector<uint8_t>& fst, size_t from_end) {
  return common::get_u64_le(reinterpret_cast<const char*>(fst.data()) + fst.size() - from_end);
}

TEST(FstFormat, InputRankingIsAPermutationWithTheFrequentBytesFirst) {
  for (unsigned b = 0; b < 256; ++b) EXPECT_EQ(RANKED_INPUTS[INPUT_RANK[b]], b);
  EXPECT_EQ(RANKED_INPUTS[0], 't');
  EXPECT_EQ(RANKED_INPUTS[62], 'G');  // the last byte with a code
  EXPECT_EQ(RANKED_INPUTS[83], '@');
  EXPECT_EQ(RANKED_INPUTS[84], 0x00);
  EXPECT_EQ(RANKED_INPUTS[255], 0xFF);
  EXPECT_EQ(input_code('t'), 1);
  EXPECT_EQ(input_code('a'), 5);
  EXPECT_EQ(input_code('G'), 63);
  EXPECT_EQ(input_code('W'), 0);  // rank 63
  EXPECT_EQ(input_code(0xFF), 0);
}

TEST(FstFormat, PackSizes) {
  const std::pair<uint64_t, uint8_t> cases[] = {{0, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 3},
                                                {(1ull << 32) - 1, 4}, {1ull << 32, 5}, {1ull << 48, 7},
                                                {(1ull << 56) - 1, 7}, {1ull << 56, 8}, {~0ull, 8}};
  for (auto [v, n] : cases) EXPECT_EQ(pack_size(v), n) << v;
}

// Every FST starts with version 2 and type 0 and ends with the key count and
// the root address; between them, exactly these node bytes.
TEST(FstFormat, EdgeCasesAreByteExact) {
  struct Case {
    KeyOutputs keys;
    std::string nodes_hex;
    uint64_t num_keys;
    uint64_t root;
  };
  const std::string zero(1, '\0');
  const Case cases[] = {
      {{}, "00 00 00", 0, 18},
      {{{"", 0}}, "", 1, 0},
      {{{"", 7}}, "07 01 00 40", 1, 19},
      {{{"a", 5}}, "05 00 11 85", 1, 19},
      {{{"ab", 0}}, "00 10 9A C5", 1, 19},
      {{{"ab", 1}, {"ac", 2}}, "01 00 00 00 63 62 11 02  01 01 11 85", 2, 27},
      {{{"ab", 5}, {"ac", 2}}, "00 03 00 00 63 62 11 02  02 01 11 85", 2, 27},
      {{{"a", 7}, {"ab", 2}}, "05 00 00 62 11 41  02 01 11 85", 2, 25},
      {{{"Z", 0}}, "00 10 5A 80", 1, 19},
      {{{"ZZ", 0}}, "00 10 5A 80 5A C0", 1, 21},
      {{{zero, 300}}, "2C 01 00 12 00 80", 1, 21},
      {{{"ab", 0}, {"cb", 0}}, "00 10 9A  01 01 63 61 10 02", 2, 24},
  };
  for (const auto& c : cases) {
    const auto fst = build(c.keys);
    SCOPED_TRACE(c.nodes_hex);
    ASSERT_EQ(fst.size(), 32 + from_hex(c.nodes_hex).size());
    EXPECT_EQ(std::string(fst.begin(), fst.begin() + 16), std::string("\x02\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(common::to_hex(node_bytes(fst)), common::to_hex(from_hex(c.nodes_hex)));
    EXPECT_EQ(footer(fst, 16), c.num_keys);
    EXPECT_EQ(footer(fst, 8), c.root);
    // And it reads back.
    const auto map = testing::open(fst);
    for (const auto& [k, v] : c.keys) EXPECT_EQ(map.get(k).value(), std::optional<Output>(v)) << k;
  }
}

// A root with n one-byte keys (all outputs 0, all targets the empty node):
// 2 bytes per transition, the index above 32, the count byte from 64.
TEST(FstFormat, WideNodesCarryIndexAndCountByte) {
  for (unsigned n : {32u, 33u, 63u, 64u, 255u, 256u}) {
    for (bool with_empty_key : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << " transitions, final " << with_empty_key);
      KeyOutputs keys;
      if (with_empty_key) keys.emplace_back("", 9);
      for (unsigned b = 0; b < n; ++b) keys.emplace_back(std::string(1, static_cast<char>(b)), 0);
      const auto fst = build(keys);
      const bool index = n > 32, count_byte = n >= 64;
      const size_t osize = with_empty_key ? 1 : 0;
      const size_t node_len = osize + n * (1 + osize) + n + (index ? 256 : 0) + 1 + (count_byte ? 1 : 0) + 1;
      ASSERT_EQ(fst.size(), 32 + node_len);
      const size_t state_at = fst.size() - 17;
      EXPECT_EQ(footer(fst, 8), state_at);
      EXPECT_EQ(fst[state_at], (with_empty_key ? 0x40 : 0) | (n <= 63 ? n : 0));
      if (count_byte) {
        EXPECT_EQ(fst[state_at - 1], n == 256 ? 1 : n);
      }
      const size_t sizes_at = state_at - 1 - (count_byte ? 1 : 0);
      EXPECT_EQ(fst[sizes_at], 0x10 | osize);
      if (index) {
        for (unsigned b = 0; b < 256; ++b) EXPECT_EQ(fst[sizes_at - 256 + b], b < n ? b : 0xFF);
      }
      const auto map = testing::open(fst);
      for (const auto& [k, v] : keys) ASSERT_EQ(map.get(k).value(), std::optional<Output>(v));
      if (n < 256) {
        EXPECT_EQ(map.get(std::string(1, static_cast<char>(n))).value(), std::nullopt);
      }
    }
  }
}

// The registry is a 2-way cache: FNV-1a over the node's words picks one of
// 10,000 buckets, and the least recently used cell of a bucket gives way.
// The FST's bytes depend on exactly which nodes stay shared. The bucket,
// computed here apart from the registry's code:
size_t bucket_of(const NodeSpec& n) {
  uint64_t h = 0xcbf29ce484222325;
  auto mix = [&](uint64_t w) { h = (h ^ w) * 0x100000001b3; };
  mix(n.is_final);
  mix(n.final_output);
  for (const auto& t : n.transitions) {
    mix(t.input);
    mix(t.output);
    mix(t.addr);
  }
  return h % 10'000;
}

TEST(FstRegistry, BucketsOfTwoEvictTheLeastRecentlyUsed) {
  auto node = [](uint64_t out) { return NodeSpec{false, 0, {{'a', out, 0}}}; };
  // Three nodes of one bucket.
  std::vector<NodeSpec> same;
  const uint64_t bucket = bucket_of(node(0));
  for (uint64_t out = 0; same.size() < 3; ++out) {
    if (bucket_of(node(out)) == bucket) same.push_back(node(out));
  }
  const NodeSpec &a = same[0], &b = same[1], &c = same[2];
  Registry reg;
  auto lookup = [&](const NodeSpec& n) { return reg.entry(n); };
  auto add = [&](const NodeSpec& n, uint64_t addr) {
    const auto e = lookup(n);
    ASSERT_FALSE(e.found);
    reg.set_addr(e.cell, addr);
  };
  add(a, 100);
  add(b, 200);  // bucket: b, a
  EXPECT_EQ(lookup(a).addr, 100u);  // bucket: a, b
  EXPECT_TRUE(lookup(a).found);
  add(c, 300);  // evicts b: c, a
  EXPECT_TRUE(lookup(c).found);
  EXPECT_TRUE(lookup(a).found);  // a, c
  add(b, 400);  // evicts c: b, a
  EXPECT_EQ(lookup(b).addr, 400u);
  EXPECT_FALSE(lookup(c).found);  // evicts a
  EXPECT_FALSE(lookup(a).found);
  // A node of another bucket is untouched by all this.
  NodeSpec other{true, 5, {}};
  ASSERT_NE(bucket_of(other), bucket);
  add(other, 500);
  EXPECT_EQ(lookup(other).addr, 500u);
}

// The registry makes a bucket's cells at its first use; it must answer as
// the literal cache of 20,000 cells made at once. The reference below is
// that cache, written apart from the registry's code, and both see the same
// random lookups over a pool of nodes larger than the cache, so that
// buckets fill, evict and find again.
TEST(FstRegistry, AnswersAsTheLiteralCacheOfTwentyThousandCells) {
  struct LiteralCache {
    std::vector<std::pair<NodeSpec, uint64_t>> cells =
        std::vector<std::pair<NodeSpec, uint64_t>>(20'000, {NodeSpec{}, NO_ADDR});
    // (found, addr); a miss takes the older cell and returns its index.
    std::pair<bool, uint64_t> lookup(const NodeSpec& n, size_t* miss_cell) {
      auto& a = cells[2 * bucket_of(n)];
      auto& b = cells[2 * bucket_of(n) + 1];
      if (a.second != NO_ADDR && a.first == n) return {true, a.second};
      if (b.second != NO_ADDR && b.first == n) {
        std::swap(a, b);
        return {true, a.second};
      }
      b = a;
      a = {n, NO_ADDR};
      *miss_cell = 2 * bucket_of(n);
      return {false, 0};
    }
  };
  LiteralCache literal;
  Registry reg;
  std::mt19937_64 rng(20261216);
  std::vector<NodeSpec> pool;
  for (uint64_t i = 0; i < 30'000; ++i) {
    pool.push_back(NodeSpec{i % 3 == 0, i % 5, {{static_cast<uint8_t>('a' + i % 26), i, i / 26}}});
  }
  uint64_t next_addr = 1;
  size_t found = 0;
  for (int op = 0; op < 200'000; ++op) {
    // Mostly a small hot set, so that nodes recur while still cached.
    const size_t pick = rng() % 4 == 0 ? rng() % pool.size() : rng() % 3'000;
    const NodeSpec& n = pool[pick];
    size_t literal_cell = 0;
    const auto want = literal.lookup(n, &literal_cell);
    const auto got = reg.entry(n);
    ASSERT_EQ(got.found, want.first) << "op " << op;
    if (want.first) {
      ASSERT_EQ(got.addr, want.second) << "op " << op;
      ++found;
    } else {
      literal.cells[literal_cell].second = next_addr;
      reg.set_addr(got.cell, next_addr);
      ++next_addr;
    }
  }
  EXPECT_GT(found, 10'000u);
  EXPECT_GT(next_addr, 10'000u);
}

TEST(FstBuilder, RefusedKeysLeaveTheBuilderUnchanged) {
  auto b = Builder<BytesWriter>::new_type(BytesWriter()).value();
  auto refused = [&](std::string_view key, RawError expected) {
    const auto r = b.insert(key, 99);
    ASSERT_FALSE(r.has_value()) << key;
    ASSERT_NE(r.error().raw(), nullptr);
    EXPECT_EQ(*r.error().raw(), expected);
  };
  ASSERT_TRUE(b.insert("", 3).has_value());
  refused("", RawError::duplicate_key(""));
  ASSERT_TRUE(b.insert("apple", 1).has_value());
  refused("apple", RawError::duplicate_key("apple"));
  refused("app", RawError::out_of_order("apple", "app"));
  refused("", RawError::out_of_order("apple", ""));
  ASSERT_TRUE(b.insert("apricot", 7).has_value());
  refused("apple", RawError::out_of_order("apricot", "apple"));
  ASSERT_TRUE(b.insert("banana", 2).has_value());
  EXPECT_EQ(b.len(), 4u);
  const auto bytes = std::move(b).into_inner().value().take();
  EXPECT_EQ(bytes, build({{"", 3}, {"apple", 1}, {"apricot", 7}, {"banana", 2}}));
}

TEST(FstBuilder, IntoInnerHandsTheWriterBackAndAddressesCountFromTheFst) {
  BytesWriter file;
  ASSERT_TRUE(file.write_all(byte_span("before")).has_value());
  {
    auto b = Builder<BytesWriter*>::new_type(&file).value();
    ASSERT_TRUE(b.insert("ab", 5).has_value());
    ASSERT_TRUE(b.insert("ac", 2).has_value());
    BytesWriter* back = std::move(b).into_inner().value();
    ASSERT_EQ(back, &file);
  }
  ASSERT_TRUE(file.write_all(byte_span("after")).has_value());
  const auto& all = file.bytes();
  const std::vector<uint8_t> fst(all.begin() + 6, all.end() - 5);
  EXPECT_EQ(fst, build({{"ab", 5}, {"ac", 2}}));
}

TEST(FstBuilder, WriterErrorsPassUpAsIo) {
  struct Failing final : Write {
    int allowed;
    explicit Failing(int allowed) : allowed(allowed) {}
    IoResult<size_t> write(std::span<const uint8_t> b) override {
      if (allowed-- <= 0) return io_fail(IoErrorKind::StorageFull, "no room");
      return b.size();
    }
    IoResult<void> flush() override { return {}; }
  };
  auto header = Builder<Failing>::new_type(Failing(0));
  ASSERT_FALSE(header.has_value());
  ASSERT_NE(header.error().io(), nullptr);
  EXPECT_EQ(header.error().io()->kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(header.error().to_string(), "no room");

  auto b = Builder<Failing>::new_type(Failing(1)).value();
  ASSERT_TRUE(b.insert("ab", 1).has_value());  // nothing written yet
  const auto r = b.insert("b", 1);             // writes the node after "a"
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug().rfind("Io(", 0), 0u) << r.error().debug();
}

}  // namespace
}  // namespace zelkor::quarlen::fst
