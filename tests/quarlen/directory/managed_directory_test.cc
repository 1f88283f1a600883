// The managed directory: what .managed.json holds after each registration,
// how often it is saved and the directory synced, the footer added on
// writing and checked on reading, and the refusal of damaged records.

#include "quarlen/directory/managed_directory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <random>

#include "directory_test_util.h"
#include "quarlen/common/footer.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "storage/fuzz_iters.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen {
namespace {

using namespace dtest;

// Drives a ManagedDirectory over an in-memory directory and compares what its calls return with
// the raw bytes left underneath and with a tally of the writes and syncs it made. The wrapper gets
// a clone that shares its files with ram_, so a test can look past the wrapper, plant a damaged
// file before wrapping, or wrap again to stand for a reopening. The failure flags sit beside the
// tallies in one shared object, so they also take effect on a directory that is already wrapped.
// Tests of damaged records wrap the clone directly, as they need no tallies.
class ManagedDirectoryTest : public ::testing::Test {
 protected:
  ManagedDirectory wrap() {
    auto managed = ManagedDirectory::wrap(std::make_unique<CountingDirectory>(ram_.box_clone(), counts_));
    // An ASSERT would not compile here, because it returns from the function without a value.
    EXPECT_TRUE(managed) << managed.error().debug();
    return std::move(*managed);
  }
  std::string managed_json() const {
    // Reads through ram_, so the text is the stored bytes. The marker keeps a list that was never
    // saved apart from a saved empty one, which would be "[]" and a line break.
    auto content = ram_.atomic_read(".managed.json");
    return content ? text_of(*content) : "<absent>";
  }
  // Counts only writes of the list itself, so an atomic write of another file, such as meta.json,
  // leaves the number alone.
  int saves() const { return counts_->atomic_writes[".managed.json"]; }

