// The merge of a compaction: survivors per key and replica, output cuts,
// replica relocation, against a brute-force model.

#include "storage/compaction_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "storage/fuzz_iters.h"
#include "storage/segment/builder.h"
#include "storage/segment/reader.h"
#include "storage/segment/test_helpers.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::TempDir;

Bytes fmt_key(int i) { return fmt::format("k{:02}", i); }

SegmentEntry put(Bytes key, Bytes value, uint64_t seq, uint64_t replica = 0) {
  return SegmentEntry{std::move(key), std::move(value), seq, replica, kEntryPut};
}
SegmentEntry del(Bytes key, uint64_t seq, uint64_t replica = 0) {
  return SegmentEntry{std::move(key), {}, seq, replica, kEntryDelete};
}

// Writes `entries` (any order) as a segment and opens it.
// A staging directory made at `path`, held open as a run holds its own.
std::unique_ptr<DirectoryHandle> staging_at(const fs::path& path) {
  fs::create_directory(path);
  return file_system().open_directory(path).value();
}

SegmentHandle make_segment(const fs::path& path, std::vector<SegmentEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const SegmentEntry& a, const SegmentEntry& b) {
    return a.key != b.key ? a.key < b.key : a.seq > b.seq;
  });
  SegmentBuilderOptions options;
  options.target_block_size = 256;
  options.replica_ids = options.dense_table =
      std::any_of(entries.begin(), entries.end(), [](const SegmentEntry& e) { return e.replica != 0; });
  auto written = testing::build_segment(options, path, std::move(entries));
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
  auto seg = open_segment(path, nullptr, nullptr);
  EXPECT_TRUE(seg.has_value()) << (seg ? "" : seg.error().display());
  return seg ? *seg : nullptr;
}

std::vector<SegmentEntry> all_entries(const std::vector<StagedSegment>& outputs) {
  std::vector<SegmentEntry> out;
  for (const auto& s : outputs) {
    SegmentIter it = s.reader->iter();
    for (;;) {
      auto e = it.next();
      EXPECT_TRUE(e.has_value());
      if (!e || !*e) break;
      out.push_back(std::move(**e));
    }
  }
  return out;
}

struct MergeCase {
  const char* name;
  std::vector<std::vector<SegmentEntry>> sources;  // oldest first
  std::vector<SegmentEntry> expected;
};

