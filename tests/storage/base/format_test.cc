/*
 * Checks the low-level pieces the storage files are built on: error texts, the byte cursor, the
 * checksum, the check on a directory held open, atomic publishing, parking points and bounded file
 * reads. Most tests lay out a temporary directory, make a call, and compare the exact error
 * together with what is left on disk. The parking tests run the call on a second thread and steer
 * it through a marker file, which they wait for, look around, and then remove to let the call go
 * on. Environment variables and injected sync faults act beyond a single call, so they are cleared
 * before later steps that must not meet them.
 */
#include "storage/base/format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/fault_file_system.h"
#include "support/park.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::wait_for_file;
using Kind = FormatError::Kind;

// Reads a file whole in binary mode. An empty file and one that cannot be opened both give an
// empty string, so a test that cares about existence has to check it separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted because a directory iterator has no set order. Names that begin with a dot are listed
// too, so a temporary left behind by a publish shows up in the comparison.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FormatError, DisplaysKindAndMessage) {
  struct Case {
    FormatError e;
    const char* text;
  } cases[] = {
      {FormatError::corrupt("x"), "corrupt: x"},   {FormatError::unsupported("x"), "unsupported: x"},
      {FormatError::io("x"), "io: x"},             {FormatError::invalid("x"), "invalid: x"},
      {FormatError::locked("x"), "locked: x"},     {FormatError::stale("x"), "stale: x"},
  };
  for (auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
  // Pins the numbers at both ends of the enumeration, so that reordering the kinds or adding one
  // in between is noticed.
  EXPECT_EQ(static_cast<int>(Kind::Corrupt), 0);
  EXPECT_EQ(static_cast<int>(Kind::Stale), 5);
}