  RamDirectory ram_;
  std::shared_ptr<CountingDirectory::Counts> counts_ = std::make_shared<CountingDirectory::Counts>();
};

TEST_F(ManagedDirectoryTest, EachNewNameIsSavedAndOnlyTheFirstSynced) {
  auto dir = wrap();
  EXPECT_EQ(managed_json(), "<absent>");
  struct Step {
    const char* name;
    const char* json;
    int saves;
    int syncs;
  };
  // The steps build on each other: json is the whole list after the step, and saves and syncs are
  // running totals. a.idx is registered second but listed first, because the set is ordered.
  // Repeating b.idx adds no save, nor do the two names that start with a dot, so the total stays
  // at 2 until the quoted name makes it 3.
  const std::vector<Step> steps = {
      {"b.idx", "[\"b.idx\"]\n", 1, 1},
      {"a.idx", "[\"a.idx\",\"b.idx\"]\n", 2, 1},
      {"b.idx", "[\"a.idx\",\"b.idx\"]\n", 2, 1},
      {".quarlen-writer.lock", "[\"a.idx\",\"b.idx\"]\n", 2, 1},
      {".managed.json", "[\"a.idx\",\"b.idx\"]\n", 2, 1},
      {"x \"quoted\".pos", "[\"a.idx\",\"b.idx\",\"x \\\"quoted\\\".pos\"]\n", 3, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Registration also succeeds for a name that is left out of the list, so callers need not
    // filter their names first.
    ASSERT_TRUE(dir.register_file_as_managed(s.name));
    EXPECT_EQ(managed_json(), s.json);
    EXPECT_EQ(saves(), s.saves);
    EXPECT_EQ(counts_->syncs, s.syncs);
  }
}

// A segment's files are listed together: one save for all the new names
// of a call, none when every name is listed already, and the sync only
// for the call that gave the set its first names.
TEST_F(ManagedDirectoryTest, SeveralNamesAreListedWithOneSave) {
  auto dir = wrap();
  struct Step {
    std::vector<fs::path> names;
    const char* json;
    int saves;
    int syncs;
  };
  // Totals run on from step to step here too. The empty call writes nothing, so the file is still
  // absent and the one sync falls to the second step. The fourth step mixes a listed name, two new
  // ones and a repeat, and costs a single save, from 1 to 2.
  const std::vector<Step> steps = {
      {{}, "<absent>", 0, 0},
      {{"c.idx", "a.idx", ".lock"}, "[\"a.idx\",\"c.idx\"]\n", 1, 1},
      {{"a.idx", "c.idx"}, "[\"a.idx\",\"c.idx\"]\n", 1, 1},
      {{"a.idx", "b.pos", "d.term", "b.pos"}, "[\"a.idx\",\"b.pos\",\"c.idx\",\"d.term\"]\n", 2, 1},
      {{".managed.json"}, "[\"a.idx\",\"b.pos\",\"c.idx\",\"d.term\"]\n", 2, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(dir.register_files_as_managed(steps[i].names));
    EXPECT_EQ(managed_json(), steps[i].json);
    EXPECT_EQ(saves(), steps[i].saves);
    EXPECT_EQ(counts_->syncs, steps[i].syncs);
  }
}

// Names are written as the JSON writer writes a list of strings, whether
// they need escaping or not.
TEST_F(ManagedDirectoryTest, TheSavedListIsTheJsonWritersList) {
  // The name with a NUL needs its length of 6, or the string would end after "nul". The others
  // cover the short escapes, control characters, DEL, two-byte and three-byte UTF-8, and
  // punctuation that needs no escape. The empty name can be saved, although wrap refuses a record
  // that lists it.
  const std::vector<std::string> names = {
      "0123456789abcdef0123456789abcdef.idx", "quote\"d", "back\\slash", "tab\tnew\nline", std::string("nul\0in", 6),
      "soh\x01", "us\x1f", "del\x7f", "caf\xc3\xa9 \xe2\x82\xac", "/ and : ; {}[]", ""};
  std::set<fs::path> paths(names.begin(), names.end());
  ASSERT_TRUE(save_managed_paths(ram_, paths));
  nlohmann::json list = nlohmann::json::array();
  // Walks the same ordered set that was saved, so a mismatch points to the escaping or the layout
  // and not to the order.
  for (const fs::path& p : paths) list.push_back(p.native());
  EXPECT_EQ(managed_json(), list.dump() + "\n");
}

TEST_F(ManagedDirectoryTest, WritesRegisterTheirNames) {
  auto dir = wrap();
  write_file(dir, "seg.store", "docs");
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
  // The lock file's name starts with a dot, so taking the lock adds nothing to the list checked
  // below.
  auto lock = dir.acquire_lock(INDEX_WRITER_LOCK);
  ASSERT_TRUE(lock);
  EXPECT_EQ(managed_json(), "[\"meta.json\",\"seg.store\"]\n");
  // meta.json is written as it is, without a footer.
  EXPECT_EQ(text_of(*ram_.atomic_read("meta.json")), "{}");
}

TEST_F(ManagedDirectoryTest, TheSetSurvivesReopeningAndIsSharedByClones) {
  auto dir = wrap();
  ASSERT_TRUE(dir.register_file_as_managed("one"));
  auto clone = dir.box_clone();
  // The name goes in through the clone and is looked for through dir, which shows that both use
  // one set in memory.
  write_file(*clone, "two", "2");
  EXPECT_NE(dir.fmt().find("managed_paths: {\"one\", \"two\"}"), std::string::npos) << dir.fmt();
  // A second wrap shares no set with dir. It can learn the two names only from the list stored in
  // ram_.
  auto reopened = wrap();
  EXPECT_EQ(reopened.meta_informations()->info.managed_paths, (std::set<fs::path>{"one", "two"}));
}

TEST_F(ManagedDirectoryTest, ADeletedFileStaysListed) {
  auto dir = wrap();
  write_file(dir, "gone.del", "x");
  // Deleting drops the file but leaves both the set and its saved form alone, so a listed name
  // does not imply that the file exists.
  ASSERT_TRUE(dir.delete_file("gone.del"));
  EXPECT_EQ(dir.exists("gone.del"), false);
  EXPECT_EQ(managed_json(), "[\"gone.del\"]\n");
}

TEST_F(ManagedDirectoryTest, TheFooterIsAddedOnWritingAndStrippedOnReading) {
  auto dir = wrap();
  const std::string body = "hello, footer";
  write_file(dir, "f.idx", body);
  EXPECT_EQ(read_file(dir, "f.idx"), body);
  auto handle = dir.get_file_handle("f.idx");
  ASSERT_TRUE(handle);
  // The handle reports 13 bytes, the length of the body, so code that computes offsets from the
  // end never sees the footer.
  EXPECT_EQ((*handle)->len(), body.size());
  const std::string raw = read_file(ram_, "f.idx");
  // The checksum covers the body alone and not the footer that carries it.
  const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  const std::string json = footer_json(Footer{VERSION, static_cast<uint32_t>(crc)});
  EXPECT_EQ(raw.substr(0, body.size()), body);
  EXPECT_EQ(raw.substr(body.size(), json.size()), json);
  // The last 8 bytes are two 4-byte words, the length of the JSON and then the magic number, laid
  // out as in with_footer.
  EXPECT_EQ(raw.size(), body.size() + json.size() + 8);
}

// `body` followed by a footer that records index format `format`.
std::string with_footer(const std::string& body, uint32_t format) {
  Version v = VERSION;
  v.index_format_version = format;
  // The checksum is a plain 0 and not that of the body. Formats 4 and 7 are still read below, so
  // opening a file does not compare it.
  std::string json = footer_json(Footer{v, 0});
  std::string out = body + json;
  for (uint32_t word : {static_cast<uint32_t>(json.size()), kFooterMagic}) {
    // Each word goes out with its lowest byte first: a JSON length of 300, or 0x12C, becomes 2C 01
    // 00 00. The length and magic come last, where a reader can find them from the end of the
    // file.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
  }
  return out;
}

TEST_F(ManagedDirectoryTest, OnlyIndexFormatsFourToSevenAreRead) {
  auto dir = wrap();
  // 4 and 7 are the edges of the accepted range, 3 and 8 the first values outside it.
  for (uint32_t format : {3u, 4u, 7u, 8u}) {
    SCOPED_TRACE(format);
    const std::string name = "v" + std::to_string(format);
    // Written through ram_, because the wrapper would add a second footer on open_write and none
    // on atomic_write.
    ASSERT_TRUE(ram_.atomic_write(name, bytes_of(with_footer("body", format))));
    auto slice = dir.open_read(name);
    if (format == 4 || format == 7) {
      EXPECT_EQ(read_file(dir, name), "body");
      continue;
    }
    ASSERT_FALSE(slice);
    auto* inc = slice.error().get_if<OpenReadError::IncompatibleIndex>();
    ASSERT_NE(inc, nullptr) << slice.error().debug();
    // The error carries both sides, the format found in the file and the version of the library,
    // so a message can name the two.
    EXPECT_EQ(inc->incompatibility.index_version.index_format_version, format);
    EXPECT_EQ(inc->incompatibility.library_version, VERSION);
  }
}

TEST_F(ManagedDirectoryTest, AFileTooShortForAFooterIsAnIoErrorNamingIt) {
  auto dir = wrap();
  ASSERT_TRUE(ram_.atomic_write("tiny", bytes_of("ab")));
  auto slice = dir.open_read("tiny");
  ASSERT_FALSE(slice);
  auto* io = slice.error().get_if<OpenReadError::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->filepath, fs::path("tiny"));
  EXPECT_EQ(io->io_error.to_string(), "File corrupted. The file is smaller than 4 bytes (len=2).");
}

TEST_F(ManagedDirectoryTest, DamagedRecordsAreCorruptionNamingTheFile) {
  struct Case {
    std::string content;
    bool ok;
    std::set<fs::path> paths;
  };
  // Blanks around the list are accepted and a repeated name collapses into one. An empty record is
  // damage, unlike an absent one, from which the fixture's wrap starts with an empty set.
  const std::vector<Case> cases = {
      {"[]\n", true, {}},
      {" [\"a\", \"a\", \"b\"] ", true, {"a", "b"}},
      {"{}", false, {}},
      {"[1]", false, {}},
      {"[\"a\"", false, {}},
      {"", false, {}},
      {"[\"a\"] x", false, {}},
      {"[1e999999]", false, {}},  // a number beyond every type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(ram_.atomic_write(".managed.json", bytes_of(c.content)));
    auto managed = ManagedDirectory::wrap(ram_.box_clone());
    if (c.ok) {
      ASSERT_TRUE(managed) << managed.error().debug();
      EXPECT_EQ(managed->meta_informations()->info.managed_paths, c.paths);
      continue;
    }
    ASSERT_FALSE(managed);
    auto* corrupt = managed.error().get_if<DataCorruption>();
    ASSERT_NE(corrupt, nullptr) << managed.error().debug();
    EXPECT_EQ(corrupt->filepath, fs::path(".managed.json"));
    // Only the two ends are compared, which leaves the JSON parser free to word the middle.
    EXPECT_TRUE(corrupt->comment.starts_with("Managed file cannot be deserialized: ")) << corrupt->comment;
    EXPECT_TRUE(corrupt->comment.ends_with(". ")) << corrupt->comment;
  }
}

// Garbage collection deletes listed names: a name that is not a plain file
// of the folder would let a damaged record delete files elsewhere.
TEST_F(ManagedDirectoryTest, NamesOutsideTheFolderAreCorruption) {
  // Each pair is a record and the name as the error quotes it. In the first, one bad name refuses
  // the whole record although a.idx is fine. "sub/a.idx" stays inside the folder and is refused
  // all the same, because a listed name may have no folder part.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"(["a.idx", "/etc/victim"])", "\"/etc/victim\""},
      {R"(["../victim"])", "\"../victim\""},
      {R"([".."])", "\"..\""},
      {R"(["sub/a.idx"])", "\"sub/a.idx\""},
      {R"([".quarlen-writer.lock"])", "\".quarlen-writer.lock\""},
      {R"([".quarlen-meta.lock"])", "\".quarlen-meta.lock\""},
      {R"([".managed.json"])", "\".managed.json\""},
      {R"([""])", "\"\""},
  };
  for (const auto& [content, shown] : refused) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(ram_.atomic_write(".managed.json", bytes_of(content)));
    auto managed = ManagedDirectory::wrap(ram_.box_clone());
    ASSERT_FALSE(managed);
    auto* corrupt = managed.error().get_if<DataCorruption>();
    ASSERT_NE(corrupt, nullptr) << managed.error().debug();
    EXPECT_EQ(corrupt->filepath, fs::path(".managed.json"));
    EXPECT_EQ(corrupt->comment, "Managed file lists " + shown + ", which is not a file of the index folder.");
  }
  // Dots inside a plain name are fine.
  ASSERT_TRUE(ram_.atomic_write(".managed.json", bytes_of(R"(["a..b.idx", "meta.json"])")));
  EXPECT_TRUE(ManagedDirectory::wrap(ram_.box_clone()));
}

