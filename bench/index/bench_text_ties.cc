// The text index's first k hits of a word most documents hold, whose k-th
// place falls in a group of thousands of equal scores, against SQLite FTS5
// (linked when bench/install-peers has installed it).
//
// DOCS documents (100,000 by default): 90% hold "common", 4 of them alone
// (the best score), the others beside two filler words, all of one length,
// so that they tie; the rest hold filler words only. Written in commits of
// 500 in KOID order, as the maintainer writes objects, so that merged
// segments hold stretches of ascending KOIDs in no order ("live"), and the
// same index checkpointed and loaded, one segment in KOID order ("loaded"),
// and the documents given KOIDs in random order ("random KOIDs", as objects
// remembered with KOIDs of their own might be), where each segment's
// KOIDs follow no order and the tied group is read.
// At k 4, 5, 10, 100 and every hit: a scan of "common" read for its first k hits
// (checked: the 4 best, then the tied ones in KOID order), and FTS5's
// SELECT rowid ... MATCH 'common' ORDER BY bm25(fts), rowid LIMIT k over the
// same texts. Medians over the runs; the summary gives each k's figure
// against FTS5 and against the same index at k 4.
//
//   bench_text_ties [DOCS]

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../support/summary.h"
#include "../support/timing.h"
#include "minted_koid.h"
#include "index/quarlen_text_index.h"
#include "model/scoring.h"

#ifdef ZELKOR_HAVE_SQLITE
#include "../support/sqlite_calls.h"
#endif

namespace {

using namespace zelkor;
using bench::minted_koid;
namespace fs = std::filesystem;

constexpr size_t kPerCommit = 500;
constexpr int kRuns = 101;
constexpr size_t kBest = 4;
constexpr std::array<size_t, 5> kKs = {4, 5, 10, 100, SIZE_MAX};

constexpr std::string_view kProgram = "bench_text_ties";

[[noreturn]] void fail(std::string_view what, std::string_view why) {
  fmt::print(stderr, "{}: {}: {}\n", kProgram, what, why);
  std::exit(1);
}

std::string body_of(size_t i, size_t docs) {
  if (i % 10 == 9) return fmt::format("filler{} other{} more{}", i % 997, i % 991, i % 983);
  if (i % (docs / 5) == 0 && i > 0 && i / (docs / 5) <= kBest) return "common";
  return fmt::format("common filler{} other{}", i % 997, i % 991);
}

// The answer's document numbers: the best, then the tied ones in order.
std::vector<size_t> best_first(size_t docs, size_t k) {
  std::vector<size_t> best, tied;
  for (size_t i = 0; i < docs; ++i) {
    const std::string b = body_of(i, docs);
    if (b == "common") best.push_back(i);
    else if (b.starts_with("common ")) tied.push_back(i);
  }
  best.insert(best.end(), tied.begin(), tied.end());
  best.resize(std::min(best.size(), k));
  return best;
}

double scan_ms(const index::QuarlenTextIndex& text, size_t k, const std::vector<model::KOID>& want) {
  std::vector<double> s;
  // The first run warms the caches, untimed.
  for (int run = -1; run < kRuns; ++run) {
    std::vector<model::KOID> got;
    s.push_back(bench::time_it([&] {
      auto scan = text.scan({"common"});
      if (!scan) fail("scan", scan.error().to_string());
      for (size_t i = 0; i < k; ++i) {
        auto next = (*scan)->next();
        if (!next) fail("next", next.error().to_string());
        if (!*next) break;
        got.push_back((*next)->koid);
      }
    }));
    if (got != want) fail("scan", fmt::format("k={}: not the 4 best, then the tied ones in KOID order", k));
    if (run < 0) s.clear();
  }
  return bench::median(s) * 1e3;
}

#ifdef ZELKOR_HAVE_SQLITE
class Fts5 {
 public:
  Fts5(const fs::path& path, size_t docs) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("sqlite3_open", path.string());
    bench::sqlite_exec(db_, "CREATE VIRTUAL TABLE fts USING fts5(body)", kProgram);
    bench::sqlite_exec(db_, "BEGIN", kProgram);
    sqlite3_stmt* insert = bench::sqlite_prepare(db_, "INSERT INTO fts(rowid, body) VALUES(?, ?)", kProgram);
    for (size_t i = 0; i < docs; ++i) {
      const std::string body = body_of(i, docs);
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(insert, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) fail("insert", sqlite3_errmsg(db_));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    bench::sqlite_exec(db_, "COMMIT", kProgram);
    query_ = bench::sqlite_prepare(
        db_, "SELECT rowid FROM fts WHERE fts MATCH 'common' ORDER BY bm25(fts), rowid LIMIT ?", kProgram);
  }
  ~Fts5() {
    sqlite3_finalize(query_);
    sqlite3_close(db_);
  }

