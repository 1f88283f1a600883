// A child process commits random batches of adds and deletes into an
// on-disk index and reports each commit; the parent kills it with SIGKILL
// at random points. The index must then hold exactly the documents of the
// last reported commit or of the one the child was making, and a new writer
// must open on it.
//
// The child announces what a commit will hold before making it ("next"
// with every key's count) and reports its stamp once it returned ("done").
// A random point is a random number of reported commits plus a short
// random delay, so a slow machine kills at the same points of the work.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "quarlen/directory/mmap_directory.h"
#include "quarlen/indexer/index_writer.h"
#include "quarlen/indexer/writer_test_index.h"
#include "storage/fuzz_iters.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen::indexer {
namespace {

using namespace wtest;
using Counts = std::map<std::string, size_t>;

constexpr int kKeys = 24;

std::vector<std::string> all_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("k" + std::to_string(i));
  return keys;
}

Result<Index> open_on_disk(const std::string& path) {
  auto mmap = MmapDirectory::open(path);
  if (!mmap) return std::unexpected(QuarlenError(mmap.error()));
  return Index::open(std::make_unique<MmapDirectory>(*mmap));
}

std::string encode(const Counts& counts) {
  std::string out;
  for (const auto& [k, n] : counts) out += " " + k + "=" + std::to_string(n);
  return out;
}

// The child: commits random batches until killed. Reports go to the
// descriptor in $ZK_CRASH_FD as "next <counts>" and "done <opstamp>" lines.
TEST(WriterCrashChild, CommitsUntilKilled) {
  const char* dir = std::getenv("ZK_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs as the child of IndexWriterCrashTest";
  FILE* out = ::fdopen(std::atoi(std::getenv("ZK_CRASH_FD")), "w");
  ASSERT_NE(out, nullptr);
  std::mt19937_64 rng(std::strtoull(std::getenv("ZK_CRASH_SEED"), nullptr, 10));
  auto index = open_on_disk(dir);
  ASSERT_TRUE(index) << index.error().to_string();
  const std::vector<std::string> keys = all_keys();
  Counts model = key_counts(*index, keys);
  auto w = writer(*index);
  ASSERT_TRUE(w) << w.error().to_string();
  for (;;) {
    const size_t ops = 1 + rng() % 12;
    Counts next = model;
    std::vector<std::pair<bool, std::string>> batch;  // (is a delete, key)
    for (size_t i = 0; i < ops; ++i) {
      const std::string& k = keys[rng() % keys.size()];
      const bool del = rng() % 3 == 0;
      batch.emplace_back(del, k);
      if (del) {
        next.erase(k);
      } else {
        ++next[k];
      }
    }
    std::fprintf(out, "next%s\n", encode(next).c_str());
    std::fflush(out);
    for (const auto& [del, k] : batch) {
      if (del) {
        ASSERT_TRUE(w->delete_term(key_term(k)));
      } else {
        ASSERT_TRUE(w->add_document(keyed_doc(k, "body of " + k)));
      }
    }
    auto opstamp = w->commit();
    ASSERT_TRUE(opstamp) << opstamp.error().to_string();
    std::fprintf(out, "done %llu\n", static_cast<unsigned long long>(*opstamp));
    std::fflush(out);
    model = std::move(next);
  }
}

// One report line, or "" at the end of the pipe.
std::string read_line(FILE* in) {
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  return line;
}

// What the parent knows from the child's reports.
struct Reports {
  Counts committed;                // the last commit reported done
  uint64_t opstamp = 0;            // its stamp
  std::optional<Counts> pending;  // announced, not reported done

  // False for a line that is no report.
  bool take(const std::string& line) {
    if (line.starts_with("next")) {
      pending.emplace();
      std::istringstream fields(line.substr(4));
      for (std::string kv; fields >> kv;) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) return false;
        (*pending)[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
      }
      return true;
    }
    if (!line.starts_with("done ") || !pending) return false;
    committed = std::move(*pending);
    pending.reset();
    opstamp = std::stoull(line.substr(5));
    return true;
  }
};

TEST(IndexWriterCrashTest, ReopensAtTheLastCommitOrTheNext) {
  testing::TempDir folder;
  {
    auto mmap = MmapDirectory::open(folder.path());
    ASSERT_TRUE(mmap);
    ASSERT_TRUE(IndexBuilder().schema(writer_schema()).create(std::make_unique<MmapDirectory>(*mmap)));
  }
  std::mt19937_64 rng(testing::fuzz_seed(3636));
  const uint64_t rounds = testing::fuzz_iters(6);
  Counts committed;  // what the last reported commit holds
  uint64_t committed_opstamp = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t pid = testing::spawn_self("WriterCrashChild.CommitsUntilKilled",
                                          {"ZK_CRASH_DIR=" + folder.str(), "ZK_CRASH_FD=" + std::to_string(reports[1]),
                                           "ZK_CRASH_SEED=" + std::to_string(rng())},
                                          testing::ChildOutput::Discard)
                          .pid;
    ASSERT_GT(pid, 0);
    ::close(reports[1]);
    FILE* in = ::fdopen(reports[0], "r");
    ASSERT_NE(in, nullptr);
    Reports reports_seen{committed, committed_opstamp, std::nullopt};
    const int wait_commits = 1 + static_cast<int>(rng() % 4);
    for (int done = 0; done < wait_commits;) {
      const std::string line = read_line(in);
      ASSERT_FALSE(line.empty()) << "the child stopped reporting";
      ASSERT_TRUE(reports_seen.take(line)) << line;
      done += line.starts_with("done ");
    }
    ::usleep(static_cast<useconds_t>(rng() % 5000));
    const int status = testing::kill_and_reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    // Lines written before the kill: the next commit may have been announced
    // and even finished.
    for (std::string line; !(line = read_line(in)).empty();) ASSERT_TRUE(reports_seen.take(line)) << line;
    std::fclose(in);

    committed = reports_seen.committed;
    committed_opstamp = reports_seen.opstamp;
    const std::optional<Counts>& pending = reports_seen.pending;

    auto index = open_on_disk(folder.str());
    ASSERT_TRUE(index) << index.error().to_string();
    const Counts found = key_counts(*index, all_keys());
    auto meta = index->load_metas();
    ASSERT_TRUE(meta);
    if (meta->opstamp == committed_opstamp) {
      EXPECT_EQ(found, committed);
    } else {
      // The commit under way when the child died reached meta.json.
      ASSERT_TRUE(pending) << "meta.json at " << meta->opstamp << ", last commit " << committed_opstamp;
      EXPECT_GT(meta->opstamp, committed_opstamp);
      EXPECT_EQ(found, *pending);
      committed = *pending;
      committed_opstamp = meta->opstamp;
    }
    // The dead writer's lock does not keep a new one out.
    auto w = writer(*index);
    ASSERT_TRUE(w) << w.error().to_string();
  }
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
