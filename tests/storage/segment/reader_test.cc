#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "storage/fuzz_iters.h"
#include "storage/segment/builder.h"
#include "storage/segment/reader.h"
#include "storage/segment/test_helpers.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

using testing::kPlain;
using testing::kReplica;
using testing::layout_of;
using testing::put;
using testing::read_file;
using testing::write_file;

// Block versions 1 (no restarts) and 3 (replica ids without the dense
// table) are never written by the engine but must still read correctly.
constexpr SegmentBuilderOptions kNoRestarts{kDefaultTargetBlockSize, false, false, false};
constexpr SegmentBuilderOptions kReplicaSparse{kDefaultTargetBlockSize, true, true, false};

// The expected view of one segment: every version per key, newest first.
using Model = std::map<std::string, std::vector<SegmentEntry>>;

std::optional<SegmentEntry> visible(const Model& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  for (const auto& e : it->second) {
    if (e.replica == 0) return e;
  }
  return std::nullopt;
}

std::vector<SegmentEntry> model_scan(const Model& m, const std::string& start, const std::optional<std::string>& upper) {
  std::vector<SegmentEntry> out;
  for (auto it = m.lower_bound(start); it != m.end() && (!upper || it->first < *upper); ++it) {
    if (auto v = visible(m, it->first)) out.push_back(*v);
  }
  return out;
}

std::vector<SegmentEntry> drain(SegmentScan scan) {
  std::vector<SegmentEntry> out;
  for (;;) {
    auto r = scan.next();
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r || !*r) return out;
    out.push_back(**r);
  }
}

// Keys over a small alphabet with common prefixes, so that blocks use
// prefix compression, restarts inside runs and keys that are prefixes of
// others.
std::string prefix_sharing_key(std::mt19937_64& rng) {
  static const std::string kAlphabet("ab\x00\xff" "c", 5);
  std::string k;
  const int len = static_cast<int>(rng() % 7);
  for (int i = 0; i < len; ++i) k.push_back(kAlphabet[rng() % kAlphabet.size()]);
  return k;
}

struct Built {
  Model model;
  std::vector<SegmentEntry> entries;
};

Built random_segment(std::mt19937_64& rng, bool replicas) {
  Built b;
  const int keys = 1 + static_cast<int>(rng() % 120);
  uint64_t seq = 1;
  std::map<std::string, int> versions;
  for (int i = 0; i < keys; ++i) {
    versions[prefix_sharing_key(rng)] = 1 + static_cast<int>(rng() % 4 == 0 ? rng() % 40 : rng() % 3);
  }
  for (const auto& [key, n] : versions) {
    std::vector<SegmentEntry> chain;
    for (int v = 0; v < n; ++v) {
      SegmentEntry e;
      e.key = key;
      e.seq = seq += 1 + rng() % 3;
      e.kind = rng() % 4 == 0 ? kEntryDelete : kEntryPut;
      if (e.kind == kEntryPut) e.value = std::string(rng() % 8 == 0 ? rng() % 300 : rng() % 20, static_cast<char>('a' + v % 26));
      if (replicas && rng() % 3 == 0) e.replica = 1 + rng() % 5;
      chain.push_back(std::move(e));
    }
    std::reverse(chain.begin(), chain.end());  // newest first
    b.entries.insert(b.entries.end(), chain.begin(), chain.end());
    b.model[key] = std::move(chain);
  }
  return b;
}

