// The on-disk directory's own edge cases: opening, mappings, permissions,
// temporary files, failures injected under each system call (CI runs as
// root, so permissions cannot make them fail), and the order of the calls
// that make atomic_write durable.

#include "quarlen/directory/mmap_directory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "directory_test_util.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen {
namespace {

using namespace dtest;

// Runs MmapDirectory on a temporary folder, with its system calls going through a FaultOps that
// can fail them and logs them. Directories from open_dir share that object with the fixture, so a
// fault set after opening hits the next matching call, and the log afterwards gives the order and
// number of calls. Tests that open a directory themselves use the default options and see no
// injected faults. Results are often read from the disk directly, so that a mistake in the
// directory's own reading cannot hide one in its writing.
class MmapDirectoryTest : public ::testing::Test {
 protected:
  MmapDirectory open_dir() {
    MmapDirectoryOptions options;
    options.ops = ops_;
    auto dir = MmapDirectory::open(folder_.path(), options);
    EXPECT_TRUE(dir);
    return std::move(*dir);
  }
  // Fails every call of `op` on a file whose name starts with `prefix`.
  void fail(std::string op, std::string prefix, int err) {
    // The hook returns 0 to let a call through or an errno to fail it. It captures copies, since
    // it outlives this function's arguments. Assigning it replaces the previous hook, so one fault
    // is active at a time.
    ops_->inject = [=](const std::string& o, const std::string& name) {
      return o == op && name.rfind(prefix, 0) == 0 ? err : 0;
    };
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& n : folder_names(folder_.path())) {
      // Looks at the prefix alone, so a leftover counts whatever the rest of its name is.
      if (n.rfind(".tmp", 0) == 0) out.push_back(n);
    }
    return out;
  }

  testing::TempDir folder_;
  std::shared_ptr<FaultOps> ops_ = std::make_shared<FaultOps>();
};

TEST_F(MmapDirectoryTest, OpenRefusesWhatIsNotAFolder) {
  auto missing = MmapDirectory::open(folder_ / "nope");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<OpenDirectoryError::DoesNotExist>());
  EXPECT_EQ(missing.error().get_if<OpenDirectoryError::DoesNotExist>()->path, folder_ / "nope");

  { std::ofstream(folder_ / "file") << "x"; }
  auto file = MmapDirectory::open(folder_ / "file");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is<OpenDirectoryError::NotADirectory>());
}

TEST_F(MmapDirectoryTest, OpensThroughASymbolicLinkAtTheResolvedFolder) {
  fs::create_directory(folder_ / "real");
  fs::create_directory_symlink(folder_ / "real", folder_ / "link");
  auto dir = MmapDirectory::open(folder_ / "link/../link/.");
  ASSERT_TRUE(dir);
  // The expected root is canonical, because the temporary folder may itself be reached through a
  // link.
  const fs::path real = fs::canonical(folder_ / "real");
  EXPECT_EQ(dir->root(), real);
  EXPECT_EQ(dir->fmt(), "MmapDirectory(\"" + real.string() + "\")");
}