TEST_F(ManagedDirectoryTest, AnUnreadableRecordFailsTheWrap) {
  // A failed read must not pass for an absent record, which would start an empty set over a folder
  // that has files. It is also reported as a different error from damaged content.
  counts_->fail_atomic_read = true;
  auto managed = ManagedDirectory::wrap(std::make_unique<CountingDirectory>(ram_.box_clone(), counts_));
  ASSERT_FALSE(managed);
  EXPECT_TRUE(managed.error().is<OpenReadError>()) << managed.error().debug();
}

TEST_F(ManagedDirectoryTest, AFailedRegistrationFailsTheOpenAndKeepsTheName) {
  auto dir = wrap();
  // Set only after wrap, so that the list is read normally and just the saves fail.
  counts_->fail_atomic_write = true;
  auto writer = dir.open_write("w.idx");
  ASSERT_FALSE(writer);
  auto* io = writer.error().get_if<OpenWriteError::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->filepath, fs::path("w.idx"));
  // The name is registered before the file is created, so a failed save leaves no file that the
  // list does not know of.
  EXPECT_EQ(ram_.exists("w.idx"), false);
  EXPECT_FALSE(dir.atomic_write("meta.json", bytes_of("{}")));
  counts_->fail_atomic_write = false;
  // Both names stayed in the set in memory when their saves failed. Registering z, a new name,
  // triggers a save of the whole set, which brings them to the stored list.
  ASSERT_TRUE(dir.register_file_as_managed("z"));
  EXPECT_EQ(managed_json(), "[\"meta.json\",\"w.idx\",\"z\"]\n");
}