void check_against_model(const SegmentReader& r, const Built& b, std::mt19937_64& rng) {
  std::vector<std::string> probes;
  for (const auto& [k, _] : b.model) probes.push_back(k);
  for (int i = 0; i < 40; ++i) probes.push_back(prefix_sharing_key(rng));
  for (const auto& k : probes) {
    auto got = r.get(k);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(*got, visible(b.model, k)) << "key " << common::to_hex(k);
  }
  // get_many in a shuffled order with repeats.
  std::vector<Bytes> many = probes;
  many.insert(many.end(), probes.begin(), probes.begin() + static_cast<ptrdiff_t>(probes.size() / 3));
  std::shuffle(many.begin(), many.end(), rng);
  auto got_many = r.get_many(std::span<const Bytes>(many));
  ASSERT_TRUE(got_many.has_value()) << got_many.error();
  ASSERT_EQ(got_many->size(), many.size());
  for (size_t i = 0; i < many.size(); ++i) ASSERT_EQ((*got_many)[i], visible(b.model, many[i])) << i;
  // Scans between random bounds, and the whole file.
  for (int i = 0; i < 15; ++i) {
    std::string start = i == 0 ? "" : prefix_sharing_key(rng);
    std::optional<std::string> upper;
    if (i > 0 && rng() % 3 != 0) upper = prefix_sharing_key(rng);
    ASSERT_EQ(drain(r.scan_iter(start, upper)), model_scan(b.model, start, upper))
        << common::to_hex(start) << " .. " << (upper ? common::to_hex(*upper) : "end");
  }
  // Iteration yields every version in file order.
  std::vector<SegmentEntry> all;
  auto it = r.iter();
  for (;;) {
    auto e = it.next();
    ASSERT_TRUE(e.has_value()) << e.error();
    if (!*e) break;
    all.push_back(**e);
  }
  ASSERT_EQ(all, b.entries);
}

TEST(SegmentReader, AnswersLikeAMapModel) {
  zelkor::testing::TempDir dir;
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(20261212));
  const uint64_t iters = zelkor::testing::fuzz_iters(60);
  for (uint64_t iter = 0; iter < iters; ++iter) {
    // Block versions 2, 4, 1 and 3 in turn.
    static constexpr SegmentBuilderOptions kVersions[] = {kPlain, kReplica, kNoRestarts, kReplicaSparse};
    SegmentBuilderOptions options = kVersions[iter % 4];
    Built b = random_segment(rng, options.replica_ids);
    options.target_block_size = 64 + rng() % 1500;
    auto path = dir / ("SEGMENT-" + std::to_string(iter) + ".seg");
    auto pub = testing::build_segment(options, path, b.entries);
    ASSERT_TRUE(pub.has_value()) << pub.error();
    {
      const std::string file = read_file(path);
      const size_t at = layout_of(file).data(0).offset + 4;
      ASSERT_EQ(static_cast<uint8_t>(file[at]), iter % 4 == 0 ? 2 : iter % 4 == 1 ? 4 : iter % 4 == 2 ? 1 : 3);
    }
    // No cache, a roomy cache, and one smaller than two blocks of the file,
    // so that lookups keep evicting and re-reading.
    for (uint64_t capacity : {uint64_t{0}, uint64_t{1} << 24, options.target_block_size + 200}) {
      auto cache = capacity ? BlockCache::create(capacity) : nullptr;
      auto r = SegmentReader::open(path, cache);
      ASSERT_TRUE(r.has_value()) << r.error();
      check_against_model(**r, b, rng);
      if (HasFatalFailure()) {
        ADD_FAILURE() << "iteration " << iter << " capacity " << capacity;
        return;
      }
    }
    std::filesystem::remove(path);
  }
}

TEST(SegmentReader, ThreadsShareOneReader) {
  zelkor::testing::TempDir dir;
  std::mt19937_64 rng(7);
  Built b = random_segment(rng, true);
  SegmentBuilderOptions options = kReplica;
  options.target_block_size = 200;
  auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(options, path, b.entries));
  auto stats = std::make_shared<Stats>();
  auto reader = SegmentReader::open(path, BlockCache::create(600), stats).value();
  std::vector<std::jthread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& [k, _] : b.model) {
          auto got = reader->get(k);
          if (!got || *got != visible(b.model, k)) ++mismatches;
        }
        if (t == 0 && drain(reader->scan_iter("", std::nullopt)) != model_scan(b.model, "", std::nullopt)) ++mismatches;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(load(stats->cache_hits), 0u);
  EXPECT_GT(load(stats->blocks_read), 0u);
  // Racing first lookups may each build a block's restart index; after that
  // the stored index is reused, so builds stay at a handful per block.
  EXPECT_GT(load(stats->restart_index_builds), 0u);
  EXPECT_LE(load(stats->restart_index_builds), uint64_t{reader->data_block_count()} * 4);
}

