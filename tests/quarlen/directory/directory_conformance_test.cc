// One table of behaviours that every directory must show, run against the
// in-memory and the on-disk directory alike. The two differ only where the
// interface lets them: which errors name the full path.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "directory_test_util.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen {
namespace {

using namespace dtest;

// Members are destroyed in reverse order, so `dir` goes away before the temporary folder that
// holds its files. Keep `folder` declared first.
struct Subject {
  std::unique_ptr<testing::TempDir> folder;  // for the on-disk directory
  std::unique_ptr<Directory> dir;
  // The path that get_file_handle and open_read errors name for `rel`.
  std::function<fs::path(const fs::path&)> read_error_path;
};

using Factory = Subject (*)();

// There is no folder to own, and read errors name the path just as the caller gave it.
Subject ram() { return {nullptr, std::make_unique<RamDirectory>(), [](const fs::path& p) { return p; }}; }

Subject mmap() {
  auto folder = std::make_unique<testing::TempDir>();
  auto dir = MmapDirectory::open(folder->path());
  EXPECT_TRUE(dir);
  // The root is copied out before `*dir` is moved from, and the lambda keeps its own copy, so
  // expected paths don't depend on where the directory object ends up.
  fs::path root = dir->root();
  return {std::move(folder), std::make_unique<MmapDirectory>(std::move(*dir)),
          [root](const fs::path& p) { return root / p; }};
}

class DirectoryConformance : public ::testing::TestWithParam<Factory> {
 protected:
  // Each test gets a newly built subject, so file names can repeat across tests without clashing.
  void SetUp() override { s_ = GetParam()(); }
  const Directory& dir() const { return *s_.dir; }
  Subject s_;
};

// The second open_write must fail without truncating what the first one wrote. Its error names the
// relative path for both directories, unlike the errors of open_read.
TEST_P(DirectoryConformance, CreationIsExclusiveAndLeavesTheFileAlone) {
  write_file(dir(), "a.idx", "first");
  auto again = dir().open_write("a.idx");
  ASSERT_FALSE(again);
  auto* kind = again.error().get_if<OpenWriteError::FileAlreadyExists>();
  ASSERT_NE(kind, nullptr) << again.error().debug();
  EXPECT_EQ(kind->path, fs::path("a.idx"));
  EXPECT_EQ(read_file(dir(), "a.idx"), "first");
}

TEST_P(DirectoryConformance, ContentAppearsAtFlushAndTerminate) {
  auto writer = dir().open_write("seg.store");
  ASSERT_TRUE(writer);
  // read_file returns "<...>" on an error, so an empty string proves that the file exists and has
  // no content, not that opening it failed.
  EXPECT_EQ(read_file(dir(), "seg.store"), "");  // created at once, empty
  ASSERT_TRUE((*writer)->write_all(bytes_of("abc")));
  EXPECT_EQ(read_file(dir(), "seg.store"), "");  // still in the writer's buffer
  ASSERT_TRUE((*writer)->flush());
  EXPECT_EQ(read_file(dir(), "seg.store"), "abc");
  ASSERT_TRUE((*writer)->write_all(bytes_of("def")));
  // No flush comes before this, so terminate_ref itself has to push out the buffered "def".
  ASSERT_TRUE((*writer)->terminate_ref());
  EXPECT_EQ(read_file(dir(), "seg.store"), "abcdef");
}

// The slice is opened before the deletion and its bytes are fetched only afterwards, so an open
// slice must keep the content alive by itself. Only new opens see that the file is gone.
TEST_P(DirectoryConformance, AReaderKeepsItsBytesAfterDelete) {
  write_file(dir(), "old.pos", "positions");
  auto slice = dir().open_read("old.pos");
  ASSERT_TRUE(slice);
  ASSERT_TRUE(dir().delete_file("old.pos"));
  EXPECT_EQ(dir().exists("old.pos"), false);
  auto bytes = slice->read_all_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->as_string_view(), "positions");
  auto reopened = dir().open_read("old.pos");
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().is<OpenReadError::FileDoesNotExist>());
}

TEST_P(DirectoryConformance, AtomicWriteReplacesTheWholeFile) {
  ASSERT_TRUE(dir().atomic_write("meta.json", bytes_of("{\"v\":1}\n")));
  EXPECT_EQ(text_of(*dir().atomic_read("meta.json")), "{\"v\":1}\n");
  // The new content is 2 bytes against the old 8, so overwriting in place without truncating would
  // leave a tail of the old text and fail the next checks.
  ASSERT_TRUE(dir().atomic_write("meta.json", bytes_of("{}")));
  EXPECT_EQ(text_of(*dir().atomic_read("meta.json")), "{}");
  EXPECT_EQ(read_file(dir(), "meta.json"), "{}");
  ASSERT_TRUE(dir().atomic_write("meta.json", bytes_of("")));
  EXPECT_EQ(dir().atomic_read("meta.json")->size(), 0u);
}

