// The in-memory directory's own edge cases; the shared behaviour is in the
// conformance table.

#include "quarlen/directory/ram_directory.h"

#include <gtest/gtest.h>

#include "directory_test_util.h"

namespace zelkor::quarlen {
namespace {

using namespace dtest;

// Checks when written bytes become readable, which is at the flush and not at the write, and that
// readers and writers hold the stored files in common with the directory.
TEST(RamDirectoryTest, AnUnflushedWriterPublishesNothingMore) {
  RamDirectory dir;
  {
    auto writer = dir.open_write("a.store");
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_all(bytes_of("kept")));
    ASSERT_TRUE((*writer)->flush());
    ASSERT_TRUE((*writer)->write_all(bytes_of(" lost")));
  }
  EXPECT_EQ(read_file(dir, "a.store"), "kept");
  {
    auto writer = dir.open_write("b.store");
    ASSERT_TRUE((*writer)->write_all(bytes_of("never flushed")));
  }
  // Opening for writing already creates the file, so without a flush it reads as empty and not as
  // missing.
  EXPECT_EQ(read_file(dir, "b.store"), "");
}

TEST(RamDirectoryTest, ReadersShareTheStoredBytes) {
  RamDirectory dir;
  ASSERT_TRUE(dir.atomic_write("x", bytes_of("shared")));
  auto a = dir.open_read("x")->read_all_bytes();
  auto b = dir.get_file_handle("x").value()->read_bytes({0, 6});
  ASSERT_TRUE(a && b);
  // Equal addresses show that neither the slice nor the handle made a copy.
  EXPECT_EQ(a->data(), b->data());
  // An atomic_read is a copy that the caller owns.
  EXPECT_EQ(text_of(*dir.atomic_read("x")), "shared");
}

TEST(RamDirectoryTest, DebugText) { EXPECT_EQ(RamDirectory().fmt(), "RamDirectory"); }

TEST(RamDirectoryTest, AWriterKeepsTheFilesAlive) {
  WritePtr writer;
  {
    RamDirectory dir;
    // The writer leaves the block while the directory is destroyed, so it needs its own share of
    // the files for the write and the termination below.
    writer = std::move(*dir.open_write("late.idx"));
  }
  ASSERT_TRUE(writer->write_all(bytes_of("still fine")));
  ASSERT_TRUE(writer->terminate_ref());
}

}  // namespace
}  // namespace zelkor::quarlen