TEST(Cursor, ReadsLittleEndianAndAdvances) {
  // The 15 bytes are exactly 1 + 2 + 4 + 8, one read of each width, so the cursor must stand at
  // the end afterwards.
  Bytes b("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 15);
  Cursor c(b);
  EXPECT_EQ(*c.u8(), 0x01);
  // The lowest byte comes first: the bytes 02 03 read as 0x0302.
  EXPECT_EQ(*c.u16(), 0x0302);
  EXPECT_EQ(*c.u32(), 0x07060504u);
  EXPECT_EQ(*c.u64(), 0x0f0e0d0c0b0a0908ull);
  EXPECT_TRUE(c.at_end());
}

TEST(Cursor, ShortReadsNameNeedOffsetAndRemainder) {
  struct Case {
    Bytes data;
    size_t skip;  // bytes consumed first
    int op;       // 0 u8, 1 u16, 2 u32, 3 u64, 4 vec, 5 take(7)
    const char* text;
  } cases[] = {
      {Bytes("\x01\x02\x03", 3), 0, 2, "truncated: need 4 bytes at offset 0, 3 remain"},
      {Bytes("\x05\x00\x00\x00\x41\x42", 6), 0, 4, "truncated: need 5 bytes at offset 4, 2 remain"},
      {Bytes("\x00\x00", 2), 0, 4, "truncated: need 4 bytes at offset 0, 2 remain"},
      {Bytes("abc", 3), 3, 0, "truncated: need 1 bytes at offset 3, 0 remain"},
      {Bytes("abc", 3), 2, 1, "truncated: need 2 bytes at offset 2, 1 remain"},
      {Bytes("abcdefg", 7), 1, 3, "truncated: need 8 bytes at offset 1, 6 remain"},
      {Bytes("abcdefg", 7), 1, 5, "truncated: need 7 bytes at offset 1, 6 remain"},
      // A length near 2^32 must fail without allocating.
      {Bytes("\xff\xff\xff\xff", 4), 0, 4, "truncated: need 4294967295 bytes at offset 4, 0 remain"},
  };
  for (auto& c : cases) {
    Cursor cur(c.data);
    // Moves to the starting offset of the case. This read must succeed, so the failure under test
    // comes from the next one.
    ASSERT_TRUE(cur.take(c.skip));
    FormatError e;
    switch (c.op) {
      case 0: e = cur.u8().error(); break;
      case 1: e = cur.u16().error(); break;
      case 2: e = cur.u32().error(); break;
      case 3: e = cur.u64().error(); break;
      // This reads a four-byte length and then that many bytes, so it can fail in either half.
      // With the length 5 and two bytes after it, the message names offset 4, where the contents
      // begin.
      case 4: e = cur.vec().error(); break;
      default: e = cur.take(7).error(); break;
    }
    EXPECT_EQ(e, FormatError::corrupt(c.text));
    // This also holds when the length was read and only the contents were short: the message then
    // names offset 4, but the cursor is back at the start of the length.
    EXPECT_EQ(cur.position(), c.skip) << "a failed read must not move the cursor";
  }
}

TEST(Cursor, VecAndTakeReturnTheBytes) {
  // Nine bytes: a four-byte length of 2, the two bytes "hi" that it covers, and three more for
  // take.
  Bytes b("\x02\x00\x00\x00hiXYZ", 9);
  Cursor c(b);
  EXPECT_EQ(*c.vec(), "hi");
  EXPECT_EQ(*c.take(3), "XYZ");
  // Taking nothing succeeds even with no bytes left.
  EXPECT_EQ(*c.take(0), "");
  EXPECT_TRUE(c.at_end());
}

TEST(Checksum, IsFirstEightDigestBytesLittleEndian) {
  // SHA-256("") = e3b0c44298fc1c14...
  EXPECT_EQ(checksum64(""), 0x141cfc9842c4b0e3ull);
}

// A directory taken at open passes its check while it stands at its name,
// and fails it, naming what was not written, once anything else does. The
// check in its parent holds while the folder that held it still does,
// under its name, wherever that folder has been moved.
TEST(OpenedDirectory, HoldsOnlyWhileTheSameDirectoryStandsAtItsName) {
  struct Case {
    const char* name;
    // A plain function pointer, so the changes in the table can capture nothing and work only from
    // the path they are given.
    void (*change)(const fs::path& dir);  // nullptr: left in place
    const char* reason;                   // nullptr: passes
    const char* reason_in_parent;         // nullptr: passes
  };
  const Case cases[] = {
      {"left in place", nullptr, nullptr, nullptr},
      {"its files changed", [](const fs::path& d) { std::ofstream(d / "f") << "x"; }, nullptr, nullptr},
      {"moved", [](const fs::path& d) { fs::rename(d, d.string() + "-moved"); }, "(No such file or directory)",
       "(No such file or directory)"},
      {"moved and another made at its name",
       [](const fs::path& d) {
         // Moved and not removed, so the old directory still exists and keeps its inode. The new
         // one therefore cannot be given the same inode number.
         fs::rename(d, d.string() + "-moved");
         fs::create_directory(d);
       },
       "(moved or replaced)", "(moved or replaced)"},
      {"a link to it at its name",
       [](const fs::path& d) {
         // The link leads to the very directory that was opened, but what stands at the name is
         // now a link, and that already fails the check.
         fs::rename(d, d.string() + "-moved");
         fs::create_directory_symlink(d.string() + "-moved", d);
       },
       "(moved or replaced)", "(moved or replaced)"},
      {"a file at its name",
       [](const fs::path& d) {
         // The directory has to go first, since a file cannot be created at a name that a
         // directory holds.
         fs::remove_all(d);
         std::ofstream(d) << "x";
       },
       "(moved or replaced)", "(moved or replaced)"},
      {"its folder moved with it",
       [](const fs::path& d) { fs::rename(d.parent_path(), d.parent_path().string() + "-moved"); },
       "(No such file or directory)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelkor::testing::TempDir tmp;
    // Two levels, so that a case can move the parent and leave the directory in place inside it.
    const fs::path dir = tmp / "p" / "s";
    fs::create_directories(dir);
    // Taken before the change, so both checks compare what stands there now with what was opened.
    auto opened = OpenedDirectory::take(dir);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->path(), dir);
    EXPECT_EQ(opened->name(), "s");
    if (c.change) c.change(dir);
    // The two checks differ only when the parent moves. Then the full path no longer resolves and
    // check fails, but s still stands in the folder that held it, so check_in_parent passes.
    for (const auto& [checked, reason] : {std::pair(opened->check("WAL mark"), c.reason),
                                          std::pair(opened->check_in_parent("WAL mark"), c.reason_in_parent)}) {
      if (reason == nullptr) {
        EXPECT_TRUE(checked) << checked.error().display();
        continue;
      }
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, Kind::Io);
      // The message gives the path used at the open, even when the directory now lies elsewhere.
      EXPECT_EQ(checked.error().message,
                "WAL mark not written: " + dir.string() + " is no longer the directory the store opened " + reason);
    }
  }
  zelkor::testing::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  auto refused = OpenedDirectory::take(tmp / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "open " + (tmp / "file").string() + ": not a directory");
}