TEST(CompactionMergeTest, KeepsTheNewestVersionPerKeyAndReplica) {
  const std::vector<MergeCase> cases = {
      {"newer tombstone removes an older value",
       {{put("a", "1", 1), put("b", "2", 2)}, {del("a", 3)}},
       {put("b", "2", 2)}},
      {"highest sequence wins across segments",
       {{put("k", "five", 5), put("k", "three", 3)}, {put("k", "four", 4)}},
       {put("k", "five", 5)}},
      {"equal key and sequence: the newer segment's entry",
       {{put("k", "old", 7)}, {put("k", "new", 7)}},
       {put("k", "new", 7)}},
      {"an older tombstone does not hide a newer value",
       {{del("k", 1)}, {put("k", "v", 2)}},
       {put("k", "v", 2)}},
      {"a prefix sorts before its extensions",
       {{put("ab", "2", 2)}, {put("a", "1", 1), put(Bytes("a\0", 2), "0", 3)}},
       {put("a", "1", 1), put(Bytes("a\0", 2), "0", 3), put("ab", "2", 2)}},
      {"each replica keeps its newest; a replica whose newest is a tombstone goes",
       {{put("k", "r1-old", 1, 1), put("k", "r2", 2, 2), put("k", "plain", 3)},
        {put("k", "r1-new", 4, 1), del("k", 5, 2)}},
       {put("k", "r1-new", 4, 1), put("k", "plain", 3)}},
      {"everything deleted leaves nothing",
       {{put("a", "1", 1)}, {del("a", 2)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<SegmentHandle> sources;
    for (size_t i = 0; i < c.sources.size(); ++i) {
      sources.push_back(make_segment(dir / ("src-" + std::to_string(i)), c.sources[i]));
    }
    auto merged = merge_segments(sources, *staging_at(dir / "staging"), MergeSettings{512, 0}, nullptr, nullptr);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    EXPECT_EQ(all_entries(merged->outputs), c.expected);
    EXPECT_EQ(merged->entries_written, c.expected.size());
    EXPECT_EQ(merged->outputs.size(), c.expected.empty() ? 0u : 1u);
    size_t total = 0;
    for (const auto& s : c.sources) total += s.size();
    EXPECT_EQ(merged->entries_read, total);
  }
}

TEST(CompactionMergeTest, OutputsAreCutAtTheTargetEstimate) {
  TempDir dir;
  // key 3 + value 40 + 17 = 60 estimated bytes each; the target of 100 fits
  // one. The 200-byte value exceeds the target alone and still gets written.
  std::vector<SegmentEntry> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(put(fmt_key(i), Bytes(40, 'v'), 10 + i));
  entries.push_back(put("k99", Bytes(200, 'w'), 50));
  auto src = make_segment(dir / "src", entries);
  auto merged = merge_segments({src}, *staging_at(dir / "staging"), MergeSettings{512, 100}, nullptr, nullptr);
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  ASSERT_EQ(merged->outputs.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(merged->outputs[i].summary.entry_count, 1u);
    EXPECT_EQ(merged->outputs[i].staging_id, i + 1);
    EXPECT_TRUE(fs::exists(dir / "staging" / fmt::format("SEGMENT-{:06}.seg", i + 1)));
  }
  EXPECT_EQ(merged->outputs[4].summary.min_key, "k99");

  // Target 0: one output for everything.
  auto single = merge_segments({src}, *staging_at(dir / "staging0"), MergeSettings{512, 0}, nullptr, nullptr);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->outputs.size(), 1u);
}

TEST(CompactionMergeTest, RelocationNamesTheNewestSurvivorOfEachReplica) {
  TempDir dir;
  auto older = make_segment(dir / "a", {put("a", "x", 1, 7), put("b", "y", 2, 8), put("c", "plain", 3)});
  auto newer = make_segment(dir / "b", {put("d", "z", 4, 7), del("b", 5, 8), put("e", "w", 6, 9)});
  // Target 1: one entry per output, so the locations name distinct outputs.
  auto merged = merge_segments({older, newer}, *staging_at(dir / "staging"), MergeSettings{512, 1}, nullptr, nullptr);
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  EXPECT_EQ(merged->distinct_replicas, 3u);
  // Survivors in key order: a(7) c d(7) e(9); b's replica 8 ends in a tombstone.
  ASSERT_EQ(merged->outputs.size(), 4u);
  ASSERT_EQ(merged->relocation.size(), 3u);
  EXPECT_EQ(merged->relocation.at(7), (StagedLocation{3, 0, 0}));  // d, seq 4 beats a, seq 1
  EXPECT_EQ(merged->relocation.at(8), std::nullopt);
  EXPECT_EQ(merged->relocation.at(9), (StagedLocation{4, 0, 0}));
  // Once a replica id was written, later outputs keep replica-capable blocks:
  // the plain entry "c" still reads back with replica 0.
  auto entries = all_entries(merged->outputs);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1], put("c", "plain", 3));
}

TEST(CompactionMergeTest, SurvivalTestCountsProbes) {
  TempDir dir;
  // Three versions of one plain key: the first is decided with no
  // comparison, each later one after one comparison.
  auto src = make_segment(dir / "s", {put("k", "1", 1), put("k", "2", 2), put("k", "3", 3)});
  auto merged = merge_segments({src}, *staging_at(dir / "staging"), MergeSettings{512, 0}, nullptr, nullptr);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->replica_probes, 2u);

  // Above 64 versions the set is used: one probe per entry.
  std::vector<SegmentEntry> many;
  for (uint64_t s = 1; s <= 70; ++s) many.push_back(put("k", "v", s, s % 5));
  auto big = make_segment(dir / "big", many);
  auto merged2 = merge_segments({big}, *staging_at(dir / "staging2"), MergeSettings{512, 0}, nullptr, nullptr);
  ASSERT_TRUE(merged2.has_value());
  EXPECT_EQ(merged2->replica_probes, 70u);
  EXPECT_EQ(merged2->entries_written, 5u);  // one per replica id 0..4
}

