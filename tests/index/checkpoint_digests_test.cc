// The digest list of the index checkpoint: its text, its parser, and the
// check that a start makes of every file against it.

#include "index/checkpoint_digests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "common/sha256.h"
#include "index/checkpoint_files.h"
#include "index/checkpoint_water.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

namespace fs = std::filesystem;

// The digest as the list spells it: 64 lower-case hex digits.
std::string hex_of(std::string_view bytes) { return format_chain(common::sha256(bytes)); }

TEST(CheckpointDigests, TheListIsOneLinePerFileInPathOrder) {
  zelkor::testing::TempDir tmp;
  const fs::path d = tmp.path();
  fs::create_directories(d / "vectors");
  fs::create_directories(d / "properties");  // empty: lists nothing
  // `write_file` returns something that tests true on failure, hence ASSERT_FALSE;
  // `write_checkpoint_digests` tests true on success.
  ASSERT_FALSE(write_file(d / "water.txt", "42"));
  ASSERT_FALSE(write_file(d / "vectors" / "index.hnsw", "graph"));
  // Here the file is already on disk when the list is made, so its absence from the list shows
  // that it is skipped by name and not merely because it comes later.
  ASSERT_FALSE(write_file(d / "COMPLETE", "1"));  // written after the list: not in it
  ASSERT_TRUE(write_checkpoint_digests(d));
  const std::string list = *read_file(d / "digests.txt");
  // The files were written in the opposite order, so the order of the lines comes from sorting the
  // paths. The number is the file's size in bytes: 5 for "graph", 2 for "42".
  EXPECT_EQ(list, hex_of("graph") + "  5  vectors/index.hnsw\n" + hex_of("42") + "  2  water.txt\n");
  auto parsed = parse_digests(list);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], (FileDigest{"vectors/index.hnsw", common::sha256("graph"), 5}));
  EXPECT_EQ(format_digests(*parsed), list);
  // No mismatch also means that COMPLETE and the list itself, both present but unlisted, are not
  // reported as extra files.
  EXPECT_EQ(checkpoint_files_mismatch(d), std::nullopt);
  // Writing the list again over a checkpoint that has one lists the same.
  ASSERT_TRUE(write_checkpoint_digests(d));
  // The first list was on disk during the second run; had it been taken for a checkpoint file, it
  // would now have a line of its own.
  EXPECT_EQ(*read_file(d / "digests.txt"), list);
}

