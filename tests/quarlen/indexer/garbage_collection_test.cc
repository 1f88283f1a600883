// Garbage collection of index files: what is living, what is deleted, what
// survives a failed deletion, and when .managed.json is rewritten.

#include "quarlen/indexer/garbage_collection.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarlen/directory/directory_test_util.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/index/index.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen::indexer {
namespace {

using dtest::CountingDirectory;

// No test here adds a document; index files are written by name with dummy content, so the schema
// only has to be valid enough to create an index.
Schema one_field_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{IndexRecordOption::Basic, true, "raw"};
  EXPECT_TRUE(b.add_field({"koid", FieldType::str(text)}));
  return b.build();
}

// The index works on a clone of `ram` wrapped in the counting directory. The clone shares its
// files with `ram`, so a test can look at or change storage through `ram` without the managed
// layer noticing, and can inject failures through `counts`.
struct CountedIndex {
  RamDirectory ram;
  std::shared_ptr<CountingDirectory::Counts> counts = std::make_shared<CountingDirectory::Counts>();
  std::optional<Index> index;

  // Creation already writes files through the counting directory, so tests compare the counters
  // with a value read beforehand and not with zero.
  CountedIndex() {
    auto made = IndexBuilder().schema(one_field_schema()).create(std::make_unique<CountingDirectory>(ram.box_clone(), counts));
    EXPECT_TRUE(made) << made.error().debug();
    index.emplace(std::move(*made));
  }
  // The segment counts as living only while the returned meta exists, so a caller must keep it in
  // a variable. No file is written: the inventory knows the segment, the storage does not.
  SegmentMeta track(uint8_t id, uint32_t max_doc, std::optional<DeleteMeta> deletes = std::nullopt) {
    return index->inventory().track(InnerSegmentMeta{SegmentId::from_bytes({id}), max_doc, deletes});
  }
  void write(const std::string& name) { dtest::write_file(index->directory(), name, "x"); }
  // Asks `ram` and not the index's directory, so the answer is what storage holds, whatever the
  // managed set says.
  bool on_disk(const std::string& name) { return *ram.exists(name); }
  bool managed(const std::string& name) {
    std::shared_lock lock(index->directory().meta_informations()->mu);
    return index->directory().meta_informations()->info.managed_paths.contains(name);
  }
  // A file that was never written atomically reads as 0, since operator[] inserts a zero entry.
  int managed_saves() {
    std::lock_guard lock(counts->mu);
    return counts->atomic_writes[".managed.json"];
  }
};

// Sorted, so the comparison does not depend on the order of deletion; expected lists must be
// sorted as well.
std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ListFiles, SevenFilesPerLiveMetaAndMetaJson) {
  CountedIndex f;
  SegmentMeta plain = f.track(1, 10);
  SegmentMeta deleted = f.track(2, 10, DeleteMeta{3, 42});
  std::set<std::string> files = list_files(f.index->inventory());
  const std::string a = plain.id().uuid_string(), b = deleted.id().uuid_string();
  // Two metas with six fixed extensions and one delete file each, plus meta.json, make 15 names.
  std::set<std::string> expected{"meta.json"};
  for (const std::string& stem : {a, b}) {
    for (const char* ext : {".idx", ".pos", ".fast", ".fieldnorm", ".term", ".store"}) expected.insert(stem + ext);
  }
  // A segment without deletes still lists a delete file, under stamp 0. With DeleteMeta{3, 42} the
  // name takes the 42; the 3 does not appear in it.
  expected.insert(a + ".0.del");
  expected.insert(b + ".42.del");
  EXPECT_EQ(files, expected);
}