TEST(SegmentReader, CountsBlockReadsCacheUseAndRestartIndexBuilds) {
  zelkor::testing::TempDir dir;
  SegmentBuilderOptions options = kPlain;
  options.target_block_size = 40;
  auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(options, path, {put("a", std::string(30, '1'), 1), put("b", std::string(30, '2'), 2)}));
  const auto l = layout_of(read_file(path));
  auto stats = std::make_shared<Stats>();
  auto r = SegmentReader::open(path, BlockCache::create(1 << 20), stats).value();
  ASSERT_TRUE(r->get("a").value().has_value());
  ASSERT_TRUE(r->get("a").value().has_value());
  ASSERT_TRUE(r->get("b").value().has_value());
  EXPECT_EQ(load(stats->cache_misses), 2u);
  EXPECT_EQ(load(stats->cache_hits), 1u);
  EXPECT_EQ(load(stats->blocks_read), 2u);
  EXPECT_EQ(load(stats->bytes_read), 2 * kBlockHeaderLen + l.data(0).payload_len + l.data(1).payload_len);
  EXPECT_EQ(load(stats->restart_index_builds), 2u);  // once per block, not per lookup
  EXPECT_EQ(load(stats->entries_decoded), 3u);
  // A reader without statistics counts nothing anywhere.
  auto quiet = SegmentReader::open(path).value();
  ASSERT_TRUE(quiet->get("a").value().has_value());
  EXPECT_EQ(load(stats->blocks_read), 2u);
}

TEST(SegmentReader, KeyBetweenBlocksIsNotFound) {
  zelkor::testing::TempDir dir;
  SegmentBuilderOptions options = kPlain;
  options.target_block_size = 40;  // one entry per block
  auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(options, path, {put("b", std::string(30, '1'), 1), put("d", std::string(30, '2'), 2)}));
  auto r = SegmentReader::open(path).value();
  ASSERT_EQ(r->data_block_count(), 2u);
  EXPECT_EQ(r->locate("c"), std::nullopt);
  EXPECT_EQ(r->locate("a"), std::nullopt);
  EXPECT_EQ(r->locate("e"), std::nullopt);
  EXPECT_EQ(r->locate("d"), std::optional<uint32_t>(1));
  EXPECT_EQ(r->get("c").value(), std::nullopt);
}

TEST(SegmentReader, VisibleVersionBehindReplicaVersionsInTheNextBlockIsFound) {
  // The newest versions of "k" carry replica ids and fill the first block;
  // the newest version without one lies in the next block. get and get_many
  // must find it, as the scan does.
  zelkor::testing::TempDir dir;
  SegmentBuilderOptions options = kReplica;
  options.target_block_size = 100;
  std::vector<SegmentEntry> entries;
  for (uint64_t s = 20; s > 10; --s) entries.push_back(put("k", "replicated", s, s));
  entries.push_back(put("k", "plain", 5));
  entries.push_back(put("k", "older", 4));
  auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(options, path, entries));
  auto r = SegmentReader::open(path).value();
  ASSERT_GT(r->data_block_count(), 2u);
  ASSERT_EQ(r->locate("k"), std::optional<uint32_t>(0));
  EXPECT_EQ(r->get("k").value(), put("k", "plain", 5));
  std::vector<Bytes> keys = {"k", "k"};
  auto many = r->get_many(std::span<const Bytes>(keys)).value();
  EXPECT_EQ(many, (std::vector<std::optional<SegmentEntry>>{put("k", "plain", 5), put("k", "plain", 5)}));
  EXPECT_EQ(drain(r->scan_iter("", std::nullopt)), std::vector<SegmentEntry>{put("k", "plain", 5)});

  // With every version replicated, get answers nothing and iteration still
  // yields them all.
  std::vector<SegmentEntry> only_replicas(entries.begin(), entries.begin() + 10);
  auto path2 = dir / "t.seg";
  ASSERT_TRUE(testing::build_segment(options, path2, only_replicas));
  auto r2 = SegmentReader::open(path2).value();
  EXPECT_EQ(r2->get("k").value(), std::nullopt);
  size_t n = 0;
  auto it = r2->iter();
  while (it.next().value()) ++n;
  EXPECT_EQ(n, 10u);
}

