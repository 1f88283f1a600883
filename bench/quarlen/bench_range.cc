// Range search over fast fields against SQLite's indexed range scan (in this
// program) and Lucene's point ranges (the harness bench/quarlen/lucene/
// LuceneRangeBench.java, run as a child process when built).
//
//   bench_range [DOCS] [ROUNDS]     defaults 1,000,000 and 3
//   bench_range DOCS ROUNDS OP [M]  zelkor alone, operation OP ("count" or
//                                   "top10") only, the measures whose name
//                                   starts with M ("ts", "u 1%"): for a
//                                   profiler
//
// Documents: u, a u64 drawn uniformly below 2^40; ts, an ascending
// timestamp (milliseconds, steps of 1 to 20); f, an f64 drawn uniformly in
// [0, 1). zelkor indexes them as fast fields (not indexed) through the
// index writer with a 64,000,000-byte budget, one commit, merges waited for; SQLite as a table with an
// index on each column; Lucene as LongPoint / DoublePoint. For each field
// and each selectivity (0.01 %, 1 %, 10 %, 50 %), 25 ranges of that width:
// "count" counts the matches (zelkor Searcher::count, SQLite count(*) ...
// BETWEEN, Lucene IndexSearcher.count), "top10" fetches ten of them (zelkor
// the first ten documents, all scoring the same; SQLite LIMIT 10 through
// the index; Lucene IndexSearcher.search(q, 10)). Every engine's counts are
// checked against the others. A range's time includes building its query;
// each is run ROUNDS times after a warming round; the summary line of a
// measure quotes the median over ranges and rounds and the peers' time over
// zelkor's (above 1: zelkor is faster). The floor lines time one plain pass
// summing the bytes of the u and f columns, the least a scan of them costs.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quarlen/collector/index_reader.h"
#include "quarlen/collector/top_docs.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/index/index.h"
#include "quarlen/indexer/index_writer.h"
#include "quarlen/query/range_query.h"

#if ZELKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

#ifndef ZELKOR_LUCENE_RANGE_CMD
#define ZELKOR_LUCENE_RANGE_CMD ""
#endif

namespace {

using namespace zelkor::quarlen;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const Field kU(0), kTs(1), kF(2);
constexpr std::array<double, 4> kSelectivities{0.0001, 0.01, 0.1, 0.5};
constexpr std::array<const char*, 3> kFields{"u", "ts", "f"};
constexpr size_t kRangesPerMeasure = 25;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_range: {}\n", what);
  std::exit(1);
}