// A folder reached through a descriptor is written where the folder went,
// however often it moves after the open, and never where it stood.
TEST_F(MmapDirectoryTest, AFolderReachedThroughADescriptorIsWrittenWhereverItMoves) {
  fs::create_directories(folder_ / "a" / "staging" / "text");
  const int fd = ::open((folder_ / "a" / "staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // On Linux this path leads to the open folder itself, so it keeps working when the folder or a
  // parent is renamed.
  const fs::path held = fmt::format("/proc/self/fd/{}", fd);
  for (const char* given : {"text", "text/", "./text/../text"}) {
    SCOPED_TRACE(given);
    auto dir = MmapDirectory::open(held / given);
    ASSERT_TRUE(dir);
    // The three spellings are tidied to one path that still goes through the descriptor. Resolving
    // it to the folder's present location would tie the directory to a path that the rename below
    // makes stale.
    EXPECT_EQ(dir->root(), held / "text");
  }
  auto dir = MmapDirectory::open(held / "text");
  ASSERT_TRUE(dir);
  fs::rename(folder_ / "a", folder_ / "b");
  // A decoy at the old path: a write that went by the old location would succeed here and be
  // caught by the emptiness check, not merely fail.
  fs::create_directories(folder_ / "a" / "staging" / "text");
  write_file(*dir, "seg.idx", "segment");
  ASSERT_TRUE(dir->atomic_write("meta.json", bytes_of("meta")));
  EXPECT_EQ(read_disk(folder_ / "b" / "staging" / "text" / "seg.idx"), "segment");
  EXPECT_EQ(read_disk(folder_ / "b" / "staging" / "text" / "meta.json"), "meta");
  EXPECT_EQ(read_file(*dir, "seg.idx"), "segment");
  EXPECT_TRUE(folder_names(folder_ / "a" / "staging" / "text").empty());
  // What climbs out of the held folder, or leaves it by a link, is
  // resolved as any other path.
  auto above = MmapDirectory::open(held / "..");
  ASSERT_TRUE(above);
  EXPECT_EQ(above->root(), fs::canonical(folder_ / "b"));
  fs::create_directory(folder_ / "elsewhere");
  fs::create_directory_symlink(folder_ / "elsewhere", folder_ / "b" / "staging" / "link");
  auto linked = MmapDirectory::open(held / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->root(), fs::canonical(folder_ / "elsewhere"));
  ::close(fd);
}

TEST_F(MmapDirectoryTest, AnEmptyFileIsEmptyBytes) {
  auto dir = open_dir();
  // mmap refuses a length of zero, so an empty file cannot be served from a mapping like the
  // others.
  write_file(dir, "empty", "");
  auto handle = dir.get_file_handle("empty");
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->len(), 0u);
}

TEST_F(MmapDirectoryTest, ConcurrentReadersShareOneMappingUntilTheLastLetsGo) {
  auto dir = open_dir();
  write_file(dir, "seg.idx", "old");
  // The bytes keep the mapping alive on their own; the slice they came from is gone at the end of
  // the statement.
  auto first = dir.open_read("seg.idx")->read_all_bytes();
  auto second = dir.open_read("seg.idx")->read_all_bytes();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data(), second->data());
  // Replaced on disk while mapped: opens keep serving the live mapping ...
  ASSERT_TRUE(dir.atomic_write("seg.idx", bytes_of("new!")));
  // atomic_write renames a new file over the name, which leaves the mapped old file intact. The
  // open finds the mapping still in use and returns "old" without looking at the disk.
  EXPECT_EQ(read_file(dir, "seg.idx"), "old");
  // ... until no reader holds it; the next open maps the file again.
  *first = SharedBytes();
  *second = SharedBytes();
  EXPECT_EQ(read_file(dir, "seg.idx"), "new!");
}

TEST_F(MmapDirectoryTest, PermissionsOfNewFiles) {
  auto dir = open_dir();
  // The mask is fixed so that the modes do not depend on the environment, and put back afterwards
  // because it belongs to the whole process.
  const mode_t old_mask = ::umask(022);
  write_file(dir, "w.idx", "x");
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(folder_ / "w.idx").permissions(), fs::perms(0644));
  // The mask of 022 clears only write bits of group and others, so the missing read bits come from
  // the way the temporary file is created. The rename carries its mode over to meta.json.
  EXPECT_EQ(fs::status(folder_ / "meta.json").permissions(), fs::perms(0600));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(MmapDirectoryTest, AtomicWriteIsDurableInOrder) {
  auto dir = open_dir();
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
  const auto log = ops_->log();
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  const int synced_tmp = ops_->find("fdatasync .tmp");
  const int renamed = ops_->find("rename .tmp");
  ASSERT_GE(synced_tmp, 0);
  ASSERT_GT(renamed, synced_tmp);
  // The last 9 characters are the length of "meta.json", the target of the rename.
  EXPECT_EQ(log[renamed].substr(log[renamed].size() - 9), "meta.json");
  const std::string root_name = dir.root().filename().string();
  // The search starts at the rename, since only a folder sync after it makes the new name durable.
  const auto synced_dir = std::find(log.begin() + renamed, log.end(), "fdatasync " + root_name);
  EXPECT_NE(synced_dir, log.end()) << ::testing::PrintToString(log);
}

