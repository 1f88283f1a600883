/*
 * Checks the order in which a merging iterator yields entries from several sources, and how it
 * seeks, skips versions and passes on errors. Most tests feed it short in-memory lists, each
 * already sorted by key ascending and sequence number descending, and compare the merged result as
 * "key@seq" strings. The last test reads a real segment of many blocks through its two kinds of
 * source. The iterator takes ownership of its sources and has to be positioned by seek before an
 * entry is read.
 */
#include "storage/segment/merge_iterator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/db_segments.h"
#include "storage/segment/test_helpers.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

using testing::del;

// A put whose value names its key and seq.
SegmentEntry tagged_put(std::string key, uint64_t seq, uint64_t replica = 0) {
  // The key is copied, not moved, because the value is built from it as well: key "a" with seq 9
  // gets the value "a@9".
  return SegmentEntry{key, key + "@" + std::to_string(seq), seq, replica, kEntryPut};
}

std::unique_ptr<MergeSource> list(std::vector<SegmentEntry> entries) {
  return std::make_unique<VersionListSource>(std::move(entries));
}

// "key@seq" per entry, from `start` to the end.
std::vector<std::string> versions_from(MergingIterator& it, BytesView start) {
  // Seeks first, so one iterator can be walked many times. A delete is marked with a trailing "x",
  // as in "b@7x".
  std::vector<std::string> out;
  EXPECT_TRUE(it.seek(start));
  while (it.valid()) {
    const MergeEntry e = it.current();
    out.push_back(std::string(e.key) + "@" + std::to_string(e.seq) + (e.kind == kEntryDelete ? "x" : ""));
    EXPECT_TRUE(it.next());
  }
  return out;
}

// Newest key first per key, then the newer source on equal sequence
// numbers (compaction's rule), whatever order the sources come in.
TEST(MergingIterator, OrdersByKeyThenSeqThenNewerSource) {
  std::vector<std::unique_ptr<MergeSource>> sources;
  sources.push_back(list({tagged_put("a", 9), tagged_put("a", 2), SegmentEntry{"c", "old c@5", 5, 0, kEntryPut}}));
  sources.push_back(list({tagged_put("a", 4), del("b", 7), tagged_put("c", 5), tagged_put("d", 1)}));
  // An empty source must drop out of the merge without ending it.
  sources.push_back(list({}));
  sources.push_back(list({tagged_put("b", 3), tagged_put("e", 8)}));
  MergingIterator it(std::move(sources));
  EXPECT_EQ(versions_from(it, ""),
            (std::vector<std::string>{"a@9", "a@4", "a@2", "b@7x", "b@3", "c@5", "c@5", "d@1", "e@8"}));
  // Seeking lands between and on keys, again and again.
  EXPECT_EQ(versions_from(it, "bb"), (std::vector<std::string>{"c@5", "c@5", "d@1", "e@8"}));
  EXPECT_EQ(versions_from(it, "e"), (std::vector<std::string>{"e@8"}));
  // Seeking past the last key is no error: the seek succeeds and the iterator is simply not valid.
  EXPECT_EQ(versions_from(it, "f"), std::vector<std::string>{});
  // Equal key and seq: the later source comes first.
  ASSERT_TRUE(it.seek("c"));
  // The strings above show "c@5" twice and cannot tell the two apart, so the value decides: the
  // first list holds "old c@5", the second "c@5". take() does not advance, hence the next() after
  // it.
  EXPECT_EQ(it.take().value, "c@5");
  ASSERT_TRUE(it.next());
  EXPECT_EQ(it.take().key, "c");
  ASSERT_TRUE(it.next());
  EXPECT_EQ(it.current().key, "d");
}

TEST(MergingIterator, NextKeyPassesOverTheOlderVersionsOfATakenKey) {
  std::vector<std::unique_ptr<MergeSource>> sources;
  sources.push_back(list({tagged_put("a", 1), tagged_put("b", 2), tagged_put("c", 3)}));
  sources.push_back(list({tagged_put("a", 5), del("b", 6)}));
  MergingIterator it(std::move(sources));
  ASSERT_TRUE(it.seek(""));
  std::vector<std::string> newest;
  while (it.valid()) {
    SegmentEntry e = it.take();
    // Taking "a@5" and then calling next_key("a") passes over "a@1" and lands on "b@6". The key
    // comes from the taken entry, which owns it. Deletes are returned like puts, so "b@6" hides
    // "b@2".
    ASSERT_TRUE(it.next_key(e.key));
    newest.push_back(e.key + "@" + std::to_string(e.seq));
  }
  EXPECT_EQ(newest, (std::vector<std::string>{"a@5", "b@6", "c@3"}));
}