TEST(Publish, WritesExactBytesAndLeavesNoTemporary) {
  zelkor::testing::TempDir dir;
  auto target = dir / "CURRENT";
  // Longer than the new contents, so writing over the old file without cutting it would leave a
  // tail that the comparison finds.
  std::ofstream(target) << "old contents that are longer";
  // The length is given because of the NUL in the middle: 3 + 1 + 5 = 9 bytes.
  Bytes data("new\0bytes", 9);
  ASSERT_TRUE(publish_atomic(target, data));
  EXPECT_EQ(slurp(target), data);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"CURRENT"});
  EXPECT_EQ(publish_temp_path(target)->filename().string(),
            ".CURRENT.tmp." + std::to_string(::getpid()));
}

TEST(Publish, MissingParentFailsWithoutLeavingFiles) {
  zelkor::testing::TempDir dir;
  auto target = dir / "nope" / "MANIFEST-000001";
  auto st = publish_atomic(target, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, Kind::Io);
  EXPECT_TRUE(st.error().message.starts_with("publish " + target.string() + ": "))
      << st.error().message;
  // The missing parent is not created either, so the directory stays empty.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Publish, PathsWithoutParentOrName) {
  // The root has no parent to hold a temporary, and a path that ends in two dots names no file.
  // Both are refused with their own text.
  EXPECT_EQ(publish_atomic("/", "x").error(), FormatError::io("publish /: no parent directory"));
  EXPECT_EQ(publish_atomic("a/..", "x").error(), FormatError::io("publish: no file name"));
}

TEST(Publish, FailedWriterKeepsOldTargetAndRemovesTemporary) {
  zelkor::testing::TempDir dir;
  auto target = dir / "MANIFEST-000002";
  std::ofstream(target) << "old";
  // The writer fills the temporary through the sink. When it fails, the temporary is removed, the
  // target keeps its old bytes, and an I/O error gains the prefix with the target's path.
  auto st = publish_atomic_writer_staged(target, std::nullopt, [](PublishSink& sink) -> Status {
    // Some bytes reach the sink before the failure, so there is a partial temporary to clean up.
    ZK_CHECK(sink.write("partial"));
    return common::fail(FormatError::io("disk full"));
  });
  EXPECT_EQ(st.error(), FormatError::io("publish " + target.string() + ": disk full"));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"MANIFEST-000002"});

  // A non-I/O error from the writer passes through unchanged.
  st = publish_atomic_writer_staged(target, "SEGMENT", [](PublishSink&) -> Status {
    return common::fail(FormatError::invalid("bad input"));
  });
  EXPECT_EQ(st.error(), FormatError::invalid("bad input"));
  EXPECT_EQ(slurp(target), "old");
}

TEST(Publish, RenameOntoDirectoryFailsAndRemovesTemporary) {
  zelkor::testing::TempDir dir;
  // A file cannot be renamed onto a directory, so the publish fails at its last step before the
  // directory sync, with the temporary already written.
  fs::create_directory(dir / "busy");
  std::ofstream(dir / "busy" / "keep") << "k";
  auto st = publish_atomic(dir / "busy", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, Kind::Io);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
}

TEST(Publish, DirectorySyncFailureIsReported) {
  zelkor::testing::TempDir dir;
  auto target = dir / "CURRENT";
  Status st;
  {
    // The guard ends with this block. The sync of the absent directory further down must fail for
    // its own reason, not because of the injected fault.
    zelkor::testing::FsyncFaultGuard fault(zelkor::testing::FsyncFault::Directories);
    st = publish_atomic(target, "abc");
  }
  ASSERT_FALSE(st) << "a rename that is not durable must not count as published";
  EXPECT_EQ(st.error().kind, Kind::Io);
  EXPECT_TRUE(st.error().message.starts_with("publish " + target.string() + ": sync directory"))
      << st.error().message;
  // The directory is synced after the rename, so the temporary's name is already gone when the
  // failure is reported. A caller must not conclude from the error that the target still has its
  // old contents.
  EXPECT_FALSE(fs::exists(*publish_temp_path(target)));
  EXPECT_EQ(sync_directory(dir / "absent").error().kind, Kind::Io);
}

