#include "index/checkpoint_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <variant>

#include "index/checkpoint_digests.h"
#include "index/checkpoint_water.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

namespace fs = std::filesystem;

// What stands where a checkpoint's file should: each is refused at once,
// with its reason, and nothing is read without bound (a link to /dev/zero
// would never end, a FIFO's open would never return).
TEST(CheckpointFiles, OnlyARegularFileWithinItsBoundIsRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int err;  // 0: read
  };
  constexpr uint64_t kBound = 4096;
  const Case cases[] = {
      {"a regular file at its bound", [](const fs::path& p) { ASSERT_FALSE(write_file(p, std::string(kBound, '7'))); },
       0},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ELOOP},
      {"a link to a regular file", [](const fs::path& p) {
         ASSERT_FALSE(write_file(p.string() + ".target", "42"));
         fs::create_symlink(p.string() + ".target", p);
       },
       ELOOP},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kNotRegularFile},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR},
      {"a file one byte past its bound",
       [](const fs::path& p) { ASSERT_FALSE(write_file(p, std::string(kBound + 1, '7'))); }, EFBIG},
      {"a huge sparse file",
       [](const fs::path& p) {
         ASSERT_FALSE(write_file(p, ""));
         fs::resize_file(p, uint64_t{1} << 40);
       },
       EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelkor::testing::TempDir d;
    const fs::path p = d / "water.txt";
    c.make(p);
    auto whole = read_file(p, kBound);
    size_t pieces = 0;
    auto streamed = read_pieces(
        p,
        [&](std::string_view) {
          ++pieces;
          return true;
        },
        kBound);
    if (c.err == 0) {
      ASSERT_TRUE(whole.has_value()) << os_text(whole.error());
      EXPECT_EQ(whole->size(), kBound);
      EXPECT_FALSE(streamed);
      continue;
    }
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), c.err) << os_text(whole.error());
    EXPECT_EQ(streamed, std::optional<int>(c.err));
    EXPECT_EQ(pieces, 0u);
  }
  EXPECT_EQ(os_text(kNotRegularFile), "not a regular file");
}

TEST(CheckpointFiles, ReadingStopsWhenTheTakerSaysSo) {
  zelkor::testing::TempDir d;
  ASSERT_FALSE(write_file(d / "f", std::string(1 << 20, 'x')));
  size_t pieces = 0;
  EXPECT_EQ(read_pieces(d / "f",
                        [&](std::string_view) {
                          ++pieces;
                          return false;
                        }),
            std::optional<int>(ECANCELED));
  EXPECT_EQ(pieces, 1u);
}

// The digest check of a checkpoint whose load has failed no longer matters:
// it stops at the first piece it reads rather than read every file whole,
// and says so; the same check left to run finds the files it listed.
TEST(CheckpointFiles, AnAbandonedDigestCheckStopsReading) {
  zelkor::testing::TempDir d;
  fs::create_directories(d / "properties");
  ASSERT_FALSE(write_file(d / "properties" / "6a", std::string(1 << 20, 'k')));
  ASSERT_FALSE(write_file(d / "water.txt", "42"));
  ASSERT_TRUE(write_checkpoint_digests(d.path()).has_value());
  std::atomic<bool> abandoned{false};
  EXPECT_EQ(checkpoint_files_mismatch(d.path(), &abandoned), std::nullopt);
  abandoned = true;
  EXPECT_EQ(checkpoint_files_mismatch(d.path(), &abandoned), "properties/6a: " + os_text(ECANCELED));
}

// The digest check reads no file further than its listed size, and takes
// no listed size past what the file's kind holds: a huge water.txt is
// refused from its size, before a byte of it is read.
TEST(CheckpointFiles, TheDigestCheckHoldsEachFileToItsSizeAndItsKindsBound) {
  constexpr uint64_t kHuge = uint64_t{1} << 40;
  zelkor::testing::TempDir d;
  ASSERT_FALSE(write_file(d / "water.txt", "42"));
  ASSERT_TRUE(write_checkpoint_digests(d.path()).has_value());
  fs::resize_file(d / "water.txt", kHuge);
  EXPECT_EQ(checkpoint_files_mismatch(d.path()), fmt::format("water.txt: {} bytes, listed 2", kHuge));
  // A list that claims a size past the kind's bound is refused from it.
  constexpr uint64_t kPastBound = uint64_t{1} << 20;
  fs::resize_file(d / "water.txt", kPastBound);
  auto listed = parse_digests(*read_file(d / "digests.txt"));
  ASSERT_TRUE(listed);
  (*listed)[0].size = kPastBound;
  ASSERT_FALSE(write_file(d / "digests.txt", format_digests(*listed)));
  EXPECT_EQ(checkpoint_files_mismatch(d.path()),
            fmt::format("water.txt: listed {} bytes, past the 4096 its kind holds", kPastBound));
  // The reads themselves stop at the listed size: a file that grew past
  // it since the list was compared is refused as too large.
  (*listed)[0].size = 2;
  EXPECT_EQ(checkpoint_digests_mismatch(d.path(), *listed), "water.txt: " + os_text(EFBIG));
}