// A source failing midway stops the merge with its error.
class FailingSource final : public MergeSource {
 public:
  // Seeking works and shows one entry, "m"; the error comes when the merge tries to step past it.
  Result<bool> seek(BytesView) override { return true; }
  Result<bool> next() override { return common::fail(FormatError::corrupt("data block 3 checksum mismatch")); }
  MergeEntry current() const override { return {"m", "", 1, 0, kEntryPut}; }
  SegmentEntry take() override { return {"m", "", 1, 0, kEntryPut}; }
};

TEST(MergingIterator, ASourceErrorEndsTheMerge) {
  std::vector<std::unique_ptr<MergeSource>> sources;
  sources.push_back(list({tagged_put("a", 1), tagged_put("z", 2)}));
  sources.push_back(std::make_unique<FailingSource>());
  MergingIterator it(std::move(sources));
  ASSERT_TRUE(it.seek(""));
  ASSERT_TRUE(it.next());  // past "a"
  // "m" sorts before "z", so the failing source is now in front and the next step has to advance
  // it.
  EXPECT_EQ(it.current().key, "m");
  // The other source still holds "z", but the error must come out unchanged instead of that entry.
  auto r = it.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FormatError::corrupt("data block 3 checksum mismatch"));
}

// Segment sources seek into the middle of a block, between blocks and past
// the end; the visible source passes over replica versions and stops at
// its bound.
TEST(MergingIterator, SegmentSourcesSeekAcrossBlocks) {
  zelkor::testing::TempDir dir;
  std::vector<SegmentEntry> entries;
  for (int i = 0; i < 60; ++i) {
    const std::string key = fmt::format("k{:03}", i * 2);
    // Every seventh key also gets a replica version with a higher sequence number, so it has to
    // come first: k014 has seq 107 with replica 5, then seq 17. Even numbers alone are used, which
    // leaves odd keys such as k007 as gaps to seek into.
    if (i % 7 == 0) entries.push_back(tagged_put(key, 100 + i, 5));
    entries.push_back(tagged_put(key, 10 + i));
  }
  const auto path = dir / "SEGMENT-000001.seg";
  SegmentBuilderOptions options{.target_block_size = 120, .restarts = true, .replica_ids = true, .dense_table = true};
  ASSERT_TRUE(testing::build_segment(options, path, entries));
  auto seg = open_segment(path, nullptr, nullptr).value();
  // With fewer blocks the seeks below might not cross block borders, and the test would show
  // little.
  ASSERT_GT(summarize_segment(*seg).data_blocks, 5u);

  for (const std::string start : {"", "k000", "k007", "k014", "k057", "k118", "k119", "zz"}) {
    SCOPED_TRACE(start);
    std::vector<std::string> want_all, want_visible;
    for (const auto& e : entries) {
      if (e.key < start) continue;
      want_all.push_back(e.key + "@" + std::to_string(e.seq));
      // The bound is exclusive: k100 exists but is left out, so the last visible entry is k098@59,
      // while its replica version k098@149 is passed over. Starts from k118 on expect an empty
      // list.
      if (e.replica == 0 && e.key < "k100") want_visible.push_back(e.key + "@" + std::to_string(e.seq));
    }
    std::vector<std::unique_ptr<MergeSource>> all;
    all.push_back(segment_version_source(seg));
    MergingIterator every(std::move(all));
    EXPECT_EQ(versions_from(every, start), want_all);
    std::vector<std::unique_ptr<MergeSource>> visible;
    visible.push_back(segment_visible_source(seg, Bytes("k100")));
    MergingIterator newest(std::move(visible));
    EXPECT_EQ(versions_from(newest, start), want_visible);
  }
}

}  // namespace
}  // namespace zelkor::storage