TEST(CheckpointDigests, TheParserTakesOnlyTheExactLayout) {
  // Any well-formed digest would do, since the parser sees only text and never compares it with a
  // file. That is why the sizes below can vary freely.
  const std::string a = hex_of("a");
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  const std::string layout = "line 1: not a digest, a size and a path, two spaces apart";
  const std::string bad_size = "line 1: the size is not decimal digits of a 64-bit count";
  // Each count has one accepted spelling, so signs and leading zeros are refused. The limit is
  // exact: 18446744073709551615 is the largest 64-bit count, and one more is an error. Paths must
  // be relative, with no empty, "." or ".." part, which keeps them inside the checkpoint
  // directory; a name that merely starts with a dot is fine. Paths must strictly ascend, so a
  // single comparison with the line before catches both wrong order and duplicates.
  const Case cases[] = {
      {"empty", "", ""},
      {"one file", a + "  1  water.txt\n", ""},
      {"an empty file", a + "  0  water.txt\n", ""},
      {"the largest size", a + "  18446744073709551615  water.txt\n", ""},
      {"a nested path", a + "  2  text/.managed.json\n", ""},
      {"no line feed at the end", a + "  1  water.txt", "line 1: no line feed at its end"},
      {"one space", a + " 1  water.txt\n", layout},
      {"one space before the path", a + "  1 water.txt\n", layout},
      {"no size (a list of before sizes were kept)", a + "  water.txt\n", layout},
      {"no path", a + "  1  \n", layout},
      {"short digest", a.substr(2) + "  1  water.txt\n", layout},
      {"upper-case digest", std::string(64, 'A') + "  1  water.txt\n",
       "line 1: the digest is not 64 lower-case hex digits"},
      {"not hex", std::string(63, '0') + "g  1  water.txt\n", "line 1: the digest is not 64 lower-case hex digits"},
      {"a size with a leading zero", a + "  01  water.txt\n", bad_size},
      {"a signed size", a + "  +1  water.txt\n", bad_size},
      {"a size past 64 bits", a + "  18446744073709551616  water.txt\n", bad_size},
      {"a size that is no number", a + "  x  water.txt\n", bad_size},
      {"absolute path", a + "  1  /etc/passwd\n", "line 1: bad path"},
      {"parent part", a + "  1  text/../../x\n", "line 1: bad path"},
      {"dot part", a + "  1  ./water.txt\n", "line 1: bad path"},
      {"empty part", a + "  1  text//meta.json\n", "line 1: bad path"},
      {"trailing slash", a + "  1  text/\n", "line 1: bad path"},
      {"NUL in the path", a + "  1  wa" + std::string(1, '\0') + "ter.txt\n", "line 1: bad path"},
      {"out of order", a + "  1  water.txt\n" + a + "  1  chain.txt\n", "line 2: path not after the line before's"},
      {"twice", a + "  1  water.txt\n" + a + "  1  water.txt\n", "line 2: path not after the line before's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_digests(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      // What parses must format back to the same bytes, so the accepted layout is exactly the one
      // that gets written.
      EXPECT_EQ(format_digests(*parsed), c.text);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// Any file that is not the one the list names makes the check fail, and
// the first fault is named.
TEST(CheckpointDigests, EveryFileIsCheckedAgainstTheList) {
  struct Case {
    const char* name;
    // Applied to a finished checkpoint, with both its list and COMPLETE in place.
    std::function<void(const fs::path&)> change;
    std::optional<std::string> mismatch;
  };
  // Makes a change that replaces one file's content. The captured pointers stay valid because the
  // arguments are string literals.
  const auto put = [](const char* name, const char* bytes) {
    return [=](const fs::path& d) { ASSERT_FALSE(write_file(d / name, bytes)); };
  };
  // The system's own wording is looked up, so the expected text does not depend on the platform.
  const std::string enoent = os_text(ENOENT);
  // The size is reported before the digest: "{" is 1 byte against the 2 listed, while "{]" keeps
  // the length of "{}" and only its digest gives it away. An emptied list still parses, as a list
  // of no files, so the fault is the first file found unlisted; text/meta.json comes before
  // water.txt.
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, std::nullopt},
      {"COMPLETE rewritten", put("COMPLETE", "x"), std::nullopt},
      {"a flipped byte", put("text/meta.json", "{]"), "text/meta.json: digest differs"},
      {"cut short", put("text/meta.json", "{"), "text/meta.json: 1 bytes, listed 2"},
      {"grown", put("text/meta.json", "{}}"), "text/meta.json: 3 bytes, listed 2"},
      {"emptied", put("water.txt", ""), "water.txt: 0 bytes, listed 1"},
      {"deleted", [](const fs::path& d) { fs::remove(d / "water.txt"); }, "water.txt: missing"},
      {"a file added", put("text/extra", ""), "text/extra: not listed"},
      {"a file in a new directory", [](const fs::path& d) {
         fs::create_directories(d / "properties");
         ASSERT_FALSE(write_file(d / "properties" / "6e", "ZLPI"));
       },
       "properties/6e: not listed"},
      {"a symbolic link in place of a file",
       [](const fs::path& d) {
         // The original has to go first, as a link can't be created over an existing name. The
         // link leads to a readable file, yet it is refused for being a link.
         fs::remove(d / "water.txt");
         fs::create_symlink(d / "text" / "meta.json", d / "water.txt");
       },
       "water.txt: not a regular file"},
      {"the list deleted", [](const fs::path& d) { fs::remove(d / "digests.txt"); }, "digests.txt: " + enoent},
      {"the list damaged", put("digests.txt", "junk\n"),
       "digests.txt: line 1: not a digest, a size and a path, two spaces apart"},
      {"the list emptied", put("digests.txt", ""), "text/meta.json: not listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for every case, so that one change does not carry over into the next.
    zelkor::testing::TempDir tmp;
    const fs::path d = tmp.path();
    fs::create_directories(d / "text");
    ASSERT_FALSE(write_file(d / "text" / "meta.json", "{}"));
    ASSERT_FALSE(write_file(d / "water.txt", "7"));
    ASSERT_TRUE(write_checkpoint_digests(d));
    ASSERT_FALSE(write_file(d / "COMPLETE", "1"));
    c.change(d);
    EXPECT_EQ(checkpoint_files_mismatch(d), c.mismatch);
  }
}

// The list of one checkpoint does not cover another's files, even of the
// same store: the water mark differs, and with it the list.
TEST(CheckpointDigests, AListFromAnotherCheckpointFails) {
  zelkor::testing::TempDir tmp;
  for (const char* name : {"a", "b"}) {
    fs::create_directories(tmp / name);
    // Both files are one byte long, so the sizes agree and only the digest can tell the two
    // checkpoints apart.
    ASSERT_FALSE(write_file(tmp / name / "water.txt", name));
    ASSERT_TRUE(write_checkpoint_digests(tmp / name));
  }
  // The second directory already has its own list, and without this option copy_file fails on an
  // existing target.
  fs::copy_file(tmp / "a" / "digests.txt", tmp / "b" / "digests.txt", fs::copy_options::overwrite_existing);
  EXPECT_EQ(checkpoint_files_mismatch(tmp / "b"), "water.txt: digest differs");
}

TEST(CheckpointDigests, AnUnreadableFileFailsTheWrite) {
  zelkor::testing::TempDir tmp;
  ASSERT_FALSE(write_file(tmp / "water.txt", "1"));
  // A link to nothing stands in for a file that can't be read.
  fs::create_symlink(tmp / "nowhere", tmp / "chain.txt");
  auto written = write_checkpoint_digests(tmp.path());
  ASSERT_FALSE(written);
  // The write fails and names the file; it does not leave the entry out and produce a list that
  // looks complete.
  EXPECT_EQ(written.error(), model::KError::store("digest checkpoint file chain.txt: not a regular file"));
}

}  // namespace
}  // namespace zelkor::index