TEST(Publish, FileSyncFailureKeepsOldTarget) {
  zelkor::testing::TempDir dir;
  auto target = dir / "CURRENT";
  std::ofstream(target) << "old";
  Status st;
  {
    // The temporary's own sync fails before the rename, so unlike a failed directory sync this
    // leaves the target's old contents in place.
    zelkor::testing::FsyncFaultGuard fault(zelkor::testing::FsyncFault::RegularFiles);
    st = publish_atomic(target, "new");
  }
  EXPECT_EQ(st.error(), FormatError::io("publish " + target.string() + ": " + os_error_text(EIO)));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"CURRENT"});
}

TEST(Publish, StagedParksAtWriteAndFsyncPoints) {
  zelkor::testing::TempDir dir;
  auto target = dir / "MANIFEST-000003";
  std::ofstream(target) << "old";
  // The first point lies between the write and the sync of the temporary, the second between that
  // sync and the rename. At both the target must still be the old file.
  for (const char* point : {"FAIL_AFTER_MANIFEST_WRITE", "FAIL_AFTER_MANIFEST_FSYNC"}) {
    ::setenv("ZELKOR_V2_PLACE_PARK", point, 1);
    std::atomic<bool> done{false};
    // The publish blocks while parked, so it runs on its own thread and the test looks at the
    // directory from this one.
    std::thread t([&] {
      EXPECT_TRUE(publish_atomic_staged(target, "new", "MANIFEST"));
      done = true;
    });
    auto marker = dir / point;
    // The marker is named after the point and lies in the target's directory. Once it exists, the
    // publisher has reached that point.
    ASSERT_TRUE(wait_for_file(marker)) << point;
    EXPECT_EQ(slurp(marker), "1");
    // Parked: the temporary holds the full contents, the target is unchanged.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // The pause before this gives a publisher that wrote its marker but did not wait the time to
    // finish and be noticed.
    EXPECT_FALSE(done);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(slurp(*publish_temp_path(target)), "new");
    // Removing the marker is what lets the publisher go on. The join must come before the target
    // is read, as the rename happens only after the release.
    fs::remove(marker);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(slurp(target), "new");
    // Puts the old contents back for the next point.
    std::ofstream(target) << "old";
  }
  // Another stage, or none, does not park.
  ::setenv("ZELKOR_V2_PLACE_PARK", "FAIL_AFTER_MANIFEST_WRITE", 1);
  // Runs on this thread, where nobody would remove a marker. A stage that parked by mistake would
  // hang here.
  EXPECT_TRUE(publish_atomic_staged(target, "a", "LOCATION"));
  EXPECT_TRUE(publish_atomic_staged(target, "b", std::nullopt));
  ::unsetenv("ZELKOR_V2_PLACE_PARK");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"MANIFEST-000003"});
}