template <class T>
T must(zelkor::quarlen::Result<T> r, const char* what) {
  if (!r) fail(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

struct Row {
  uint64_t u;
  uint64_t ts;
  double f;
};

// One range of one field; integer fields use lo/hi, f uses flo/fhi.
struct Range {
  size_t measure;
  size_t field;
  uint64_t lo = 0, hi = 0;
  double flo = 0, fhi = 0;
};

struct Measure {
  std::string name;  // "u 1%"
};

std::vector<Row> make_rows(size_t n) {
  std::mt19937_64 rng(20'260'556);
  std::vector<Row> rows(n);
  uint64_t ts = 1'700'000'000'000;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (Row& r : rows) {
    r.u = rng() >> 24;
    ts += 1 + rng() % 20;
    r.ts = ts;
    r.f = unit(rng);
  }
  return rows;
}

std::vector<Range> make_ranges(const std::vector<Row>& rows, std::vector<Measure>& measures) {
  std::mt19937_64 rng(56);
  std::vector<Range> out;
  const size_t n = rows.size();
  const uint64_t u_span = uint64_t{1} << 40;
  for (size_t field = 0; field < kFields.size(); ++field) {
    for (double s : kSelectivities) {
      const size_t m = measures.size();
      measures.push_back({fmt::format("{} {}%", kFields[field], s * 100)});
      for (size_t i = 0; i < kRangesPerMeasure; ++i) {
        Range r{m, field};
        if (field == 0) {
          const auto width = static_cast<uint64_t>(static_cast<double>(u_span) * s);
          r.lo = rng() % (u_span - width);
          r.hi = r.lo + width - 1;
        } else if (field == 1) {
          const auto width = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(n) * s));
          const size_t k = rng() % (n - width + 1);
          r.lo = rows[k].ts;
          r.hi = rows[k + width - 1].ts;
        } else {
          r.flo = std::uniform_real_distribution<double>(0.0, 1.0 - s)(rng);
          r.fhi = r.flo + s;
        }
        out.push_back(r);
      }
    }
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Per engine, operation ("count", "top10") and range: the count seen and
// the times of every round in microseconds.
struct Runs {
  std::vector<uint64_t> counts;
  std::vector<std::vector<double>> micros;
};

class Zelkor {
 public:
  explicit Zelkor(fs::path folder) : folder_(std::move(folder)) {}

  double index(const std::vector<Row>& rows) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    auto dir = MmapDirectory::open(folder_);
    if (!dir) fail("open the index folder");
    SchemaBuilder b;
    const NumericOptions fast{false, false, true, false, false};
    if (!b.add_field({"u", FieldType::u64(fast)}) || !b.add_field({"ts", FieldType::u64(fast)}) ||
        !b.add_field({"f", FieldType::f64(fast)})) {
      fail("schema");
    }
    const auto t0 = Clock::now();
    Index index = must(IndexBuilder().schema(b.build()).create(dir->box_clone()), "create");
    {
      // The budget the search benchmark gives both engines: one segment.
      auto writer = must(indexer::writer_with_memory_budget(index, 64'000'000), "writer");
      for (const Row& r : rows) {
        CompactDoc doc;
        if (!doc.append_field_value(kU, ReferenceValueLeaf(r.u)) || !doc.append_field_value(kTs, ReferenceValueLeaf(r.ts)) ||
            !doc.append_field_value(kF, ReferenceValueLeaf(r.f))) {
          fail("document");
        }
        (void)must(writer.add_document(std::move(doc)), "add");
      }
      (void)must(writer.commit(), "commit");
      writer.segment_updater().wait_merging_threads();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto reader = must(collector::reader_builder(index).reload_policy(collector::ReloadPolicy::Manual).try_into(), "reader");
    searcher_ = std::make_unique<collector::Searcher>(reader.searcher());
    return secs;
  }

  size_t segments() const { return searcher_->segment_readers().size(); }

  // The floor of a scan of a field's column: one pass summing its bytes
  // (the segment's mapped column, words of 8 bytes), in microseconds per
  // round; the sum keeps the pass from being dropped.
  std::pair<size_t, std::vector<double>> read_column(const char* name, size_t rounds) const {
    const auto& columnar = searcher_->segment_readers()[0].fast_fields().columnar();
    const auto handles = columnar.read_columns(name);
    if (!handles || handles->empty()) fail(fmt::format("no column {}", name));
    const auto bytes = (*handles)[0].bytes.read_all_bytes();
    if (!bytes) fail("column bytes");
    const uint8_t* data = bytes->data();
    const size_t words = bytes->len() / 8;
    std::vector<double> micros;
    uint64_t sum = 0;
    for (size_t round = 0; round <= rounds; ++round) {
      const auto t0 = Clock::now();
      // Four sums, so that the adds do not wait on one another.
      uint64_t s[4] = {};
      for (size_t i = 0; i + 4 <= words; i += 4) {
        uint64_t w[4];
        std::memcpy(w, data + 8 * i, 32);
        for (int k = 0; k < 4; ++k) s[k] += w[k];
      }
      sum += s[0] + s[1] + s[2] + s[3];
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (round > 0) micros.push_back(us);
    }
    if (sum == 42) fmt::print(" ");
    return {bytes->len(), micros};
  }

  query::RangeQuery query(const Range& r) const {
    const Field field = r.field == 0 ? kU : r.field == 1 ? kTs : kF;
    if (r.field == 2) {
      return query::RangeQuery(BoundsRange<Term>(Bound<Term>::included(Term::from_field_f64(field, r.flo)),
                                                 Bound<Term>::included(Term::from_field_f64(field, r.fhi))));
    }
    return query::RangeQuery(BoundsRange<Term>(Bound<Term>::included(Term::from_field_u64(field, r.lo)),
                                               Bound<Term>::included(Term::from_field_u64(field, r.hi))));
  }

  uint64_t count(const Range& r) const { return must(searcher_->count(query(r)), "count"); }
  uint64_t top10(const Range& r) const {
    return must(searcher_->search(query(r), collector::TopBySortKeyCollector(0, 10)), "top10").size();
  }

 private:
  fs::path folder_;
  std::unique_ptr<collector::Searcher> searcher_;
};

template <class Op>
Runs run(const std::vector<Range>& ranges, size_t rounds, const Op& op) {
  Runs out;
  out.counts.resize(ranges.size());
  out.micros.assign(ranges.size(), {});
  for (size_t round = 0; round <= rounds; ++round) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto t0 = Clock::now();
      out.counts[i] = op(ranges[i]);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (round > 0) out.micros[i].push_back(us);
    }
  }
  return out;
}