TEST_F(MmapDirectoryTest, AFailedAtomicWriteLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* op;
    const char* prefix;
  };
  // These are the steps up to and including the rename, so a failure in any of them must leave the
  // old content in place.
  for (const Case c : {Case{"write", ".tmp"}, Case{"fdatasync", ".tmp"}, Case{"rename", ".tmp"}}) {
    SCOPED_TRACE(c.op);
    auto dir = open_dir();
    // Clears the fault of the previous round, which would otherwise fail the write of "old" as
    // well.
    ops_->inject = nullptr;
    ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("old")));
    fail(c.op, c.prefix, EIO);
    auto written = dir.atomic_write("meta.json", bytes_of("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().os_errno(), EIO);
    ops_->inject = nullptr;
    EXPECT_EQ(text_of(*dir.atomic_read("meta.json")), "old");
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST_F(MmapDirectoryTest, AFailedFolderSyncIsReportedAfterTheRename) {
  auto dir = open_dir();
  const std::string root_name = dir.root().filename().string();
  fail("fdatasync", root_name, EIO);
  // The folder is synced after the rename, so an error here does not mean that the old content is
  // still there. The check below finds "new".
  EXPECT_FALSE(dir.atomic_write("meta.json", bytes_of("new")));
  EXPECT_FALSE(dir.sync_directory());
  ops_->inject = nullptr;
  EXPECT_EQ(text_of(*dir.atomic_read("meta.json")), "new");
}

TEST_F(MmapDirectoryTest, TemporaryNamesRunOut) {
  auto dir = open_dir();
  // EEXIST makes each candidate name look taken, so the search for a free one goes on until it
  // gives up after 65536 opens.
  fail("open", ".tmp", EEXIST);
  auto written = dir.atomic_write("meta.json", bytes_of("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(written.error().to_string(), "too many temporary files exist");
  int opens = 0;
  for (const auto& entry : ops_->log()) opens += entry.rfind("open .tmp", 0) == 0;
  EXPECT_EQ(opens, 65536);
}

TEST_F(MmapDirectoryTest, ATemporaryFileThatCannotBeCreatedIsNamed) {
  auto dir = open_dir();
  fail("open", ".tmp", EACCES);
  auto written = dir.atomic_write("meta.json", bytes_of("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::PermissionDenied);
  // Only the start of the path is compared, because the rest of the temporary name is not fixed.
  EXPECT_NE(written.error().to_string().find(" at path \"" + dir.root().string() + "/.tmp"), std::string::npos)
      << written.error().to_string();
}

TEST_F(MmapDirectoryTest, SystemFailuresBecomeIoErrorsNamingTheRightPath) {
  auto dir = open_dir();
  write_file(dir, "f.idx", "x");
  const fs::path rel("f.idx");
  const fs::path full = dir.root() / rel;

  // Gives the path held in an I/O error, whatever the error type of the operation. Success and
  // other kinds of error give nullopt, which matches no expected path.
  auto path_of = [](const auto& result) -> std::optional<fs::path> {
    if (result) return std::nullopt;
    using E = std::remove_cvref_t<decltype(result.error())>;
    const auto* io = result.error().template get_if<typename E::IoError>();
    return io ? std::optional(io->filepath) : std::nullopt;
  };
  struct Case {
    const char* op;
    const char* file;
    std::function<std::optional<fs::path>()> run;
    fs::path named;
  };
  // Opens that map a file report the full path; the other operations report the name they were
  // given. f.idx exists on disk, so its failures come from the hook and not from a missing file.
  const std::vector<Case> cases = {
      {"stat", "f.idx", [&] { return path_of(dir.exists(rel)); }, rel},
      {"open", "f.idx", [&] { return path_of(dir.get_file_handle(rel)); }, full},
      {"open", "f.idx", [&] { return path_of(dir.open_read(rel)); }, full},
      {"open", "f.idx", [&] { return path_of(dir.atomic_read(rel)); }, rel},
      {"read", "f.idx", [&] { return path_of(dir.atomic_read(rel)); }, rel},
      {"open", "g.idx", [&] { return path_of(dir.open_write("g.idx")); }, "g.idx"},
      {"unlink", "f.idx", [&] { return path_of(dir.delete_file(rel)); }, rel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.file);
    fail(c.op, c.file, EACCES);
    EXPECT_EQ(c.run(), std::optional(c.named));
  }

  fail("fdatasync", "h.idx", EIO);
  // Opening succeeds, and the failed sync surfaces when the writer is terminated, so a caller must
  // check that result too.
  auto h = dir.open_write("h.idx");
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->terminate_ref());
}

TEST_F(MmapDirectoryTest, PathsLeavingTheFolderAreRefused) {
  fs::create_directory(folder_ / "idx");
  // The victim is a real file beside the folder, so an operation that followed one of these names
  // would reach it and change it or succeed.
  std::ofstream(folder_ / "victim") << "v";
  auto opened = MmapDirectory::open(folder_ / "idx");
  ASSERT_TRUE(opened);
  MmapDirectory& dir = *opened;
  const std::string absolute = (folder_ / "victim").string();
  // The third name starts inside the folder and then climbs out. The absolute one matters because
  // joining an absolute path to a folder discards the folder.
  for (const std::string& name : {std::string("../victim"), absolute, std::string("a/../../victim")}) {
    SCOPED_TRACE(name);
    auto leaves = [&](const auto& result) {
      if (result) return false;
      using E = std::remove_cvref_t<decltype(result.error())>;
      const auto* io = result.error().template get_if<typename E::IoError>();
      return io != nullptr && io->io_error.kind() == IoErrorKind::InvalidInput;
    };
    EXPECT_TRUE(leaves(dir.delete_file(name)));
    EXPECT_TRUE(leaves(dir.exists(name)));
    EXPECT_TRUE(leaves(dir.get_file_handle(name)));
    EXPECT_TRUE(leaves(dir.atomic_read(name)));
    EXPECT_TRUE(leaves(dir.open_write(name)));
    // Checked apart from the others because atomic_write returns the I/O error itself, not one
    // wrapped in an error type of its own.
    auto written = dir.atomic_write(name, bytes_of("w"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), IoErrorKind::InvalidInput);
  }
  EXPECT_EQ(read_disk(folder_ / "victim"), "v");
  // A ".." that stays inside is still refused: names are plain.
  EXPECT_FALSE(dir.atomic_read("x/../meta.json"));
}

TEST_F(MmapDirectoryTest, RemovesOnlyFilesOfTheTemporaryShape) {
  auto dir = open_dir();
  const std::vector<std::string> junk = {".tmpAbC123", ".tmp000000", ".tmpzzzzzz"};
  // Each name misses the shape in one way: five or seven characters, a dash, text before the dot,
  // capitals in the prefix, a non-ASCII letter. The last has six bytes after ".tmp", so counting
  // bytes is not enough. Its literal is split because "abcd" would be read as more hex digits.
  const std::vector<std::string> kept = {".tmpAbC12", ".tmpAbC1234", ".tmpAb-123", "x.tmpAbC123", ".TMPAbC123",
                                         ".tmp\xC3\xA9" "abcd", "meta.json"};
  for (const auto& n : junk) std::ofstream(folder_ / n) << "j";
  for (const auto& n : kept) std::ofstream(folder_ / n) << "k";
  // The name has the right shape but belongs to a folder, so it must stay.
  fs::create_directory(folder_ / ".tmpDIR123");
  ASSERT_TRUE(dir.remove_temporary_files());
  auto expected = kept;
  expected.push_back(".tmpDIR123");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(folder_.path()), expected);
}

}  // namespace
}  // namespace zelkor::quarlen
