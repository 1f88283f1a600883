// Compaction and group-commit benchmark: zelkor's engine against RocksDB
// (when installed) with the same durability (every batch synced).
//
//   sustained    kSustainedBatches random-key batches of kBatchOps puts
//                (16-byte key, 100-byte value) with a 4 MiB memtable and
//                level-0 compaction trigger 4, compaction running in the
//                background: overall puts/s, puts/s in each fifth of the run
//                (throughput over time), write amplification (bytes the
//                process wrote, /proc/self/io wchar, over key + value bytes)
//                and the time writers spent stalled (writes slower than
//                kStallMs, summed).
//   group_N      N threads each writing kGroupBatches single-put batches; 
//                zelkor in group-commit mode, RocksDB with sync=true (which
//                groups concurrent writers itself): batches/s, and for
//                zelkor batches per log sync.
//
// Every figure is the median of kReps runs. The first argument (default: a
// fresh directory under /tmp) holds the stores.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"

#ifdef ZELKOR_HAVE_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zelkor::storage::Config;
using zelkor::storage::Db;
using zelkor::storage::DurabilityMode;
using zelkor::storage::Op;

constexpr int kReps = 3;
constexpr int kSustainedBatches = 3000;
constexpr int kBatchOps = 100;
constexpr int kPhases = 5;
constexpr double kStallMs = 20.0;
constexpr int kGroupBatches = 2000;
constexpr uint64_t kMemtableBytes = 4ull << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_compaction: {}\n", what);
  std::exit(1);
}

// Bytes this process has passed to write-like system calls so far.
uint64_t written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

std::string key_of(uint64_t k) { return fmt::format("key{:013}", k); }

// One engine under test: a batch of puts, durable when it returns.
struct Store {
  std::function<void(const std::vector<std::pair<std::string, std::string>>&)> write;
  std::function<uint64_t()> log_syncs;  // zelkor only
};

Store open_zelkor(const fs::path& dir, DurabilityMode mode, std::unique_ptr<Db>& holder) {
  Config c;
  c.path = dir;
  c.memtable_flush_bytes = kMemtableBytes;
  c.durability = mode;
  auto db = Db::open(c);
  if (!db) die(db.error().display());
  holder = std::move(*db);
  Db* raw = holder.get();
  return Store{[raw](const auto& kvs) {
                 std::vector<Op> ops;
                 ops.reserve(kvs.size());
                 for (const auto& [k, v] : kvs) ops.push_back(Op::put(k, v));
                 if (auto r = raw->write(ops); !r) die(r.error().display());
               },
               [raw] { return zelkor::storage::load(raw->counters().log_syncs); }};
}

#ifdef ZELKOR_HAVE_ROCKSDB
Store open_rocksdb(const fs::path& dir, std::unique_ptr<rocksdb::DB>& holder) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = kMemtableBytes;
  o.level0_file_num_compaction_trigger = 4;
  rocksdb::DB* db = nullptr;
  auto s = rocksdb::DB::Open(o, dir.string(), &db);
  if (!s.ok()) die(s.ToString());
  holder.reset(db);
  rocksdb::DB* raw = db;
  return Store{[raw](const auto& kvs) {
                 rocksdb::WriteBatch b;
                 for (const auto& [k, v] : kvs) b.Put(k, v);
                 rocksdb::WriteOptions w;
                 w.sync = true;
                 auto st = raw->Write(w, &b);
                 if (!st.ok()) die(st.ToString());
               },
               nullptr};
}
#endif

struct Sustained {
  double puts_per_s = 0;
  std::vector<double> phase_puts_per_s;
  double write_amp = 0;
  double stalled_s = 0;
};

// `open` makes the store; the store lives until the measurement is done,
// including its close (which joins compaction).
Sustained run_sustained(const std::function<Store(std::function<void()>&)>& open) {
  std::function<void()> close;
  Store store = open(close);
  std::mt19937_64 rng(7);
  const std::string value(100, 'v');
  const uint64_t wrote_before = written_bytes();
  Sustained out;
  const auto t0 = Clock::now();
  auto phase_start = t0;
  std::vector<std::pair<std::string, std::string>> kvs(kBatchOps);
  for (int b = 0; b < kSustainedBatches; ++b) {
    for (auto& kv : kvs) kv = {key_of(rng() % 2'000'000), value};
    const auto w0 = Clock::now();
    store.write(kvs);
    const double took = seconds_since(w0);
    if (took * 1000 > kStallMs) out.stalled_s += took;
    if ((b + 1) % (kSustainedBatches / kPhases) == 0) {
      out.phase_puts_per_s.push_back(kSustainedBatches / kPhases * kBatchOps / seconds_since(phase_start));
      phase_start = Clock::now();
    }
  }
  out.puts_per_s = double(kSustainedBatches) * kBatchOps / seconds_since(t0);
  close();
  const double user_bytes = double(kSustainedBatches) * kBatchOps * (16 + value.size());
  out.write_amp = double(written_bytes() - wrote_before) / user_bytes;
  return out;
}

struct Group {
  double batches_per_s = 0;
  double batches_per_sync = 0;
};

Group run_group(Store store, int threads) {
  const uint64_t syncs_before = store.log_syncs ? store.log_syncs() : 0;
  const std::string value(100, 'g');
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<std::pair<std::string, std::string>> kv(1);
      for (int i = 0; i < kGroupBatches; ++i) {
        kv[0] = {key_of(uint64_t(t) * 1'000'000 + i), value};
        store.write(kv);
      }
    });
  }
  for (auto& th : ts) th.join();
  Group g;
  const double batches = double(threads) * kGroupBatches;
  g.batches_per_s = batches / seconds_since(t0);
  if (store.log_syncs) g.batches_per_sync = batches / double(store.log_syncs() - syncs_before);
  return g;
}