TEST_P(DirectoryConformance, ExistsFollowsCreationAndDeletion) {
  // exists returns an expected, and comparing it with a bool also fails when it holds an error.
  // ASSERT_TRUE on it would only show that the call succeeded, even if the answer were false.
  EXPECT_EQ(dir().exists("x"), false);
  write_file(dir(), "x", "");
  EXPECT_EQ(dir().exists("x"), true);
  ASSERT_TRUE(dir().delete_file("x"));
  EXPECT_EQ(dir().exists("x"), false);
}

// Sharing is checked in both directions: a file written through the clone is read through the
// original, and a deletion through the original is seen by the clone.
TEST_P(DirectoryConformance, ClonesShareTheFiles) {
  auto copy = dir().box_clone();
  write_file(*copy, "shared.term", "t");
  EXPECT_EQ(read_file(dir(), "shared.term"), "t");
  ASSERT_TRUE(dir().delete_file("shared.term"));
  EXPECT_EQ(copy->exists("shared.term"), false);
}

TEST_P(DirectoryConformance, MissingFilesNameThePathEachOperationPromises) {
  const fs::path missing("missing.idx");
  const fs::path read_path = s_.read_error_path(missing);
  struct Case {
    const char* op;
    std::optional<fs::path> named;
  };
  // Works for both OpenReadError and DeleteError, since each has its own nested FileDoesNotExist;
  // the const reference has to be stripped before that name can be looked up. The path is returned
  // as a copy because the error is a temporary that dies with the expression. Another kind of
  // error gives nullopt, which fails the has_value check below.
  auto named_by = [](const auto& err) -> std::optional<fs::path> {
    if (auto* k = err.template get_if<typename std::remove_cvref_t<decltype(err)>::FileDoesNotExist>()) return k->path;
    return std::nullopt;
  };
  const std::vector<Case> cases = {
      {"get_file_handle", named_by(dir().get_file_handle(missing).error())},
      {"open_read", named_by(dir().open_read(missing).error())},
      {"atomic_read", named_by(dir().atomic_read(missing).error())},
      {"delete", named_by(dir().delete_file(missing).error())},
  };
  // For the on-disk directory, get_file_handle and open_read name root/missing.idx, while
  // atomic_read and delete name plain missing.idx. For the in-memory one all four are the same.
  const std::map<std::string, fs::path> expected = {
      {"get_file_handle", read_path}, {"open_read", read_path}, {"atomic_read", missing}, {"delete", missing}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.named.has_value()) << c.op;
    EXPECT_EQ(*c.named, expected.at(c.op)) << c.op;
  }
}

TEST_P(DirectoryConformance, WritersAreBufferedWriters) {
  // Bytes below the 8192-byte buffer stay in the writer until a flush; the
  // in-memory directory publishes only at a flush in any case.
  auto writer = dir().open_write("big.store");
  ASSERT_TRUE(writer);
  // One byte short of the buffer size, so on disk a smaller buffer would already have let bytes
  // through and the size check would see them.
  std::string chunk(8191, 'x');
  ASSERT_TRUE((*writer)->write_all(bytes_of(chunk)));
  EXPECT_EQ(read_file(dir(), "big.store").size(), 0u);
  ASSERT_TRUE((*writer)->terminate_ref());
  EXPECT_EQ(read_file(dir(), "big.store"), chunk);
}

TEST_P(DirectoryConformance, FileHandlesCoverTheWholeFile) {
  write_file(dir(), "h.fast", "0123456789");
  auto handle = dir().get_file_handle("h.fast");
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->len(), 10u);
  // The range is half open: {2, 5} covers offsets 2, 3 and 4, hence "234".
  auto part = (*handle)->read_bytes({2, 5});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->as_string_view(), "234");
}

// Test names come from the position in Values: index 0 is "Ram" and every other index is "Mmap".
// Reordering the factories swaps the labels, and a third factory needs a name of its own because
// GoogleTest requires unique ones.
INSTANTIATE_TEST_SUITE_P(Directories, DirectoryConformance, ::testing::Values(&ram, &mmap),
                         [](const auto& info) { return info.index == 0 ? "Ram" : "Mmap"; });

}  // namespace
}  // namespace zelkor::quarlen
