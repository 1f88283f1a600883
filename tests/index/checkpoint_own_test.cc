/*
 * Checks, on a real temporary folder, that remove_own takes away a checkpoint's folder but stops
 * at what a user put there. HookedDirectory passes its calls on to a real handle and runs a hook
 * just before each removal, so a test can change the tree halfway through one. Both tests build a
 * folder with put, take its identity with find_own and hand that to remove_own as an Expected. The
 * first changes the folder while the removal runs, the second before it starts.
 */
#include "index/checkpoint_own.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "index/checkpoint_files.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

namespace fs = std::filesystem;

// A folder held open that lists its entries in name order and runs `hook`
// before each removal in it or in a folder opened from it: what a user
// does while a removal runs, at a moment the test chooses.
class HookedDirectory final : public storage::DirectoryHandle {
 public:
  using Hook = std::function<void(const fs::path& removed)>;
  HookedDirectory(std::unique_ptr<storage::DirectoryHandle> inner, std::shared_ptr<Hook> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  const fs::path& path() const override { return inner_->path(); }
  storage::IoResult<storage::FileInfo> status() const override { return inner_->status(); }
  storage::IoResult<storage::FileInfo> status(std::string_view name) const override { return inner_->status(name); }
  storage::IoResult<std::unique_ptr<storage::File>> open(std::string_view name,
                                                         storage::OpenMode mode) const override {
    return inner_->open(name, mode);
  }
  storage::IoResult<std::unique_ptr<storage::DirectoryHandle>> open_directory(std::string_view name) const override {
    auto opened = inner_->open_directory(name);
    if (!opened) return common::fail(opened.error());
    // The child shares the parent's hook object rather than a copy of it, so state kept in the
    // hook, such as the test's done flag, covers removals at each depth.
    return std::unique_ptr<storage::DirectoryHandle>(new HookedDirectory(std::move(*opened), hook_));
  }
  storage::IoResult<void> create_directory(std::string_view name) const override {
    return inner_->create_directory(name);
  }
  storage::IoResult<void> rename(std::string_view from, std::string_view to) const override {
    return inner_->rename(from, to);
  }
  storage::IoResult<void> remove(std::string_view name) const override {
    // The hook runs before the real removal, so the removal meets whatever the hook changed. The
    // check is needed because calling an empty std::function throws.
    if (*hook_) (*hook_)(path() / name);
    return inner_->remove(name);
  }
  storage::IoResult<std::vector<storage::DirEntry>> list() const override {
    auto listed = inner_->list();
    // Sorting makes the hook's moment repeatable, since a file system promises no order. Upper
    // case sorts before lower case, so the test's folder lists as COMPLETE, text, vectors,
    // water.txt.
    if (listed) std::ranges::sort(*listed, {}, &storage::DirEntry::name);
    return listed;
  }
  storage::IoResult<void> sync() const override { return inner_->sync(); }

 private:
  std::unique_ptr<storage::DirectoryHandle> inner_;
  std::shared_ptr<Hook> hook_;
};

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // write_file returns something true on failure. A failed ASSERT here leaves put alone, not the
  // test that called it.
  ASSERT_FALSE(write_file(path, content));
}