TEST(SegmentReader, ScanStopsBeforeABlockStartingAtTheUpperBound) {
  zelkor::testing::TempDir dir;
  SegmentBuilderOptions options = kPlain;
  options.target_block_size = 40;
  auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(options, path, {put("a", std::string(30, '1'), 1), put("b", std::string(30, '2'), 2)}));
  // Damage the second block's payload: a scan that loaded it would fail.
  std::string f = read_file(path);
  const auto l = layout_of(f);
  f[l.data(1).offset + kBlockHeaderLen + 3] ^= 0x40;
  write_file(path, f);
  auto r = SegmentReader::open(path).value();
  EXPECT_EQ(drain(r->scan_iter("", std::string("b"))), std::vector<SegmentEntry>{put("a", std::string(30, '1'), 1)});
  auto all = r->scan_iter("", std::nullopt);
  EXPECT_TRUE(all.next().value().has_value());
  auto err = all.next();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message, "data block 1 checksum mismatch");
}

TEST(SegmentReader, EvictedBlockIsVerifiedAgainWhenReadBack) {
  zelkor::testing::TempDir dir;
  SegmentBuilderOptions options = kPlain;
  options.target_block_size = 40;
  auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(options, path, {put("a", std::string(30, '1'), 1), put("b", std::string(30, '2'), 2)}));
  const std::string good = read_file(path);
  const auto l = layout_of(good);
  const size_t block_size = kBlockHeaderLen + l.data(0).payload_len;

  // Room for one block: reading "b" evicts "a"'s block.
  auto cache = BlockCache::create(block_size + 10);
  auto cached = SegmentReader::open(path, cache).value();
  auto uncached = SegmentReader::open(path).value();
  ASSERT_TRUE(cached->get("a").value().has_value());
  ASSERT_TRUE(uncached->get("a").value().has_value());

  std::string bad = good;
  bad[l.data(0).offset + kBlockHeaderLen + 8] ^= 0x01;
  write_file(path, bad);  // same inode: the open readers see the new bytes

  EXPECT_TRUE(cached->get("a").value().has_value());  // still served from the cache
  ASSERT_TRUE(cached->get("b").value().has_value());  // evicts block 0
  const std::string expected = "data block 0 checksum mismatch";
  auto again = cached->get("a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), FormatError::corrupt(expected));
  auto direct = uncached->get("a");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), FormatError::corrupt(expected));
}

// A scan counts each entry it decodes once, in whichever block, whether it
// runs to its end, stops at its bound or is moved part way and dropped.
TEST(SegmentReader, ScansCountEachEntryTheyDecodeOnce) {
  zelkor::testing::TempDir dir;
  SegmentBuilderOptions options = kPlain;
  options.target_block_size = 200;
  std::vector<SegmentEntry> entries;
  uint64_t seq = 1000;
  for (int i = 0; i < 120; ++i) {
    for (int v = 0; v < 1 + i % 3; ++v) entries.push_back(put(fmt::format("k{:03}", i), std::string(i % 17, 'v'), seq--));
  }
  const auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(options, path, entries));
  auto stats = std::make_shared<Stats>();
  auto r = SegmentReader::open(path, nullptr, stats).value();
  ASSERT_GT(r->data_block_count(), 5u);
  auto decoded = [&] { return load(stats->entries_decoded); };
  {
    SegmentScan scan = r->scan_iter("", std::nullopt);
    while (scan.next_view().value()) {
    }
    EXPECT_EQ(decoded(), entries.size()) << "whole scan";
  }
  EXPECT_EQ(decoded(), entries.size());
  // Bounded at key k100: its entries before it and the first entry of it.
  const size_t before = static_cast<size_t>(std::ranges::find(entries, std::string("k100"), &SegmentEntry::key) - entries.begin());
  {
    SegmentScan scan = r->scan_iter("", std::optional<BytesView>("k100"));
    while (scan.next_view().value()) {
    }
  }
  EXPECT_EQ(decoded(), entries.size() + before + 1) << "bounded scan";
  // Moved after a few steps, then dropped half way.
  {
    std::optional<SegmentScan> first(r->scan_iter("", std::nullopt));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(first->next_view().value());
    SegmentScan moved = std::move(*first);
    first.reset();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(moved.next_view().value());
    ASSERT_EQ(moved.key(), "k064");
  }
  // Up to the first entry of k064, where the scan stood.
  const size_t upto = static_cast<size_t>(std::ranges::find(entries, std::string("k064"), &SegmentEntry::key) - entries.begin()) + 1;
  EXPECT_EQ(decoded() - entries.size() - before - 1, upto) << "moved scan";
}

