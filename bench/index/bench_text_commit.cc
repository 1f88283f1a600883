// Small commits into a large text index, as the index maintainer makes them
// beside a steady writer: commits of 1, 4 and 16 new documents of about
// 1 KB into an index of DOCS documents (20,000 by default), each commit
// timed from the call to the refreshed searcher (upsert_many), median ms
// per commit, against SQLite FTS5 inserting the same documents into a table
// of the same texts, one transaction per commit (WAL journal, synchronous
// NORMAL: a commit writes its pages but does not sync, as the text index
// syncs nothing either).
//
//   bench_text_commit [DOCS]

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../support/summary.h"
#include "../support/timing.h"
#include "index/quarlen_text_index.h"
#include "minted_koid.h"
#include "model/scoring.h"

#ifdef ZELKOR_HAVE_SQLITE
#include "../support/sqlite_calls.h"
#endif

namespace {

using namespace zelkor;
using bench::minted_koid;
namespace fs = std::filesystem;

constexpr size_t kFillPerCommit = 500;
constexpr std::array<size_t, 3> kSizes = {1, 4, 16};
// Commits timed per size: enough that the merges they start are part of
// what is measured.
constexpr size_t kCommits = 300;

constexpr std::string_view kProgram = "bench_text_commit";

[[noreturn]] void fail(std::string_view what, std::string_view why) {
  fmt::print(stderr, "{}: {}: {}\n", kProgram, what, why);
  std::exit(1);
}

// About 1 KB of words drawn from a skewed vocabulary of 20,000, so that
// some words are common and most are rare, as in prose.
std::string text_of(size_t n) {
  std::mt19937_64 rng(n * 7919 + 1);
  std::string out;
  while (out.size() < 1000) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto word = static_cast<uint64_t>(20'000 * u * u * u);
    out += fmt::format("w{} ", word);
  }
  return out;
}

using Batch = std::vector<std::pair<model::KOID, model::TokenSet>>;

Batch batch_of(size_t from, size_t count) {
  Batch batch;
  for (size_t n = from; n < from + count; ++n) batch.emplace_back(minted_koid(n), model::tokenize(text_of(n)));
  return batch;
}

#ifdef ZELKOR_HAVE_SQLITE
class Fts5 {
 public:
  Fts5(const fs::path& path, size_t docs) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("sqlite3_open", path.string());
    bench::sqlite_exec(db_, "PRAGMA journal_mode=WAL", kProgram);
    bench::sqlite_exec(db_, "PRAGMA synchronous=NORMAL", kProgram);
    bench::sqlite_exec(db_, "CREATE VIRTUAL TABLE fts USING fts5(body)", kProgram);
    insert_ = bench::sqlite_prepare(db_, "INSERT INTO fts(rowid, body) VALUES(?, ?)", kProgram);
    for (size_t from = 0; from < docs; from += kFillPerCommit) commit(from, std::min(kFillPerCommit, docs - from));
  }
  ~Fts5() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }

  // Inserts documents from..from+count in one transaction.
  void commit(size_t from, size_t count) {
    bench::sqlite_exec(db_, "BEGIN", kProgram);
    for (size_t n = from; n < from + count; ++n) {
      const std::string body = text_of(n);
      sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(n));
      sqlite3_bind_text(insert_, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert_) != SQLITE_DONE) fail("insert", sqlite3_errmsg(db_));
      sqlite3_reset(insert_);
    }
    bench::sqlite_exec(db_, "COMMIT", kProgram);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  const size_t docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
  const fs::path work = fs::temp_directory_path() / fmt::format("bench_text_commit-{}", ::getpid());
  fs::create_directories(work);

  auto made = index::QuarlenTextIndex::make();
  if (!made) fail("make", made.error().to_string());
  index::QuarlenTextIndex& text = **made;
  for (size_t from = 0; from < docs; from += kFillPerCommit) {
    if (auto ok = text.upsert_many(batch_of(from, std::min(kFillPerCommit, docs - from))); !ok) {
      fail("fill", ok.error().to_string());
    }
  }
#ifdef ZELKOR_HAVE_SQLITE
  Fts5 fts5(work / "fts.db", docs);
#endif

  std::vector<bench::Line> lines;
  size_t next = docs;
  for (size_t size : kSizes) {
    std::vector<double> ours, theirs;
    for (size_t c = 0; c < kCommits; ++c, next += size) {
      // The texts are tokenized before the clock starts, as the adapter
      // hands the index token sets; FTS5 gets the text itself.
      const Batch batch = batch_of(next, size);
      ours.push_back(bench::time_it([&] {
        if (auto ok = text.upsert_many(batch); !ok) fail("upsert_many", ok.error().to_string());
      }));
#ifdef ZELKOR_HAVE_SQLITE
      theirs.push_back(bench::time_it([&] { fts5.commit(next, size); }));
#endif
    }
    bench::Line l{fmt::format("commit of {} docs", size), "ms", {{"zelkor", bench::median(ours) * 1e3}}};
    if (!theirs.empty()) l.figures["fts5"] = bench::median(theirs) * 1e3;
    lines.push_back(std::move(l));
  }
  if (text.len() != next) fail("len", fmt::format("{} documents indexed, {} sent", text.len(), next));
  fs::remove_all(work);
  bench::print_summary(fmt::format("summary ({} docs of ~1 KB, median of {} commits; ratio = zelkor / other, "
                                   "lower is better)",
                                   docs, kCommits),
                       lines, {20, 3, 4});
  return 0;
}