#if ZELKOR_HAVE_SQLITE
class Sqlite {
 public:
  Sqlite() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) fail("sqlite open");
  }
  ~Sqlite() {
    for (auto* s : {count_[0], count_[1], count_[2], top_[0], top_[1], top_[2]}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  double index(const std::vector<Row>& rows) {
    const auto t0 = Clock::now();
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, u INTEGER, ts INTEGER, f REAL)");
    exec("BEGIN");
    sqlite3_stmt* ins = prepare("INSERT INTO t(id, u, ts, f) VALUES (?1, ?2, ?3, ?4)");
    for (size_t i = 0; i < rows.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(rows[i].u));
      sqlite3_bind_int64(ins, 3, static_cast<sqlite3_int64>(rows[i].ts));
      sqlite3_bind_double(ins, 4, rows[i].f);
      if (sqlite3_step(ins) != SQLITE_DONE) fail("sqlite insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    exec("CREATE INDEX t_u ON t(u)");
    exec("CREATE INDEX t_ts ON t(ts)");
    exec("CREATE INDEX t_f ON t(f)");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (size_t f = 0; f < 3; ++f) {
      count_[f] = prepare(fmt::format("SELECT count(*) FROM t WHERE {} BETWEEN ?1 AND ?2", kFields[f]));
      top_[f] = prepare(fmt::format("SELECT id FROM t WHERE {} BETWEEN ?1 AND ?2 LIMIT 10", kFields[f]));
    }
    return secs;
  }

  uint64_t count(const Range& r) const {
    sqlite3_stmt* s = bind(count_[r.field], r);
    if (sqlite3_step(s) != SQLITE_ROW) fail("sqlite count");
    const auto n = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    sqlite3_reset(s);
    return n;
  }
  uint64_t top10(const Range& r) const {
    sqlite3_stmt* s = bind(top_[r.field], r);
    uint64_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) ++n;
    sqlite3_reset(s);
    return n;
  }

 private:
  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("sqlite: " + sql);
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail("sqlite prepare: " + sql);
    return s;
  }
  static sqlite3_stmt* bind(sqlite3_stmt* s, const Range& r) {
    if (r.field == 2) {
      sqlite3_bind_double(s, 1, r.flo);
      sqlite3_bind_double(s, 2, r.fhi);
    } else {
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(r.lo));
      sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(r.hi));
    }
    return s;
  }

  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, 3> count_{};
  std::array<sqlite3_stmt*, 3> top_{};
};
#endif

// Runs the Lucene harness over the same values and ranges; its runs per
// operation, or none when it is not built or fails.
std::map<std::string, Runs> run_lucene(const fs::path& work, const std::vector<Row>& rows,
                                       const std::vector<Range>& ranges, size_t rounds) {
  std::map<std::string, Runs> out;
  const std::string cmd = ZELKOR_LUCENE_RANGE_CMD;
  if (cmd.empty()) return out;
  {
    std::ofstream v(work / "values.bin", std::ios::binary);
    const uint64_t n = rows.size();
    v.write(reinterpret_cast<const char*>(&n), 8);
    for (const Row& r : rows) {
      v.write(reinterpret_cast<const char*>(&r.u), 8);
      v.write(reinterpret_cast<const char*>(&r.ts), 8);
      v.write(reinterpret_cast<const char*>(&r.f), 8);
    }
    std::ofstream q(work / "ranges.txt");
    for (const Range& r : ranges) {
      if (r.field == 2) {
        q << fmt::format("{} f {} {}\n", r.measure, r.flo, r.fhi);
      } else {
        q << fmt::format("{} {} {} {}\n", r.measure, kFields[r.field], r.lo, r.hi);
      }
    }
  }
  FILE* p = popen(fmt::format("{} {} {}", cmd, work.string(), rounds).c_str(), "r");
  if (p == nullptr) return out;
  std::string text;
  std::array<char, 4096> buf{};
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) text.append(buf.data(), n);
  if (pclose(p) != 0) {
    fmt::print("Lucene harness failed: Lucene skipped\n");
    return {};
  }
  std::istringstream in(text);
  std::map<std::string, size_t> seen;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    size_t measure = 0;
    std::string op;
    uint64_t count = 0;
    f >> measure >> op >> count;
    Runs& runs = out[op];
    runs.counts.push_back(count);
    runs.micros.emplace_back();
    for (double us; f >> us;) runs.micros.back().push_back(us);
  }
  for (const auto& [op, runs] : out) {
    if (runs.counts.size() != ranges.size()) {
      fmt::print("Lucene harness answered {} ranges of {}: Lucene skipped\n", runs.counts.size(), ranges.size());
      return {};
    }
  }
  return out;
}

