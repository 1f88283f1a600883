// Which paths the storage opener opens or refuses, with which texts, and the
// configuration an opened store runs with.

#include "query/storage_opener.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "storage/db.h"
#include "support/temp_dir.h"

namespace zelkor::query {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::TempDir;

// Reads the file whole in binary mode, so NUL bytes survive. The empty braces make the
// end-of-stream iterator. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Has the signature of Case::error below, so the table can name it directly. Every refusal for a
// missing or unusable CURRENT must match this text in full.
std::string no_current(const fs::path& p) {
  return "STORE: " + p.string() + " is a directory but not an zelkor-v2 database (no CURRENT)";
}

// Returns void because ASSERT_TRUE leaves the function it stands in. A failed write therefore ends
// this helper, not the calling test. The reopen test relies on the pair k and v written here.
void write_and_read_back(storage::StorageEngine& engine) {
  storage::WriteBatch b;
  b.put("k", "v");
  ASSERT_TRUE(engine.write_batch(b));
  EXPECT_EQ(*engine.get("k"), common::Bytes("v"));
}

TEST(StorageOpener, TheEmptyPathIsRefused) {
  auto engine = open_engine("");
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().to_string(), "STORE: the database path is empty");
}

// Each case gets a fresh directory, lays out its path, records what is there, opens it, and then
// expects either a working store or an exact error with the disk as it was.
TEST(StorageOpener, PathsAreOpenedOrRefusedInOrder) {
  struct Case {
    const char* what;
    std::function<fs::path(const TempDir&)> make;  // lays out the path, returns it
    std::function<std::string(const fs::path&)> error;  // empty text: opens
  };
  const std::vector<Case> cases = {
      {"missing path is created", [](const TempDir& d) { return d / "db"; }, nullptr},
      {"missing parents are created", [](const TempDir& d) { return d / "a" / "b" / "db"; }, nullptr},
      // What a first open killed part way leaves: the engine finishes it.
      {"empty directory",
       [](const TempDir& d) {
         fs::create_directory(d / "db");
         return d / "db";
       },
       nullptr},
      {"directory with the creation's LOCK, empty log and temporary manifest",
       [](const TempDir& d) {
         // A temporary ofstream with nothing written creates a file of zero bytes.
         fs::create_directory(d / "db");
         std::ofstream(d / "db" / "LOCK");
         std::ofstream(d / "db" / "WAL-000001.log");
         // The name has the shape that publish_temp_path gives: a dot, the target's name, .tmp.
         // and a process id, here 77.
         std::ofstream(d / "db" / ".MANIFEST-000001.tmp.77") << "ZLMV";
         return d / "db";
       },
       nullptr},
      {"directory with the creation's files and a log holding bytes",
       [](const TempDir& d) {
         fs::create_directory(d / "db");
         std::ofstream(d / "db" / "LOCK");
         // Here the log is not empty. Four bytes in it are enough to turn the accepted layout
         // above into a refusal.
         std::ofstream(d / "db" / "WAL-000001.log") << "ZLWF";
         return d / "db";
       },
       no_current},
      {"directory with a file of the user's",
       [](const TempDir& d) {
         fs::create_directory(d / "db");
         // The file is empty, so it is its name alone that marks the directory as holding
         // something else.
         std::ofstream(d / "db" / "notes.txt");
         return d / "db";
       },
       no_current},
      {"directory with other files but no CURRENT",
       [](const TempDir& d) {
         fs::create_directory(d / "db");
         std::ofstream(d / "db" / "MANIFEST-000001") << "x";
         return d / "db";
       },
       no_current},
      {"CURRENT is a directory",
       [](const TempDir& d) {
         fs::create_directories(d / "db" / "CURRENT");
         return d / "db";
       },
       no_current},
      // What is not a regular file is looked at without waiting on it.
      {"CURRENT is a FIFO",
       [](const TempDir& d) {
         // A plain open of a FIFO for reading waits for a writer. None ever comes here, so an
         // opener that waited would hang the test.
         fs::create_directory(d / "db");
         ::mkfifo((d / "db" / "CURRENT").c_str(), 0644);
         return d / "db";
       },
       no_current},
      {"CURRENT is a link to /dev/zero",
       [](const TempDir& d) {
         fs::create_directory(d / "db");
         // Reads of /dev/zero never reach an end, so an opener that read CURRENT through the link
         // until end of file would not return.
         fs::create_symlink("/dev/zero", d / "db" / "CURRENT");
         return d / "db";
       },
       no_current},
      {"the creation's files with its first manifest a FIFO",
       [](const TempDir& d) {
         fs::create_directory(d / "db");
         // The empty log by itself belongs to a creation cut short. It is the FIFO at the
         // manifest's name that rules this layout out.
         std::ofstream(d / "db" / "WAL-000001.log");
         ::mkfifo((d / "db" / "MANIFEST-000001").c_str(), 0644);
         return d / "db";
       },
       no_current},
      {"regular file",
       [](const TempDir& d) {
         // The length is given because the literal holds a NUL: 6 + 1 + 5 = 12 bytes. Without it
         // the string would end after "legacy".
         std::ofstream(d / "db", std::ios::binary) << std::string("legacy\0bytes", 12);
         return d / "db";
       },
       [](const fs::path& p) {
         return "STORE: " + p.string() +
                " is a legacy storage file — storage V2 is the only engine (launch S-02): migrate a v1 WAL "
                "with zelkor_storage_v2::migration::migrate_v1_wal, or start fresh at a new path";
       }},
      {"a NUL byte in the path", [](const TempDir& d) { return d / std::string("cut\0rest", 8); },
       [](const fs::path&) { return std::string("STORE: the database path holds an embedded null character"); }},
      {"metadata unreadable (a file in the way): the engine's own error",
       [](const TempDir& d) {
         // The path asked for lies below a regular file, so no directory can be made there and the
         // system answers ENOTDIR.
         std::ofstream(d / "file") << "x";
         return d / "file" / "db";
       },
       [](const fs::path& p) {
         return "STORE: zelkor-v2: io: create " + p.string() + ": Not a directory";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = c.make(dir);
    // Taken before the open, to compare with afterwards. A path that runs through a regular file
    // counts as not existing here and does not throw.
    const bool existed = fs::exists(path);
    const bool was_file = fs::is_regular_file(path);
    const std::string before = was_file ? read_file(path) : "";
    std::vector<fs::path> entries_before;
    // Only the paths of the entries are recorded, not their contents. That shows a file added,
    // removed or renamed by a refused open.
    if (fs::is_directory(path)) {
      for (const auto& e : fs::recursive_directory_iterator(path)) entries_before.push_back(e.path());
    }

    auto engine = open_engine(path);
    // A nullptr in the table becomes an empty std::function, which tests false. Such a case
    // expects the open to succeed.
    if (!c.error) {
      ASSERT_TRUE(engine) << engine.error().to_string();
      // CURRENT is the file whose absence the refusals name, so a store that has been opened must
      // have it, also when it started from an empty or half-made directory.
      EXPECT_TRUE(fs::is_regular_file(path / "CURRENT"));
      write_and_read_back(**engine);
      continue;
    }
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().to_string(), c.error(path));
    // A refusal changes nothing on disk.
    EXPECT_EQ(fs::exists(path), existed);
    if (was_file) {
      EXPECT_EQ(read_file(path), before);
    }
    if (fs::is_directory(path)) {
      std::vector<fs::path> entries_after;
      for (const auto& e : fs::recursive_directory_iterator(path)) entries_after.push_back(e.path());
      EXPECT_EQ(entries_after, entries_before);
    }
  }
}

TEST(StorageOpener, AnOpenedStoreReopensWithItsData) {
  TempDir dir;
  {
    // The inner scope destroys the first engine before the second open. Were it still alive, the
    // second open would fail with the lock error tested below.
    auto engine = open_engine(dir / "db");
    ASSERT_TRUE(engine) << engine.error().to_string();
    write_and_read_back(**engine);
  }
  auto again = open_engine(dir / "db");
  ASSERT_TRUE(again) << again.error().to_string();
  // The inner star unwraps the open's result, the arrow goes through the engine pointer, and the
  // outer star unwraps what get returns.
  EXPECT_EQ(*(*again)->get("k"), common::Bytes("v"));
}

TEST(StorageOpener, ADirectoryHeldByAnotherOpenReportsTheLockError) {
  TempDir dir;
  auto first = open_engine(dir / "db");
  ASSERT_TRUE(first) << first.error().to_string();
  // The first handle is still alive, so this open must fail. Both opens come from one process,
  // which shows that the lock is held per open and not per process, whatever the text says.
  auto second = open_engine(dir / "db");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "STORE: zelkor-v2: locked: database directory is held by another process: " + (dir / "db").string() +
                " (WouldBlock)");
  // The first handle is untouched by the refused open.
  write_and_read_back(**first);
}