void summary_line(const std::string& measure, double zelkor, std::optional<double> peer, const char* unit) {
  if (peer) {
    fmt::print("{:<22} zelkor {:>12.1f} {:<10} rocksdb {:>12.1f}  ratio {:.2f}\n", measure, zelkor, unit, *peer,
               zelkor / *peer);
  } else {
    fmt::print("{:<22} zelkor {:>12.1f} {:<10} rocksdb {:>12}  ratio -\n", measure, zelkor, unit, "n/a");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("zk-bench-compaction-{}", ::getpid());
  fs::create_directories(root);
  int run = 0;
  auto fresh = [&](const char* name) {
    fs::path p = root / fmt::format("{}-{}", name, run++);
    fs::remove_all(p);
    return p;
  };

  // Sustained writes with compaction.
  std::vector<Sustained> z_sustained;
  std::vector<Sustained> r_sustained;
  for (int rep = 0; rep < kReps; ++rep) {
    z_sustained.push_back(run_sustained([&](std::function<void()>& close) {
      auto holder = std::make_shared<std::unique_ptr<Db>>();
      Store s = open_zelkor(fresh("zelkor"), DurabilityMode::PerWrite, *holder);
      close = [holder] { holder->reset(); };
      return s;
    }));
    auto& z = z_sustained.back();
    fmt::print("zelkor run {}: {:.0f} puts/s, phases", rep, z.puts_per_s);
    for (double p : z.phase_puts_per_s) fmt::print(" {:.0f}", p);
    fmt::print(", write amp {:.2f}, stalled {:.2f} s\n", z.write_amp, z.stalled_s);
#ifdef ZELKOR_HAVE_ROCKSDB
    r_sustained.push_back(run_sustained([&](std::function<void()>& close) {
      auto holder = std::make_shared<std::unique_ptr<rocksdb::DB>>();
      Store s = open_rocksdb(fresh("rocksdb"), *holder);
      close = [holder] { holder->reset(); };
      return s;
    }));
    auto& r = r_sustained.back();
    fmt::print("rocksdb run {}: {:.0f} puts/s, phases", rep, r.puts_per_s);
    for (double p : r.phase_puts_per_s) fmt::print(" {:.0f}", p);
    fmt::print(", write amp {:.2f}, stalled {:.2f} s\n", r.write_amp, r.stalled_s);
#endif
  }

  // Group commit.
  const int thread_counts[] = {1, 4, 16};
  std::vector<std::vector<Group>> z_group(3), r_group(3);
  for (int rep = 0; rep < kReps; ++rep) {
    for (int i = 0; i < 3; ++i) {
      {
        std::unique_ptr<Db> holder;
        z_group[i].push_back(run_group(open_zelkor(fresh("zgroup"), DurabilityMode::GroupCommit, holder),
                                       thread_counts[i]));
      }
#ifdef ZELKOR_HAVE_ROCKSDB
      {
        std::unique_ptr<rocksdb::DB> holder;
        r_group[i].push_back(run_group(open_rocksdb(fresh("rgroup"), holder), thread_counts[i]));
      }
#endif
      fmt::print("group run {} threads {}: zelkor {:.0f} batches/s ({:.1f} per sync)\n", rep, thread_counts[i],
                 z_group[i].back().batches_per_s, z_group[i].back().batches_per_sync);
    }
  }
  fs::remove_all(root);

  auto med = [](const std::vector<Sustained>& v, auto field) {
    std::vector<double> x;
    for (const auto& s : v) x.push_back(field(s));
    return median(x);
  };
  auto peer = [&](const std::vector<Sustained>& v, auto field) -> std::optional<double> {
    if (v.empty()) return std::nullopt;
    return med(v, field);
  };
  fmt::print("\nsummary (median of {} runs; ratio = zelkor / rocksdb, both syncing every batch)\n", kReps);
  summary_line("sustained_puts", med(z_sustained, [](const Sustained& s) { return s.puts_per_s; }),
               peer(r_sustained, [](const Sustained& s) { return s.puts_per_s; }), "puts/s");
  for (int p = 0; p < kPhases; ++p) {
    auto f = [p](const Sustained& s) { return s.phase_puts_per_s[p]; };
    summary_line(fmt::format("sustained_phase{}", p + 1), med(z_sustained, f), peer(r_sustained, f), "puts/s");
  }
  summary_line("write_amplification", med(z_sustained, [](const Sustained& s) { return s.write_amp; }),
               peer(r_sustained, [](const Sustained& s) { return s.write_amp; }), "x");
  summary_line("stalled_time", med(z_sustained, [](const Sustained& s) { return s.stalled_s; }),
               peer(r_sustained, [](const Sustained& s) { return s.stalled_s; }), "s");
  for (int i = 0; i < 3; ++i) {
    std::vector<double> z, zs, r;
    for (const auto& g : z_group[i]) {
      z.push_back(g.batches_per_s);
      zs.push_back(g.batches_per_sync);
    }
    for (const auto& g : r_group[i]) r.push_back(g.batches_per_s);
    summary_line(fmt::format("group_{}_threads", thread_counts[i]), median(z),
                 r.empty() ? std::nullopt : std::optional<double>(median(r)), "batches/s");
    summary_line(fmt::format("group_{}_per_sync", thread_counts[i]), median(zs), std::nullopt, "batches");
  }
  return 0;
}