// One directory holds a file of every kind; one collection must treat each
// as its row says, and a second one retries what failed.
TEST(GarbageCollect, TableOfFiles) {
  CountedIndex f;
  SegmentMeta live = f.track(1, 10, DeleteMeta{2, 9});
  // Optional so that the meta can be destroyed mid-test. Its id has to be read before the reset,
  // which turns the segment's files into garbage.
  std::optional<SegmentMeta> dropped = f.track(2, 4);
  const std::string l = live.id().uuid_string(), d = dropped->id().uuid_string();
  dropped.reset();

  enum Outcome { kKept, kDeleted, kFailed };
  struct Row {
    std::string name;
    Outcome outcome;
    bool gone_before = false;  // deleted underneath the managed directory first
  };
  const std::vector<Row> rows = {
      {l + ".idx", kKept},
      {l + ".store", kKept},
      {l + ".9.del", kKept},            // the delete file the live meta names
      {l + ".4.del", kDeleted},         // superseded delete file of a live segment
      {d + ".idx", kDeleted},           // no live meta
      {d + ".term", kDeleted, true},    // already gone counts as deleted
      {d + ".store", kFailed},          // deletion fails: stays managed
      {"stray.bin", kDeleted},          // managed, named by no segment
      {".hidden", kKept},               // dot files are never managed
  };
  for (const Row& row : rows) {
    // Writing through the index's directory is what registers a name as managed. Deleting through
    // `ram` afterwards leaves a managed name with no file behind it.
    f.write(row.name);
    if (row.gone_before) {
      ASSERT_TRUE(f.ram.delete_file(row.name));
    }
    if (row.outcome == kFailed) f.counts->fail_delete.insert(row.name);
  }
  ASSERT_FALSE(f.managed(".hidden"));
  // Read after all the writes, so that any save they cause is not charged to the collection.
  const int saves_before = f.managed_saves();

  auto result = garbage_collect_files(*f.index);
  ASSERT_TRUE(result) << result.error().debug();
  std::vector<std::string> deleted, failed;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.outcome == kDeleted) deleted.push_back(row.name);
    if (row.outcome == kFailed) failed.push_back(row.name);
    // A failed row behaves like a kept one here: the file is still stored and still managed, and
    // only the result tells the two apart.
    EXPECT_EQ(f.on_disk(row.name), row.outcome != kDeleted);
    EXPECT_EQ(f.managed(row.name), row.outcome != kDeleted && row.name[0] != '.');
  }
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(names(result->deleted_files), deleted);
  EXPECT_EQ(names(result->failed_to_delete_files), failed);
  EXPECT_TRUE(f.on_disk("meta.json"));
  EXPECT_TRUE(f.managed("meta.json"));
  // Four names leave the set, yet the file is saved once for the whole collection, not once per
  // deletion.
  EXPECT_EQ(f.managed_saves(), saves_before + 1);

  // .managed.json on disk holds the set as it now is.
  auto reopened = ManagedDirectory::wrap(f.ram.box_clone());
  // Wrapping a fresh clone loads the set from storage, so this compares the saved list with the
  // one in the index's memory.
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened).meta_informations()->info.managed_paths, f.index->directory().meta_informations()->info.managed_paths);

  // The failed file is tried again and now goes.
  f.counts->fail_delete.clear();
  result = garbage_collect_files(*f.index);
  ASSERT_TRUE(result);
  EXPECT_EQ(names(result->deleted_files), std::vector<std::string>{d + ".store"});
  EXPECT_TRUE(result->failed_to_delete_files.empty());
  EXPECT_FALSE(f.on_disk(d + ".store"));
  // This pass removed one name, so it adds exactly one more save.
  EXPECT_EQ(f.managed_saves(), saves_before + 2);
}

TEST(GarbageCollect, NothingGarbageLeavesManagedJsonAlone) {
  CountedIndex f;
  // Must stay in scope until the end: without it the postings file would be garbage.
  SegmentMeta live = f.track(1, 3);
  f.write(live.relative_path(SegmentComponent::Postings));
  const int saves = f.managed_saves();
  const int syncs = f.counts->syncs;
  auto result = garbage_collect_files(*f.index);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->deleted_files.empty());
  EXPECT_TRUE(result->failed_to_delete_files.empty());
  EXPECT_EQ(f.managed_saves(), saves);
  EXPECT_EQ(f.counts->syncs, syncs);
  EXPECT_TRUE(f.on_disk(live.relative_path(SegmentComponent::Postings)));
}