TEST(StorageOpener, AnOpenedEngineRunsWithTheFixedConfiguration) {
  TempDir dir;
  auto engine = open_engine(dir / "db");
  ASSERT_TRUE(engine) << engine.error().to_string();
  // The arrow reaches into the open's result, so get() here is the smart pointer's and not the
  // engine's lookup. The cast is needed because the configuration is reached through the concrete
  // engine type.
  auto* v2 = dynamic_cast<storage::ZelkorStorageEngineV2*>(engine->get());
  ASSERT_NE(v2, nullptr);
  const storage::Config& c = v2->db().config();
  EXPECT_EQ(c.path, dir / "db");
  EXPECT_EQ(c.group_commit_window, std::chrono::nanoseconds(0));
  // In binary units the byte limits below are 64 MiB for a memtable flush, 16 KiB for a block, 16
  // MiB for a group commit, 8 MiB for the block cache, 256 MiB for compaction backpressure, 64 MiB
  // for a compaction target and 16 MiB for the checkpoint log.
  EXPECT_EQ(c.memtable_flush_bytes, 67'108'864u);
  EXPECT_EQ(c.target_block_size, 16'384u);
  EXPECT_EQ(c.group_commit_max_ops, 4'096u);
  EXPECT_EQ(c.group_commit_max_bytes, 16'777'216u);
  EXPECT_EQ(c.block_cache_bytes, 8'388'608u);
  EXPECT_EQ(c.compaction_trigger, 4u);
  EXPECT_EQ(c.compaction_ratio, 1u);
  EXPECT_EQ(c.compaction_backpressure_bytes, 268'435'456u);
  EXPECT_EQ(c.compaction_target_bytes, 67'108'864u);
  EXPECT_EQ(c.checkpoint_log_bytes, 16'777'216u);
  EXPECT_EQ(c.read_trace_period, 0u);
  EXPECT_TRUE(c.background_compaction);
  EXPECT_FALSE(c.wal_fail_next);
  EXPECT_EQ(c.durability, storage::DurabilityMode::PerWrite);
}

// A name that is not UTF-8 is opened as given, not under a rewrite of it
// with U+FFFD, which would be another directory than the one checked.
TEST(StorageOpener, APathThatIsNotUtf8IsOpenedByteForByte) {
  TempDir dir;
  // Neither ff nor fe can occur in UTF-8. A lossy conversion would put one U+FFFD, the bytes ef bf
  // bd, in place of each, which gives the name built below.
  const fs::path path = dir / std::string("db\xff\xfe");
  // A directory under the rewritten name holds a foreign file.
  const fs::path lossy = dir / "db\xef\xbf\xbd\xef\xbf\xbd";
  fs::create_directory(lossy);
  std::ofstream(lossy / "CURRENT") << "foreign";
  auto engine = open_engine(path);
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(path / "CURRENT"));
  EXPECT_EQ(read_file(lossy / "CURRENT"), "foreign");
  // Opening a store takes a LOCK file in its directory, so its absence shows that the lookalike
  // was not opened.
  EXPECT_FALSE(fs::exists(lossy / "LOCK"));
}

}  // namespace
}  // namespace zelkor::query