// A block whose bytes change on disk after this reader verified them is
// not taken for the verified bytes: whether the next load reads it alone
// (a point lookup) or ahead of a scan, with no cache or a one-block cache,
// it fails as a first load of the damaged block would, and once the
// bytes are back it answers again.
TEST(SegmentReader, BlockChangedAfterItWasVerifiedIsCheckedInFull) {
  zelkor::testing::TempDir dir;
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(31));
  SegmentBuilderOptions options = kPlain;
  options.target_block_size = 300;
  std::vector<SegmentEntry> entries;
  for (int i = 0; i < 400; ++i) entries.push_back(put(fmt::format("k{:04}", i), std::string(20 + i % 30, 'a' + i % 26), 1));
  const auto path = dir / "s.seg";
  ASSERT_TRUE(testing::build_segment(options, path, entries));
  const std::string good = read_file(path);
  const auto l = layout_of(good);
  const size_t data_blocks = l.blocks.size() - 2;
  ASSERT_GT(data_blocks, 20u);
  size_t largest = 0;
  for (size_t b = 0; b < data_blocks; ++b) largest = std::max(largest, kBlockHeaderLen + l.data(b).payload_len);
  for (const bool cached : {false, true}) {
    write_file(path, good);
    auto reader = SegmentReader::open(path, cached ? BlockCache::create(largest) : nullptr).value();
    auto whole_scan = [&] {
      SegmentScan scan = reader->scan_iter("", std::nullopt);
      size_t n = 0;
      for (;;) {
        auto r = scan.next_view();
        if (!r) return Result<size_t>(std::unexpected(r.error()));
        if (!*r) return Result<size_t>(n);
        ++n;
      }
    };
    ASSERT_EQ(whole_scan().value(), entries.size());  // every block verified once
    for (int trial = 0; trial < 12; ++trial) {
      const size_t b = 1 + rng() % (data_blocks - 2);
      std::string bad = good;
      // A byte of the header (its checksum included) or of the payload, or
      // two words' worth of bytes swapped, which no single flip is.
      const auto& at = l.data(b);
      const size_t len = kBlockHeaderLen + at.payload_len;
      if (trial % 3 == 2) {
        const size_t i = at.offset + kBlockHeaderLen + rng() % (at.payload_len - 16);
        std::swap_ranges(bad.begin() + static_cast<long>(i), bad.begin() + static_cast<long>(i + 8),
                         bad.begin() + static_cast<long>(i + 8));
        if (bad == good) bad[i] ^= 0x20;
      } else {
        bad[at.offset + rng() % len] ^= static_cast<char>(1 + rng() % 255);
      }
      write_file(path, bad);  // same inode: the open reader sees the new bytes
      const std::string expected = fmt::format("data block {} checksum mismatch", b);
      const auto scanned = whole_scan();
      ASSERT_FALSE(scanned.has_value()) << "trial " << trial << " block " << b;
      EXPECT_EQ(scanned.error(), FormatError::corrupt(expected));
      // A lookup into the block, after another block took the one-block
      // cache.
      ASSERT_TRUE(reader->get(entries[0].key).has_value());
      std::string key;
      for (const auto& e : entries) {
        if (reader->locate(e.key) == std::optional<uint32_t>(static_cast<uint32_t>(b))) key = e.key;
      }
      ASSERT_FALSE(key.empty());
      auto got = reader->get(key);
      ASSERT_FALSE(got.has_value()) << "trial " << trial << " block " << b << " key " << key;
      EXPECT_EQ(got.error(), FormatError::corrupt(expected));
      write_file(path, good);
      ASSERT_EQ(whole_scan().value(), entries.size()) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace zelkor::storage
