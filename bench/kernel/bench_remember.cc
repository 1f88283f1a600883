// Kernel benchmark: remember and get through the kernel, against SQLite
// doing the same work (when installed), and the disk's fsync rate.
//
//   remember_1t / _8t   new objects (three text and one integer property),
//                       one commit each, from 1 or 8 threads; on the disk
//                       with per-write fsync, and on tmpfs
//   get_p50 / get_p99   latency of single gets of random objects among
//                       100k (on tmpfs, so the figure is the read path's)
//   get_rows_only_*     the same gets' two store reads alone (head, then
//                       version), to tell the store's share from the
//                       kernel's; compared with SQLite's whole get
//   fsync ceiling       500-byte appends each followed by fdatasync: the
//                       most single-commit writes the disk allows
//
// SQLite runs in WAL mode with synchronous=FULL, one table with one row per
// object (id BLOB, properties as JSON text) and an index on the id; each
// remember is one autocommit INSERT, each get one SELECT whose JSON is
// parsed. Threads use one connection each.
//
//   bench_remember [DIR] [--ops=N] [--only=remember|get]
//
// DIR (default: a fresh directory under /tmp) holds the disk stores;
// tmpfs stores go under /dev/shm. Both are removed afterwards. --ops sets
// the remembers per disk measure (default 2000; tmpfs does 10 times more);
// --only runs one family (for profiling).

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/index_layer.h"
#include "kernel/kernel.h"
#include "../support/summary.h"
#include "query/storage_opener.h"

#ifdef ZELKOR_HAVE_SQLITE
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#endif

namespace fs = std::filesystem;
using namespace zelkor;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_remember: {}\n", what);
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The properties of object i, the same on both sides.
struct Props {
  std::string title, body, tag;
  int64_t n;
};
Props props_of(uint64_t i) {
  return {fmt::format("object number {}", i), std::string(120, static_cast<char>('a' + i % 26)),
          fmt::format("tag-{}", i % 100), static_cast<int64_t>(i)};
}

// Runs `per_thread` calls of `op(thread, i)` on each of `threads` threads,
// i counting from `first`; returns the seconds taken.
template <class Op>
double timed(int threads, uint64_t first, uint64_t per_thread, Op op) {
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (uint64_t i = first; i < first + per_thread; ++i) op(t, i);
    });
  }
  for (auto& th : ts) th.join();
  return seconds_since(t0);
}

// 500-byte writes each followed by fdatasync, into a file written and
// synced beforehand, so no sync has to carry a size change: one
// single-record commit as the disk allows it at best.
class FsyncProbe {
 public:
  explicit FsyncProbe(const fs::path& dir) : path_(dir / "fsync-probe") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) die("open fsync probe");
    const std::string zeros(kFileBytes, '\0');
    if (::write(fd_, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) die("probe fill");
    if (::fsync(fd_) != 0) die("probe fsync");
  }
  ~FsyncProbe() { ::close(fd_); }
  void append() {
    if (::pwrite(fd_, rec_.data(), rec_.size(), static_cast<off_t>(at_)) != static_cast<ssize_t>(rec_.size())) {
      die("probe write");
    }
    if (::fdatasync(fd_) != 0) die("probe fdatasync");
    at_ = (at_ + rec_.size()) % (kFileBytes - rec_.size());
  }

 private:
  static constexpr size_t kFileBytes = 4 << 20;
  fs::path path_;
  int fd_ = -1;
  size_t at_ = 0;
  std::string rec_ = std::string(500, 'r');
};

// ---- zelkor ------------------------------------------------------------------

class ZelkorSide {
 public:
  explicit ZelkorSide(const fs::path& dir) {
    auto store = query::open_engine(dir);
    if (!store) die("open_engine: " + store.error().to_string());
    auto k = kernel::Kernel::open(*store, std::make_shared<kernel::SystemClock>(), 1, index::index_layer());
    if (!k) die("Kernel::open: " + k.error().to_string());
    k_.emplace(std::move(*k));
  }

  model::KOID remember(uint64_t i) {
    const Props p = props_of(i);
    kernel::RememberRequest req;
    req.context = kernel::KnowledgeContext::from(kernel::Subject::create("bench"));
    req.metadata.type_name = "doc";
    req.properties = {{"body", model::Value::text(p.body)},
                      {"n", model::Value::integer(p.n)},
                      {"tag", model::Value::text(p.tag)},
                      {"title", model::Value::text(p.title)}};
    req.expected_version = 0;
    auto r = k_->remember(std::move(req));
    if (!r) die("remember: " + r.error().to_string());
    return r->koid;
  }