double measure_median(const Runs& runs, const std::vector<Range>& ranges, size_t measure) {
  std::vector<double> all;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].measure == measure) all.insert(all.end(), runs.micros[i].begin(), runs.micros[i].end());
  }
  return median(std::move(all));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t docs = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const size_t rounds = argc > 2 ? std::stoul(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && only != "count" && only != "top10") fail("OP is count or top10");
  const fs::path work = fs::temp_directory_path() / fmt::format("bench_range_{}", getpid());
  fs::create_directories(work);
  const std::vector<Row> rows = make_rows(docs);
  std::vector<Measure> measures;
  const std::vector<Range> ranges = make_ranges(rows, measures);

  Zelkor zelkor(work / "zelkor");
  const double zelkor_index_s = zelkor.index(rows);
  fmt::print("{} documents; zelkor indexed in {:.2f} s into {} segments\n", docs, zelkor_index_s, zelkor.segments());
  std::map<std::string, Runs> zk;
  if (!only.empty()) {
    const std::string prefix = argc > 4 ? argv[4] : "";
    std::vector<Range> chosen;
    for (const Range& r : ranges) {
      if (measures[r.measure].name.starts_with(prefix)) chosen.push_back(r);
    }
    zk[only] = run(chosen, rounds, [&](const Range& r) { return only == "count" ? zelkor.count(r) : zelkor.top10(r); });
    for (size_t m = 0; m < measures.size(); ++m) {
      if (!measures[m].name.starts_with(prefix)) continue;
      fmt::print("range {} {}: zelkor {:.1f} us\n", only, measures[m].name, measure_median(zk[only], chosen, m));
    }
    fs::remove_all(work);
    return 0;
  }
  std::vector<std::string> floors;
  for (const char* name : {"u", "f"}) {
    const auto [len, micros] = zelkor.read_column(name, kRangesPerMeasure * rounds);
    floors.push_back(fmt::format("range floor {}: one pass over the column's {} bytes: {:.1f} us", name, len, median(micros)));
  }
  zk["count"] = run(ranges, rounds, [&](const Range& r) { return zelkor.count(r); });
  zk["top10"] = run(ranges, rounds, [&](const Range& r) { return zelkor.top10(r); });

  std::map<std::string, Runs> sq;
#if ZELKOR_HAVE_SQLITE
  {
    Sqlite sqlite;
    fmt::print("SQLite indexed in {:.2f} s\n", sqlite.index(rows));
    sq["count"] = run(ranges, rounds, [&](const Range& r) { return sqlite.count(r); });
    sq["top10"] = run(ranges, rounds, [&](const Range& r) { return sqlite.top10(r); });
  }
#else
  fmt::print("SQLite is not installed (bench/install-peers): no SQLite figures\n");
#endif
  std::map<std::string, Runs> lu = run_lucene(work, rows, ranges, rounds);
  if (std::string(ZELKOR_LUCENE_RANGE_CMD).empty()) fmt::print("Lucene harness not built (JDK or lucene-core missing)\n");

  // Every engine answers the same counts.
  int rc = 0;
  for (const auto* peer : {&sq, &lu}) {
    for (const auto& [op, runs] : *peer) {
      for (size_t i = 0; i < ranges.size(); ++i) {
        if (runs.counts[i] != zk[op].counts[i]) {
          fmt::print("MISMATCH {} {} range {}: zelkor {}, peer {}\n", measures[ranges[i].measure].name, op, i,
                     zk[op].counts[i], runs.counts[i]);
          rc = 1;
        }
      }
    }
  }

  for (const char* op : {"count", "top10"}) {
    for (size_t m = 0; m < measures.size(); ++m) {
      const double z = measure_median(zk[op], ranges, m);
      std::string line = fmt::format("range {} {}: zelkor {:.1f} us", op, measures[m].name, z);
      if (sq.contains(op)) {
        const double s = measure_median(sq[op], ranges, m);
        line += fmt::format(", SQLite {:.1f} us ({:.2f}x)", s, s / z);
      }
      if (lu.contains(op)) {
        const double l = measure_median(lu[op], ranges, m);
        line += fmt::format(", Lucene {:.1f} us ({:.2f}x)", l, l / z);
      }
      fmt::print("{}\n", line);
    }
  }
  for (const std::string& line : floors) fmt::print("{}\n", line);
  fs::remove_all(work);
  return rc;
}