// Random sources against a brute-force survivor computation.
TEST(CompactionMergeTest, MatchesAModelOverRandomSegments) {
  const uint64_t iters = zelkor::testing::fuzz_iters(25);
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(20261212));
  for (uint64_t iter = 0; iter < iters; ++iter) {
    TempDir dir;
    const int n_sources = 1 + static_cast<int>(rng() % 5);
    std::vector<std::vector<SegmentEntry>> sources(n_sources);
    uint64_t seq = 1;
    std::map<std::pair<Bytes, uint64_t>, uint64_t> replica_of;
    for (auto& src : sources) {
      const int n = static_cast<int>(rng() % 60);
      std::set<std::pair<Bytes, uint64_t>> used;  // a segment holds a key/seq once
      for (int i = 0; i < n; ++i) {
        Bytes key(1 + rng() % 3, 'a');
        for (auto& ch : key) ch = static_cast<char>('a' + rng() % 3);
        // Sequence numbers sometimes repeat across segments.
        const uint64_t s = rng() % 4 == 0 && seq > 1 ? 1 + rng() % seq : seq++;
        if (!used.insert({key, s}).second) continue;
        // A key and sequence number always belong to one replica: one batch
        // writes a key once, though a replayed batch may reach two segments.
        uint64_t replica = rng() % 3 == 0 ? 1 + rng() % 3 : 0;
        replica = replica_of.try_emplace({key, s}, replica).first->second;
        src.push_back(rng() % 4 == 0 ? del(key, s, replica) : put(key, "v" + std::to_string(rng() % 100), s, replica));
      }
    }

    std::erase_if(sources, [](const auto& s) { return s.empty(); });  // a segment is never empty

    // Model: per (key, replica) the entry with the highest (seq, source).
    std::map<std::pair<Bytes, uint64_t>, std::tuple<uint64_t, size_t, SegmentEntry>> newest;
    for (size_t si = 0; si < sources.size(); ++si) {
      for (const auto& e : sources[si]) {
        auto& slot = newest[{e.key, e.replica}];
        if (std::get<2>(slot).key.empty() || std::tie(e.seq, si) > std::tie(std::get<0>(slot), std::get<1>(slot))) {
          slot = {e.seq, si, e};
        }
      }
    }
    std::vector<SegmentEntry> expected;
    for (const auto& [k, v] : newest) {
      if (std::get<2>(v).kind == kEntryPut) expected.push_back(std::get<2>(v));
    }
    std::sort(expected.begin(), expected.end(), [](const SegmentEntry& a, const SegmentEntry& b) {
      return a.key != b.key ? a.key < b.key : a.seq > b.seq;
    });

    std::vector<SegmentHandle> handles;
    for (size_t i = 0; i < sources.size(); ++i) {
      handles.push_back(make_segment(dir / ("s" + std::to_string(i)), sources[i]));
    }
    auto merged = merge_segments(handles, *staging_at(dir / "staging"), MergeSettings{128, rng() % 2 ? 0u : 200u}, nullptr, nullptr);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    auto got = all_entries(merged->outputs);
    // Equal (key, seq) across replicas may come out in either source order;
    // compare as sets of (key, seq, replica, value).
    auto key_of = [](const SegmentEntry& e) { return std::tie(e.key, e.seq, e.replica, e.value, e.kind); };
    auto less = [&](const SegmentEntry& a, const SegmentEntry& b) { return key_of(a) < key_of(b); };
    std::sort(got.begin(), got.end(), less);
    std::sort(expected.begin(), expected.end(), less);
    ASSERT_EQ(got, expected) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace zelkor::storage