// A failed deletion leaves the name in the set, so the set is unchanged and there is nothing to
// save.
TEST(GarbageCollect, OnlyFailuresLeaveManagedJsonAlone) {
  CountedIndex f;
  f.write("stray.bin");
  f.counts->fail_delete.insert("stray.bin");
  const int saves = f.managed_saves();
  auto result = garbage_collect_files(*f.index);
  ASSERT_TRUE(result);
  EXPECT_EQ(names(result->failed_to_delete_files), std::vector<std::string>{"stray.bin"});
  EXPECT_EQ(f.managed_saves(), saves);
  EXPECT_TRUE(f.managed("stray.bin"));
}

TEST(GarbageCollect, FailedSaveIsAnIoErrorAfterDeleting) {
  CountedIndex f;
  f.write("stray.bin");
  // Set only after stray.bin is written, so the failure can first be met during the collection.
  f.counts->fail_atomic_write = true;
  auto result = garbage_collect_files(*f.index);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), QuarlenErrorKind::IoError);
  // The deletion is not rolled back when the save fails: both the file and its name in memory are
  // already gone when the error is returned.
  EXPECT_FALSE(f.on_disk("stray.bin"));
  EXPECT_FALSE(f.managed("stray.bin"));
}

// The audit's reproducer: a .managed.json naming files beside the index
// folder. Opening refuses it; and were such a name in the set, collection
// could not delete through it.
TEST(GarbageCollect, FilesOutsideTheFolderSurvive) {
  testing::TempDir tmp;
  // The index lives one level below `tmp`, so victim can be named both as ../victim and by its
  // absolute path.
  const std::filesystem::path folder = tmp / "text";
  std::filesystem::create_directory(folder);
  std::ofstream(tmp / "victim") << "v";
  auto open_folder = [&] { return std::make_unique<MmapDirectory>(*MmapDirectory::open(folder)); };
  auto index = IndexBuilder().schema(one_field_schema()).create(open_folder());
  ASSERT_TRUE(index) << index.error().debug();

  const std::string absolute = (tmp / "victim").string();
  // Replaces the list on disk only; `index` is still open and keeps its own set in memory, which
  // the second half of the test uses.
  std::ofstream(folder / ".managed.json") << R"(["meta.json", "../victim", ")" << absolute << "\"]\n";
  auto reopened = Index::open(open_folder());
  ASSERT_FALSE(reopened);
  const auto* corrupt = reopened.error().get_if<DataCorruption>();
  ASSERT_NE(corrupt, nullptr) << reopened.error().debug();
  EXPECT_EQ(corrupt->filepath, std::filesystem::path(".managed.json"));

  {
    // Inserting straight into the set skips the check made on opening. The braces release the
    // exclusive lock before the collection, which works on the same set.
    auto& info = *index->directory().meta_informations();
    std::unique_lock lock(info.mu);
    info.info.managed_paths.insert("../victim");
    info.info.managed_paths.insert(absolute);
  }
  auto result = garbage_collect_files(*index);
  ASSERT_TRUE(result) << result.error().debug();
  // Both names are reported as failures while the call itself succeeds. The expected order is the
  // sorted one: '.' comes before the '/' that starts the absolute path.
  EXPECT_EQ(names(result->failed_to_delete_files), (std::vector<std::string>{"../victim", absolute}));
  EXPECT_EQ(dtest::read_disk(tmp / "victim"), "v");
}

// The meta lock is held by a reader: collection waits for it and so never
// chooses while a reader is loading.
TEST(GarbageCollect, TakesTheMetaLock) {
  RamDirectory ram([](std::chrono::milliseconds) {});  // no real waiting
  auto index = IndexBuilder().schema(one_field_schema()).create(ram.box_clone());
  ASSERT_TRUE(index);
  dtest::write_file(index->directory(), "stray.bin", "x");
  {
    // Taken through `ram` but seen by the index, because clones share their locks too. It is held
    // until the end of this block.
    auto held = ram.acquire_lock(META_LOCK);
    ASSERT_TRUE(held);
    auto result = garbage_collect_files(*index);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), QuarlenErrorKind::LockFailure);
    // The refusal comes before any deletion, so the garbage is still there for the next call.
    EXPECT_TRUE(*ram.exists("stray.bin"));
  }
  auto result = garbage_collect_files(*index);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*ram.exists("stray.bin"));
  // The collection gives its own lock back, leaving no lock file behind.
  EXPECT_FALSE(*ram.exists(".quarlen-meta.lock"));
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
