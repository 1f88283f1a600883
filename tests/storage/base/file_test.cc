#include "storage/base/file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "storage/fault_file_system.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::TempDir;

// What the engine relies on from the operating system's file layer: whole
// positioned writes, reads short only at the end, exclusive open and lock,
// listings without "." and "..", and trees removed whole.
TEST(FileSystemTest, ThePosixLayerKeepsTheContractsTheEngineReliesOn) {
  TempDir dir;
  FileSystem& os = posix_file_system();
  const auto path = dir / "f";
  auto file = os.open(path, OpenMode::CreateNew);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->write_at(0, "hello"));
  ASSERT_TRUE((*file)->write_at(8, "!"));  // leaves a hole of zeros
  EXPECT_EQ(*(*file)->size(), 9u);
  char buf[16] = {};
  EXPECT_EQ(*(*file)->read_at(3, buf, sizeof buf), 6u);
  EXPECT_EQ(std::string(buf, 6), std::string("lo\0\0\0!", 6));
  ASSERT_TRUE((*file)->truncate(2));
  EXPECT_EQ(*(*file)->read_at(0, buf, sizeof buf), 2u);
  ASSERT_TRUE((*file)->sync());
  ASSERT_TRUE((*file)->close());

  EXPECT_EQ(os.open(path, OpenMode::CreateNew).error().code, EEXIST);
  EXPECT_EQ(os.open(dir / "absent", OpenMode::Read).error().code, ENOENT);
  EXPECT_EQ(*path_exists(dir / "absent"), false);

  auto held = os.lock(dir / "LOCK");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(os.lock(dir / "LOCK").error().code, EWOULDBLOCK);
  held->reset();
  EXPECT_TRUE(os.lock(dir / "LOCK").has_value());

  ASSERT_TRUE(os.create_directory(dir / "d"));
  EXPECT_EQ(os.create_directory(dir / "d").error().code, EEXIST);
  // A directory is known by its device and inode wherever it is moved, and
  // another one made at its name is not it.
  const FileInfo d = *os.status(dir / "d");
  ASSERT_TRUE(os.rename(dir / "d", dir / "moved"));
  ASSERT_TRUE(os.create_directory(dir / "d"));
  const FileInfo moved = *os.status(dir / "moved"), made = *os.status(dir / "d");
  EXPECT_EQ(std::pair(moved.device, moved.inode), std::pair(d.device, d.inode));
  EXPECT_NE(std::pair(made.device, made.inode), std::pair(d.device, d.inode));
  ASSERT_TRUE(os.remove(dir / "d"));
  ASSERT_TRUE(os.rename(dir / "moved", dir / "d"));
  ASSERT_TRUE(os.create_directory(dir / "d" / "e"));
  ASSERT_TRUE(os.open(dir / "d" / "e" / "g", OpenMode::CreateNew).has_value());
  auto listed = os.list(dir.path());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const DirEntry& e : *listed) {
    names.push_back(e.name);
    EXPECT_EQ(e.directory, e.name == "d") << e.name;
    EXPECT_EQ(e.regular, e.name != "d") << e.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"LOCK", "d", "f"}));
  ASSERT_TRUE(os.sync_directory(dir.path()));
  ASSERT_TRUE(remove_tree(dir / "d"));
  EXPECT_EQ(*path_exists(dir / "d"), false);
  EXPECT_EQ(os.sync_directory(dir / "d").error().code, ENOENT);
}

// The tests' twin carries an open file's name through a rename, so a fault
// armed for the new name hits it (the log is written under a temporary name
// and renamed over the old log at every reset).
TEST(FileSystemTest, TheFaultLayerFollowsAFileThroughARename) {
  TempDir dir;
  FileSystem& files = file_system();
  auto file = files.open(dir / ".tmp", OpenMode::CreateNew);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(files.rename(dir / ".tmp", dir / "log"));
  zelkor::testing::fail_next("log", zelkor::testing::FileFault::FailSync);
  EXPECT_EQ((*file)->sync().error().code, EIO);
  EXPECT_TRUE((*file)->sync());
  zelkor::testing::fail_next("log", zelkor::testing::FileFault::ShortWrite);
  EXPECT_FALSE((*file)->write_at(0, "abcd"));
  EXPECT_EQ(*(*file)->size(), 2u);
}

// A directory held open is reached through its handle wherever it has
// been moved, and the directory put at its old name is never touched; the
// same through the tests' twin, which also carries the names of files
// opened through a handle along its renames.
TEST(FileSystemTest, ADirectoryHeldOpenIsReachedWhereverItMoved) {
  for (FileSystem* layer : {&posix_file_system(), &file_system()}) {
    SCOPED_TRACE(layer == &posix_file_system() ? "posix" : "fault");
    TempDir dir;
    ASSERT_TRUE(layer->create_directory(dir / "d"));
    auto held = layer->open_directory(dir / "d");
    ASSERT_TRUE(held.has_value());
    const DirectoryHandle& d = **held;
    EXPECT_EQ(d.path(), dir / "d");
    ASSERT_TRUE(layer->rename(dir / "d", dir / "moved"));
    ASSERT_TRUE(layer->create_directory(dir / "d"));

    auto file = d.open("f", OpenMode::CreateNew);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->write_at(0, "x"));
    EXPECT_EQ(d.open("f", OpenMode::CreateNew).error().code, EEXIST);
    ASSERT_TRUE(d.create_directory("e"));
    EXPECT_EQ(d.create_directory("e").error().code, EEXIST);
    auto e = d.open_directory("e");
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE((*e)->open("g", OpenMode::CreateNew).has_value());
    ASSERT_TRUE(d.rename("f", "f2"));
    zelkor::testing::fail_next("f2", zelkor::testing::FileFault::FailSync);
    const bool failed = !(*file)->sync();
    EXPECT_EQ(failed, layer == &file_system()) << "the twin knows the file by its new name";
    ASSERT_TRUE(d.sync());
    zelkor::testing::clear_file_faults();

    // Links are not followed at the name given.
    fs::create_directory_symlink("e", dir / "moved" / "link");
    EXPECT_EQ(d.open_directory("link").error().code, ENOTDIR);
    EXPECT_FALSE(d.open("link", OpenMode::Read).has_value());
    EXPECT_FALSE(d.status("link")->directory);
    EXPECT_EQ(d.open_directory("f2").error().code, ENOTDIR);
    EXPECT_EQ(d.status("absent").error().code, ENOENT);

    auto listed = d.list();
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> names;
    for (const DirEntry& entry : *listed) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"e", "f2", "link"}));
    const FileInfo moved = *layer->status(dir / "moved"), self = *d.status();
    EXPECT_EQ(std::pair(self.device, self.inode), std::pair(moved.device, moved.inode));
    EXPECT_TRUE(fs::equivalent(d.reaching_path(), dir / "moved"));

    ASSERT_TRUE(remove_tree(d, "e"));
    ASSERT_TRUE(d.remove("f2"));
    ASSERT_TRUE(d.remove("link"));
    EXPECT_EQ(*exists_in(d, "e"), false);
    EXPECT_EQ(d.remove("f2").error().code, ENOENT);
    EXPECT_TRUE(fs::is_directory(dir / "moved"));
    EXPECT_TRUE(fs::is_empty(dir / "moved"));
    EXPECT_TRUE(fs::is_empty(dir / "d")) << "the directory at the old name is never touched";
  }
}

}  // namespace
}  // namespace zelkor::storage