  double ms(size_t k, const std::vector<size_t>& want) {
    std::vector<double> s;
    for (int run = 0; run < kRuns; ++run) {
      std::vector<size_t> got;
      s.push_back(bench::time_it([&] {
        sqlite3_bind_int64(query_, 1, static_cast<sqlite3_int64>(k));
        while (sqlite3_step(query_) == SQLITE_ROW) got.push_back(static_cast<size_t>(sqlite3_column_int64(query_, 0)));
        sqlite3_reset(query_);
      }));
      if (got != want) fail("fts5", fmt::format("k={}: another answer", k));
    }
    return bench::median(s) * 1e3;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  const size_t docs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  if (docs < 50) fail("DOCS", "at least 50");
  const fs::path work = fs::temp_directory_path() / fmt::format("bench_text_ties-{}", ::getpid());
  fs::create_directories(work);

  auto made = index::QuarlenTextIndex::make();
  if (!made) fail("make", made.error().to_string());
  auto& live = **made;
  for (size_t from = 0; from < docs; from += kPerCommit) {
    std::vector<std::pair<model::KOID, model::TokenSet>> batch;
    for (size_t n = from; n < std::min(docs, from + kPerCommit); ++n) {
      batch.emplace_back(minted_koid(n), model::tokenize(body_of(n, docs)));
    }
    if (auto ok = live.upsert_many(batch); !ok) fail("upsert_many", ok.error().to_string());
  }
  if (auto ok = live.checkpoint(work / "text"); !ok) fail("checkpoint", ok.error().to_string());
  auto loaded = index::QuarlenTextIndex::load(work / "text");
  if (!loaded) fail("load", loaded.error().to_string());
  // Document n gets KOID number place[n].
  std::vector<size_t> place(docs);
  std::iota(place.begin(), place.end(), size_t{0});
  std::shuffle(place.begin(), place.end(), std::mt19937_64(83));
  auto random = index::QuarlenTextIndex::make();
  if (!random) fail("make", random.error().to_string());
  for (size_t from = 0; from < docs; from += kPerCommit) {
    std::vector<std::pair<model::KOID, model::TokenSet>> batch;
    for (size_t n = from; n < std::min(docs, from + kPerCommit); ++n) {
      batch.emplace_back(minted_koid(place[n]), model::tokenize(body_of(n, docs)));
    }
    if (auto ok = (*random)->upsert_many(batch); !ok) fail("upsert_many", ok.error().to_string());
  }

#ifdef ZELKOR_HAVE_SQLITE
  Fts5 fts5(work / "fts.db", docs);
#endif
  struct Case {
    std::string name;
    const index::QuarlenTextIndex* text;
    bool random;
  };
  std::vector<bench::Line> lines;
  for (const Case& c : std::vector<Case>{{"live", &live, false}, {"loaded", loaded->get(), false},
                                         {"random KOIDs", random->get(), true}}) {
    const auto& [name, text, shuffled] = c;
    double at_best = 0;
    for (size_t k : kKs) {
      const std::vector<size_t> want = best_first(docs, k);
      std::vector<model::KOID> koids;
      if (shuffled) {
        // The best, then the tied ones, each group by KOID.
        std::vector<size_t> best, tied;
        for (size_t n : best_first(docs, docs)) (body_of(n, docs) == "common" ? best : tied).push_back(place[n]);
        std::ranges::sort(best);
        std::ranges::sort(tied);
        for (size_t p : best) koids.push_back(minted_koid(p));
        for (size_t p : tied) koids.push_back(minted_koid(p));
        koids.resize(std::min(koids.size(), k));
      } else {
        for (size_t n : want) koids.push_back(minted_koid(n));
      }
      bench::Line l{k == SIZE_MAX ? fmt::format("every hit, {}", name) : fmt::format("first k={} hits, {}", k, name), "ms", {{"zelkor", scan_ms(*text, k, koids)}}};
      if (k == kBest) at_best = l.figures["zelkor"];
      else l.figures["zelkor_k4"] = at_best;
#ifdef ZELKOR_HAVE_SQLITE
      if (!shuffled) l.figures["fts5"] = fts5.ms(k, want);
#endif
      lines.push_back(std::move(l));
    }
  }
  fs::remove_all(work);
  bench::print_summary(fmt::format("summary ({} docs, 90% holding the word, median of {} runs; ratio = zelkor / other, "
                                   "lower is better)",
                                   docs, kRuns),
                       lines, {32, 3, 4});
  return 0;
}