TEST(CrashPark, ReturnsAtOnceUnlessVariableMatches) {
  zelkor::testing::TempDir dir;
  ::unsetenv("ZELKOR_TEST_PARK");
  crash_park("ZELKOR_TEST_PARK", dir.path(), "in_io");
  ::setenv("ZELKOR_TEST_PARK", "in_io_x", 1);
  // The variable holds a longer name that begins with the point's name. Only a full match may
  // park, otherwise this call would block the test.
  crash_park("ZELKOR_TEST_PARK", dir.path(), "in_io");
  ::unsetenv("ZELKOR_TEST_PARK");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(CrashPark, ParksUntilItsMarkerIsRemovedByPathOrDirectoryHeldOpen) {
  for (bool held_open : {false, true}) {
    SCOPED_TRACE(held_open ? "directory held open" : "by path");
    zelkor::testing::TempDir dir;
    // Opened in both rounds, though only one of them passes it to crash_park.
    auto handle = file_system().open_directory(dir.path()).value();
    ::setenv("ZELKOR_TEST_PARK", "in_io", 1);
    std::atomic<bool> returned{false};
    std::thread parked([&] {
      if (held_open) {
        crash_park("ZELKOR_TEST_PARK", *handle, "in_io");
      } else {
        crash_park("ZELKOR_TEST_PARK", dir.path(), "in_io");
      }
      returned = true;
    });
    ASSERT_TRUE(wait_for_file(dir / "in_io"));
    EXPECT_EQ(slurp(dir / "in_io"), "1");
    EXPECT_FALSE(returned);
    // The marker is removed by path in both rounds, also when it was made through the handle.
    fs::remove(dir / "in_io");
    // Joined before the variable is unset, since the environment must not be changed while another
    // thread may be reading it.
    parked.join();
    ::unsetenv("ZELKOR_TEST_PARK");
    EXPECT_TRUE(returned);
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

// What lies at a name decides what read_own_file answers: the bytes of a
// regular file within its bound, or the refusal of the open, at once, for
// anything else. The three ways to read it answer alike.
TEST(ReadOwnFile, ReadsOnlyARegularFileWithinItsBound) {
  constexpr uint64_t kBound = 100000;  // past one read chunk
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::optional<int> error;  // nullopt: read whole
  };
  const std::string at_bound(kBound, 'x');
  // Builds a layout step that writes the given bytes. The inner lambda keeps its own copy, so the
  // table does not depend on the argument's lifetime.
  const auto file_of = [](std::string bytes) {
    return [bytes](const fs::path& p) { std::ofstream(p, std::ios::binary) << bytes; };
  };
  const std::vector<Case> cases = {
      {"empty file", file_of(""), std::nullopt},
      {"file at its bound", file_of(at_bound), std::nullopt},
      {"file a byte past its bound", file_of(at_bound + "y"), EFBIG},
      {"huge sparse file",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary).put('\0');
         // Extends the one-byte file to 3 GiB without writing the rest. The refusal has to come
         // from the size, before any reading or allocation.
         fs::resize_file(p, uint64_t{3} << 30);
       },
       EFBIG},
      {"link to a regular file",
       [&](const fs::path& p) {
         // The target is a good regular file within the bound, so the refusal is for the link
         // itself and not for what it leads to.
         file_of("x")(p.string() + ".target");
         fs::create_symlink(p.string() + ".target", p);
       },
       ELOOP},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ELOOP},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, kNotRegularFile},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR},
      {"nothing", [](const fs::path&) {}, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zelkor::testing::TempDir dir;
    const fs::path path = dir / "f";
    c.make(path);
    auto handle = file_system().open_directory(dir.path()).value();
    Bytes pieces;
    // The taker returns true to ask for the next piece, and the pieces are joined to compare with
    // the reads that return everything at once.
    auto by_pieces = read_own_file(path, kBound, [&](BytesView piece) {
      pieces.append(piece);
      return true;
    });
    // Brings the three ways into one type: by path, by name within an open directory, and in
    // pieces. The loop below then holds them all to the same answer.
    const std::vector<IoResult<Bytes>> read = {
        read_own_file(path, kBound), read_own_file(*handle, "f", kBound),
        by_pieces ? IoResult<Bytes>(pieces) : common::fail(by_pieces.error())};
    // Refused before any of it is taken (or allocated).
    if (c.error) {
      EXPECT_EQ(pieces.size(), 0u);
    }
    for (const IoResult<Bytes>& r : read) {
      if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, *c.error) << r.error().text();
      } else {
        ASSERT_TRUE(r) << r.error().text();
        // The file is read again here only for cases that succeed. Doing so for the FIFO would
        // wait for a writer.
        EXPECT_EQ(*r, slurp(path));
      }
    }
  }
}

TEST(ReadOwnFile, TheSizeAtOpenIsOnlyAHintTheBoundHolds) {
  // A file that says it is empty and is not, as one grown since its size
  // was taken: read to its end, and refused once past the bound.
  const fs::path status = "/proc/self/status";
  // Makes sure the file really reports a size of 0, without which the reads below would not test
  // the hint.
  ASSERT_EQ(fs::file_size(status), 0u);
  auto whole = read_own_file(status, kNoReadLimit);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
  // The reported size of 0 is within the bound of 10, so the refusal can only come from counting
  // the bytes as they are read.
  auto bounded = read_own_file(status, 10);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().code, EFBIG);
}

TEST(ReadOwnFile, PiecesStopWhenTheTakerSaysSo) {
  zelkor::testing::TempDir dir;
  // Larger than one read chunk, so there are at least two pieces. With a single piece the taker
  // would never get to refuse.
  std::ofstream(dir / "f", std::ios::binary) << std::string(200000, 'x');
  int calls = 0;
  // The first call gives 1 < 2 and goes on, the second gives 2 < 2 and stops. The read then
  // reports ECANCELED, and the taker is not called a third time.
  auto read = read_own_file(dir / "f", kNoReadLimit, [&](BytesView) { return ++calls < 2; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, ECANCELED);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zelkor::storage