// A user's step taken while a checkpoint's folder is being emptied stops
// the removal where it would take what the user put there; the rest of
// what the checkpoint wrote may go.
TEST(CheckpointOwn, WhatAppearsWhileAFolderIsRemovedStays) {
  struct Case {
    const char* name;
    // Run once, at the removal of "COMPLETE", listed first: `root` holds the
    // folder "db.ckpt.old" being removed.
    std::function<void(const fs::path& root)> meanwhile;
    const char* refusal;
    fs::path kept;  // relative to root: what the user made, still there
  };
  const Case cases[] = {
      {"a note put into a folder not yet emptied",
       [](const fs::path& root) { put(root / "db.ckpt.old" / "vectors" / "my-notes.txt", "mine"); },
       "checkpoint path holds what no checkpoint writes", "db.ckpt.old/vectors/my-notes.txt"},
      {"a note put beside the entries being removed",
       [](const fs::path& root) { put(root / "db.ckpt.old" / "my-notes.txt", "mine"); },
       "remove old checkpoint: ", "db.ckpt.old/my-notes.txt"},
      {"a folder of the user's at a file's name",
       [](const fs::path& root) {
         // The file has to go first, as no folder can be made at a name a file holds.
         fs::remove(root / "db.ckpt.old" / "water.txt");
         put(root / "db.ckpt.old" / "water.txt" / "my-notes.txt", "mine");
       },
       "checkpoint path holds what no checkpoint writes", "db.ckpt.old/water.txt/my-notes.txt"},
      {"the folder moved away and another put at its name",
       [](const fs::path& root) {
         // The folder put in place is empty, so nothing in it can cause the refusal; it has to
         // come from its being another folder.
         fs::rename(root / "db.ckpt.old", root / "moved");
         fs::create_directory(root / "db.ckpt.old");
       },
       "checkpoint path changed while the checkpoint was written", "db.ckpt.old"},
      {"a checkpoint folder moved away and another put at its name",
       [](const fs::path& root) {
         // Here the new folder holds a note, so the refusal expected is the one about foreign
         // contents, not the one about a changed path.
         fs::rename(root / "db.ckpt.old" / "vectors", root / "moved");
         fs::create_directory(root / "db.ckpt.old" / "vectors");
         put(root / "db.ckpt.old" / "vectors" / "my-notes.txt", "mine");
       },
       "checkpoint path holds what no checkpoint writes", "db.ckpt.old/vectors/my-notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelkor::testing::TempDir tmp;
    const fs::path root = tmp.path();
    for (const char* rel : {"COMPLETE", "water.txt", "vectors/meta.json", "vectors/index.hnsw", "text/meta.json"})
      put(root / "db.ckpt.old" / rel, "x");
    auto hook = std::make_shared<HookedDirectory::Hook>();
    *hook = [&, done = false](const fs::path& removed) mutable {
      if (done || removed.filename() != "COMPLETE") return;
      // Set before the step runs, so the user's change happens once per case.
      done = true;
      c.meanwhile(root);
    };
    HookedDirectory folder(storage::posix_file_system().open_directory(root).value(), hook);
    const auto found = find_own(folder, "db.ckpt.old", root / "db.ckpt.old").value();
    ASSERT_TRUE(found.has_value());
    auto removed = remove_own(folder, "db.ckpt.old", root / "db.ckpt.old", "remove old checkpoint",
                              Expected::recorded(found->info));
    // Checked before the result, so that a removal that wrongly succeeds also shows whether the
    // user's entry was lost.
    EXPECT_TRUE(fs::exists(root / c.kept));
    if (removed) {
      ADD_FAILURE() << "removed";
      continue;
    }
    EXPECT_NE(removed.error().message().find(c.refusal), std::string::npos) << removed.error();
    // In the case that moves the whole folder, what is kept is a folder, with no content to
    // compare.
    if (fs::is_regular_file(root / c.kept)) {
      EXPECT_EQ(read_file(root / c.kept).value_or(""), "mine");
    }
  }
}

// Nothing there is nothing to do; a folder recorded absent, or another
// than the one recorded, is not taken even when it holds only a
// checkpoint's entries.
TEST(CheckpointOwn, OnlyTheFolderRecordedIsRemoved) {
  zelkor::testing::TempDir tmp;
  const fs::path root = tmp.path();
  auto folder = storage::posix_file_system().open_directory(root).value();
  // recorded({}) stands for a folder recorded as absent, so finding nothing agrees with it and the
  // call succeeds.
  EXPECT_TRUE(remove_own(*folder, "db.ckpt", root / "db.ckpt", "remove old checkpoint", Expected::recorded({}))
                  .has_value());
  put(root / "db.ckpt" / "water.txt", "5");
  const auto first = find_own(*folder, "db.ckpt", root / "db.ckpt").value()->info;
  // Moved rather than deleted: while the first folder exists, its inode number cannot be given to
  // the second, so the two stay distinct although name and contents are the same.
  fs::rename(root / "db.ckpt", root / "elsewhere");
  put(root / "db.ckpt" / "water.txt", "5");
  for (const Expected& expected : {Expected::recorded({}), Expected::recorded(first)}) {
    auto removed = remove_own(*folder, "db.ckpt", root / "db.ckpt", "remove old checkpoint", expected);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), changed_meanwhile(root / "db.ckpt"));
    EXPECT_TRUE(fs::exists(root / "db.ckpt" / "water.txt"));
  }
  EXPECT_TRUE(remove_own(*folder, "db.ckpt", root / "db.ckpt", "remove old checkpoint", Expected::any()).has_value());
  EXPECT_FALSE(fs::exists(root / "db.ckpt"));
  EXPECT_TRUE(fs::exists(root / "elsewhere" / "water.txt"));
}

}  // namespace
}  // namespace zelkor::index