// A mapped file is opened as every checkpoint file is read: a regular file
// within its bound, its bytes in place; anything else is the errno.
TEST(CheckpointFiles, AMappedFileIsARegularFileWithinItsBound) {
  zelkor::testing::TempDir d;
  ASSERT_FALSE(write_file(d / "seg", "segment bytes"));
  ASSERT_FALSE(write_file(d / "empty", ""));
  fs::create_directories(d / "dir");
  fs::create_symlink(d / "seg", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    uint64_t max_bytes;
    std::variant<std::string, int> expected;  // the bytes, or the errno
  };
  const Case cases[] = {
      {"seg", 13, std::string("segment bytes")},
      {"seg", 12, EFBIG},
      {"empty", 0, std::string()},
      {"missing", kNoReadLimit, ENOENT},
      {"dir", kNoReadLimit, EISDIR},
      {"link", kNoReadLimit, ELOOP},
      {"fifo", kNoReadLimit, kNotRegularFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} within {}", c.name, c.max_bytes));
    auto mapped = MappedFile::open(d / c.name, c.max_bytes);
    if (const int* err = std::get_if<int>(&c.expected)) {
      ASSERT_FALSE(mapped);
      EXPECT_EQ(mapped.error(), *err);
    } else {
      ASSERT_TRUE(mapped) << os_text(mapped.error());
      const auto bytes = mapped->bytes();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::get<std::string>(c.expected));
    }
  }
}

// The water mark of a checkpoint whose water.txt is not a file it wrote is
// an error the start treats as no water mark: it returns at once.
TEST(CheckpointFiles, AWaterMarkThatIsNoRegularFileIsAnErrorNotAHang) {
  for (const bool fifo : {true, false}) {
    zelkor::testing::TempDir d;
    ASSERT_FALSE(write_file(d / "COMPLETE", "1"));
    if (fifo) {
      ASSERT_EQ(::mkfifo((d / "water.txt").c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", d / "water.txt");
    }
    auto got = checkpoint_water(d.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), model::KError::store(fmt::format("read checkpoint water: {}",
                                                            os_text(fifo ? kNotRegularFile : ELOOP))));
  }
}

// The names and kinds a checkpoint writes, at every depth.
TEST(CheckpointFiles, TheEntriesACheckpointWrites) {
  struct Case {
    const char* rel;
    std::optional<bool> folder;  // nullopt: no checkpoint writes it
  };
  const Case cases[] = {
      {"vectors", true},
      {"text", true},
      {"properties", true},
      {"water.txt", false},
      {"chain.txt", false},
      {"digests.txt", false},
      {"COMPLETE", false},
      {"vectors/index.hnsw", false},
      {"vectors/meta.json", false},
      {"vectors/manifest.json", false},
      {"text/meta.json", false},
      {"text/.managed.json", false},
      {"text/.quarlen-writer.lock", false},
      {"text/.quarlen-meta.lock", false},
      {"text/.tmpA1b2C3", false},
      {"text/0123456789abcdef0123456789abcdef.idx", false},
      {"text/0123456789abcdef0123456789abcdef.fieldnorm", false},
      {"text/0123456789abcdef0123456789abcdef.7.del", false},
      {"properties/62795f6772", false},
      {"notes.txt", std::nullopt},
      {"vectors/mine.txt", std::nullopt},
      {"vectors/index.hnsw/x", std::nullopt},
      {"text/0123456789ABCDEF0123456789abcdef.idx", std::nullopt},
      {"text/0123456789abcdef0123456789abcdef.idy", std::nullopt},
      {"text/0123456789abcdef0123456789abcdef..del", std::nullopt},
      {"text/.tmpA1b2C", std::nullopt},
      {"text/sub", std::nullopt},
      {"properties/abc", std::nullopt},
      {"properties/6G", std::nullopt},
      {"properties/", std::nullopt},
      {"water.txt/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto entry = checkpoint_entry(c.rel);
    ASSERT_EQ(entry.has_value(), c.folder.has_value());
    if (entry) {
      EXPECT_EQ(entry->folder, *c.folder);
    }
  }
  EXPECT_EQ(checkpoint_read_limit("water.txt"), 4096u);
  EXPECT_EQ(checkpoint_read_limit("vectors/index.hnsw"), kNoReadLimit);
  EXPECT_EQ(checkpoint_read_limit("text/meta.json"), uint64_t{64} << 20);
  EXPECT_EQ(checkpoint_read_limit("text/0123456789abcdef0123456789abcdef.store"), kNoReadLimit);
  EXPECT_EQ(checkpoint_read_limit("notes.txt"), kNoReadLimit);
}

}  // namespace
}  // namespace zelkor::index