  void get(const model::KOID& koid) {
    auto r = k_->get(kernel::KnowledgeContext::from(kernel::Subject::create("bench")), koid);
    if (!r || r->properties.size() != 4) die("get failed");
  }

  // The two store reads of a get alone, without decoding or deciding.
  void get_rows(const model::KOID& koid) {
    const auto& store = k_->store();
    auto head = store->get(kernel::head_key(koid));
    if (!head || !*head) die("head read failed");
    const auto h = kernel::decode_head(**head);
    if (!h) die("head decode failed");
    auto version = store->get(kernel::version_key(koid, h->commit_ts));
    if (!version || !*version) die("version read failed");
  }

 private:
  std::optional<kernel::Kernel> k_;
};

// ---- SQLite ------------------------------------------------------------------

#ifdef ZELKOR_HAVE_SQLITE
class SqliteSide {
 public:
  SqliteSide(const fs::path& dir, int connections) : path_(dir / "objects.db") {
    for (int c = 0; c < connections; ++c) {
      sqlite3* db = nullptr;
      if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
      sqlite3_busy_timeout(db, 60'000);
      exec(db, "PRAGMA journal_mode=WAL");
      exec(db, "PRAGMA synchronous=FULL");
      if (c == 0) {
        exec(db, "CREATE TABLE IF NOT EXISTS objects (id BLOB NOT NULL, properties TEXT NOT NULL)");
        exec(db, "CREATE UNIQUE INDEX IF NOT EXISTS objects_id ON objects (id)");
      }
      Conn conn{db, prepare(db, "INSERT INTO objects (id, properties) VALUES (?, ?)"),
                prepare(db, "SELECT properties FROM objects WHERE id = ?")};
      conns_.push_back(conn);
    }
  }
  ~SqliteSide() {
    for (auto& c : conns_) {
      sqlite3_finalize(c.insert);
      sqlite3_finalize(c.select);
      sqlite3_close(c.db);
    }
  }

  void remember(int conn, uint64_t id) {
    const Props p = props_of(id);
    const nlohmann::json j = {{"body", p.body}, {"n", p.n}, {"tag", p.tag}, {"title", p.title}};
    const std::string text = j.dump();
    const uint64_t key = id;
    sqlite3_stmt* s = conns_[conn].insert;
    sqlite3_bind_blob(s, 1, &key, sizeof key, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(conns_[conn].db));
    sqlite3_reset(s);
  }

  void get(uint64_t id) {
    sqlite3_stmt* s = conns_[0].select;
    sqlite3_bind_blob(s, 1, &id, sizeof id, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_ROW) die("sqlite select");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    const auto j = nlohmann::json::parse(text, text + sqlite3_column_bytes(s, 0));
    if (j.size() != 4) die("sqlite row");
    sqlite3_reset(s);
  }

 private:
  struct Conn {
    sqlite3* db;
    sqlite3_stmt* insert;
    sqlite3_stmt* select;
  };
  static void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string("sqlite: ") + err);
  }
  static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die("sqlite prepare");
    return s;
  }

  fs::path path_;
  std::vector<Conn> conns_;
};
#endif

// ---- Measures ----------------------------------------------------------------

// Sides: "zelkor", "sqlite", "ceiling".
using bench::Line;

// The disk's fsync rate drifts with whatever else the machine does, so the
// sides (and the probe, with `probe`) take turns in ten rounds and each
// figure is its total over them.
void remember_measure(std::vector<Line>& lines, const std::string& name, const fs::path& root, int threads,
                      uint64_t total, bool probe) {
  constexpr uint64_t kRounds = 10;
  const uint64_t per_round = std::max<uint64_t>(1, total / static_cast<uint64_t>(threads) / kRounds);
  const double ops = static_cast<double>(per_round * kRounds * static_cast<uint64_t>(threads));
  std::map<std::string, double> spent;

  ZelkorSide z(root / (name + "-zelkor"));
#ifdef ZELKOR_HAVE_SQLITE
  fs::create_directories(root / (name + "-sqlite"));
  SqliteSide s(root / (name + "-sqlite"), threads);
#endif
  std::optional<FsyncProbe> disk;
  if (probe) disk.emplace(root);
  for (uint64_t r = 0; r < kRounds; ++r) {
    // Object ids never repeat across threads and rounds.
    auto id = [&](int t, uint64_t i) { return static_cast<uint64_t>(t) * per_round * kRounds + i; };
    const uint64_t first = r * per_round;
    spent["zelkor"] += timed(threads, first, per_round, [&](int t, uint64_t i) { z.remember(id(t, i)); });
#ifdef ZELKOR_HAVE_SQLITE
    spent["sqlite"] += timed(threads, first, per_round, [&](int t, uint64_t i) { s.remember(t, id(t, i)); });
#endif
    if (disk) spent["ceiling"] += timed(1, 0, per_round, [&](int, uint64_t) { disk->append(); });
  }
  Line line{name, "ops/s", {}};
  for (const auto& [side, secs] : spent) {
    // The probe runs one thread: its ceiling is per single-commit writer.
    const double n = side == "ceiling" ? static_cast<double>(per_round * kRounds) : ops;
    line.figures[side] = n / secs;
  }
  lines.push_back(std::move(line));
}