TEST_F(ManagedDirectoryTest, ANameThatIsNotUtf8CannotBeSaved) {
  // The byte 0xFF never occurs in UTF-8. One such name fails the whole save, even with a good name
  // beside it.
  auto saved = save_managed_paths(ram_, {fs::path("ok"), fs::path("bad\xFF")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(saved.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(ManagedOverFolderTest, OpeningRemovesLeftoverTemporaryFiles) {
  testing::TempDir folder;
  // ".tmp" with six letters or digits is the shape that gets removed; ".tmpkeep" has only four
  // after the prefix and stays. Each stream is a temporary that closes at the end of its
  // statement, before the folder is opened.
  std::ofstream(folder / ".tmpQ1w2E3") << "half-written meta";
  std::ofstream(folder / ".tmpkeep") << "not ours";
  auto mmap = MmapDirectory::open(folder.path());
  ASSERT_TRUE(mmap);
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*mmap));
  ASSERT_TRUE(managed);
  EXPECT_EQ(folder_names(folder.path()), (std::vector<std::string>{".tmpkeep"}));
  write_file(*managed, "s.idx", "x");
  EXPECT_EQ(read_disk(folder / ".managed.json"), "[\"s.idx\"]\n");
  EXPECT_EQ(read_file(*managed, "s.idx"), "x");
}

// A bounded mutation run over .managed.json: every input is refused as
// corruption or read into a set that saves and reads back unchanged.
TEST(ManagedJsonFuzzTest, MutatedRecordsAreRefusedOrRoundTrip) {
  const std::vector<std::string> seeds = {"[\"meta.json\",\"a.idx\"]\n", "[]", "[\"\\u00e9\\n\", \"x\"]"};
  std::mt19937_64 rng(testing::fuzz_seed(24));
  const uint64_t iters = testing::fuzz_iters(3000);
  for (uint64_t i = 0; i < iters; ++i) {
    std::string input = seeds[rng() % seeds.size()];
    // Applies one to four edits, each of which overwrites, inserts or removes one byte.
    for (int m = 1 + static_cast<int>(rng() % 4); m > 0; --m) {
      // An empty input takes position 0, since a remainder by zero is undefined. Only the
      // insertion can act on it.
      const size_t pos = input.empty() ? 0 : rng() % input.size();
      switch (rng() % 3) {
        case 0:
          if (!input.empty()) input[pos] = static_cast<char>(rng());
          break;
        case 1: input.insert(input.begin() + static_cast<ptrdiff_t>(pos), static_cast<char>(rng())); break;
        default:
          if (!input.empty()) input.erase(pos, 1);
      }
    }
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write(".managed.json", bytes_of(input)));
    auto managed = ManagedDirectory::wrap(ram.box_clone());
    if (!managed) {
      ASSERT_TRUE(managed.error().is<DataCorruption>()) << managed.error().debug();
      continue;
    }
    // A copy of the set, so the comparison below does not depend on the first directory.
    const auto paths = managed->meta_informations()->info.managed_paths;
    ASSERT_TRUE(save_managed_paths(ram, paths));
    auto again = ManagedDirectory::wrap(ram.box_clone());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->meta_informations()->info.managed_paths, paths);
  }
}

}  // namespace
}  // namespace zelkor::quarlen