double percentile(std::vector<double>& v, double q) {
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(at), v.end());
  return v[at];
}

template <class Get>
std::pair<double, double> latencies(uint64_t objects, uint64_t probes, Get get) {
  std::mt19937_64 rng(42);
  std::vector<double> us;
  us.reserve(probes);
  for (uint64_t i = 0; i < probes; ++i) {
    const uint64_t which = rng() % objects;
    const auto t0 = Clock::now();
    get(which);
    us.push_back(seconds_since(t0) * 1e6);
  }
  const double p50 = percentile(us, 0.50);
  return {p50, percentile(us, 0.99)};
}

void get_measures(std::vector<Line>& lines, const fs::path& root, uint64_t objects) {
  Line p50{"get_p50", "us", {}}, p99{"get_p99", "us", {}};
  Line rows50{"get_rows_only_p50", "us", {}}, rows99{"get_rows_only_p99", "us", {}};
  {
    ZelkorSide z(root / "get-zelkor");
    std::vector<model::KOID> koids;
    koids.reserve(objects);
    for (uint64_t i = 0; i < objects; ++i) koids.push_back(z.remember(i));
    const auto [a, b] = latencies(objects, objects, [&](uint64_t i) { z.get(koids[i]); });
    p50.figures["zelkor"] = a;
    p99.figures["zelkor"] = b;
    const auto [c, d] = latencies(objects, objects, [&](uint64_t i) { z.get_rows(koids[i]); });
    rows50.figures["zelkor"] = c;
    rows99.figures["zelkor"] = d;
  }
#ifdef ZELKOR_HAVE_SQLITE
  {
    const fs::path dir = root / "get-sqlite";
    fs::create_directories(dir);
    SqliteSide s(dir, 1);
    for (uint64_t i = 0; i < objects; ++i) s.remember(0, i);
    const auto [a, b] = latencies(objects, objects, [&](uint64_t i) { s.get(i); });
    p50.figures["sqlite"] = a;
    p99.figures["sqlite"] = b;
    rows50.figures["sqlite"] = a;
    rows99.figures["sqlite"] = b;
  }
#endif
  lines.push_back(std::move(p50));
  lines.push_back(std::move(p99));
  lines.push_back(std::move(rows50));
  lines.push_back(std::move(rows99));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> dir_arg;
  uint64_t ops = 2000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--ops=")) {
      ops = std::stoull(a.substr(6));
    } else if (a.starts_with("--only=")) {
      only = a.substr(7);
    } else {
      dir_arg = a;
    }
  }
  const std::string stamp = fmt::format("bench-remember-{}", ::getpid());
  const fs::path disk = dir_arg.value_or(fs::temp_directory_path() / stamp);
  const fs::path mem = fs::path("/dev/shm") / stamp;
  fs::create_directories(disk);
  fs::create_directories(mem);
#ifndef ZELKOR_HAVE_SQLITE
  fmt::print("SQLite is not installed (bench/install-peers): zelkor's figures only\n");
#endif

  std::vector<Line> lines;
  if (only.empty() || only == "remember") {
    remember_measure(lines, "remember_1t_fsync", disk, 1, ops, true);
    remember_measure(lines, "remember_8t_fsync", disk, 8, ops, true);
    remember_measure(lines, "remember_1t_tmpfs", mem, 1, ops * 10, false);
    remember_measure(lines, "remember_8t_tmpfs", mem, 8, ops * 10, false);
  }
  if (only.empty() || only == "get") get_measures(lines, mem, 100'000);
  bench::print_summary("summary (ratio = zelkor / other; ops/s higher is better, us lower)", lines, {22, 5, 4});

  std::error_code ec;
  fs::remove_all(mem, ec);
  if (!dir_arg) fs::remove_all(disk, ec);
  return 0;
}
