// Compaction and group-commit benchmark: zelkor's engine against RocksDB
// (when installed), both syncing every batch with fsync (zelkor's log sync
// covers data and metadata; RocksDB gets use_fsync), with zelkor's settings
// given to the peer: 64 MiB memtables, level-0 trigger 4, 16 KiB blocks,
// 8 MiB block cache, 10-bit bloom filters, no compression.
//
//   sustained    kSustainedBatches batches of kBatchOps puts of a random key
//                (16 bytes, drawn from as many keys as puts, so some are
//                overwritten) and an incompressible 1000-byte value: just
//                over 1 GB of keys and values, with compaction running in
//                the background. Reported: MB/s overall and in each tenth of
//                the run (throughput over time), write amplification (bytes
//                the process passed to write calls, /proc/self/io wchar, up
//                to and including the close, over the key and value bytes),
//                stalled time (the time by which writes exceeded
//                kStallFactor x the median write, summed over those writes;
//                for zelkor also the part of it in writes that flushed the
//                memtable, which happens on the writing thread, the rest
//                being writers held while a compaction runs) and the
//                slowest write. One run per engine: each writes a
//                gigabyte several times over.
//   group_N      N threads each writing kGroupBatches single-put batches;
//                zelkor in group-commit mode, RocksDB with sync=true (which
//                groups concurrent writers itself): batches/s, and for
//                zelkor batches per log sync. zelkor's per-write mode with
//                16 threads is shown beside them for reference.
//
// Group figures are the median of kGroupReps runs. The first argument
// (default: a fresh directory under /tmp) holds the stores; a second
// argument "zelkor" runs only zelkor's sustained writes (for profiling and
// repeated before/after runs).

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
#include <string_view>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "../support/timing.h"

#ifdef ZELKOR_HAVE_ROCKSDB
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#endif

namespace {

namespace fs = std::filesystem;
using zelkor::bench::Clock;
using zelkor::bench::seconds_since;
using zelkor::bench::median;
using zelkor::storage::Config;
using zelkor::storage::Db;
using zelkor::storage::DurabilityMode;
using zelkor::storage::Op;

constexpr int kSustainedBatches = 1056;
constexpr int kBatchOps = 1000;
constexpr size_t kKeyBytes = 16;
constexpr size_t kValueBytes = 1000;
constexpr int kPhases = 10;
constexpr double kStallFactor = 4.0;
constexpr int kGroupReps = 3;
constexpr int kGroupBatches = 2000;
constexpr int kPerWriteBatches = 250;  // per thread, for the per-write reference
constexpr uint64_t kMemtableBytes = 64ull << 20;
constexpr uint64_t kBlockBytes = 16 << 10;
constexpr uint64_t kCacheBytes = 8ull << 20;
constexpr int kBloomBitsPerKey = 10;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_compaction: {}\n", what);
  std::exit(1);
}

// Bytes this process has passed to write-like system calls so far (every
// thread, so the peer's background threads count too).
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

using Kvs = std::vector<std::pair<std::string, std::string>>;

// One engine under test: a batch of puts, durable when it returns.
struct Store {
  std::function<void(const Kvs&)> write;
  std::function<uint64_t()> log_syncs;       // zelkor only
  std::function<uint64_t()> flushes;         // zelkor only: memtable flushes so far
  std::function<std::string()> engine_note;  // what the engine itself counted
};

Store open_zelkor(const fs::path& dir, DurabilityMode mode, std::unique_ptr<Db>& holder) {
  Config c;  // the opener's values: 64 MiB memtables, trigger 4, ratio 1
  c.path = dir;
  c.memtable_flush_bytes = kMemtableBytes;
  c.durability = mode;
  auto db = Db::open(c);
  if (!db) die(db.error().display());
  holder = std::move(*db);
  Db* raw = holder.get();
  return Store{[raw](const Kvs& kvs) {
                 std::vector<Op> ops;
                 ops.reserve(kvs.size());
                 for (const auto& [k, v] : kvs) ops.push_back(Op::put(k, v));
                 if (auto r = raw->write(std::move(ops)); !r) die(r.error().display());
               },
               [raw] { return zelkor::storage::load(raw->counters().log_syncs); },
               [raw] { return zelkor::storage::load(raw->write_stats()->flush_count); },
               [raw] {
                 using zelkor::storage::load;
                 const auto& ws = *raw->write_stats();
                 return fmt::format("{} flushes {:.1f} s, compaction {:.1f} s (merge {:.1f} s), {} segments",
                                    load(ws.flush_count), load(ws.flush_total_ns) / 1e9,
                                    load(ws.compaction_total_ns) / 1e9, load(ws.compaction_merge_ns) / 1e9,
                                    raw->segment_count());
               }};
}

#ifdef ZELKOR_HAVE_ROCKSDB
Store open_rocksdb(const fs::path& dir, std::unique_ptr<rocksdb::DB>& holder) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = kMemtableBytes;
  o.level0_file_num_compaction_trigger = 4;
  o.compression = rocksdb::kNoCompression;
  o.use_fsync = true;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = kBlockBytes;
  t.block_cache = rocksdb::NewLRUCache(kCacheBytes);
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(kBloomBitsPerKey));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  rocksdb::DB* db = nullptr;
  auto s = rocksdb::DB::Open(o, dir.string(), &db);
  if (!s.ok()) die(s.ToString());
  holder.reset(db);
  rocksdb::DB* raw = db;
  return Store{[raw](const Kvs& kvs) {
                 rocksdb::WriteBatch b;
                 for (const auto& [k, v] : kvs) b.Put(k, v);
                 rocksdb::WriteOptions w;
                 w.sync = true;
                 auto st = raw->Write(w, &b);
                 if (!st.ok()) die(st.ToString());
               },
               nullptr,
               nullptr,
               [raw] {
                 std::string files, compactions;
                 raw->GetProperty("rocksdb.num-files-at-level0", &files);
                 raw->GetProperty("rocksdb.num-running-compactions", &compactions);
                 return fmt::format("{} level-0 files, {} compactions running", files, compactions);
               }};
}
#endif

struct Sustained {
  double mb_per_s = 0;
  std::vector<double> phase_mb_per_s;
  double write_amp = 0;
  double stalled_s = 0;
  double flush_stalled_s = 0;  // the part in writes that flushed the memtable (zelkor)
  double slowest_s = 0;
  double median_write_ms = 0;
  std::string note;
};

// `open` makes the store and sets `close`, which ends it (joining its
// background work) so that its last writes are counted.
Sustained run_sustained(const std::function<Store(std::function<void()>&)>& open) {
  std::function<void()> close;
  Store store = open(close);
  std::mt19937_64 rng(7);
  // Values are windows of one random buffer: incompressible, cheap to make.
  std::string pool(1 << 20, '\0');
  for (auto& ch : pool) ch = static_cast<char>(rng());
  const uint64_t key_space = uint64_t(kSustainedBatches) * kBatchOps;
  const double batch_mb = double(kBatchOps) * (kKeyBytes + kValueBytes) / 1e6;

  const uint64_t wrote_before = written_bytes();
  Sustained out;
  std::vector<double> took(kSustainedBatches);
  std::vector<bool> flushed(kSustainedBatches, false);
  const auto t0 = Clock::now();
  auto phase_start = t0;
  Kvs kvs(kBatchOps);
  for (int b = 0; b < kSustainedBatches; ++b) {
    for (auto& kv : kvs) {
      kv.first = key_of(rng() % key_space);
      kv.second.assign(pool, rng() % (pool.size() - kValueBytes), kValueBytes);
    }
    const uint64_t flushes_before = store.flushes ? store.flushes() : 0;
    const auto w0 = Clock::now();
    store.write(kvs);
    took[b] = seconds_since(w0);
    flushed[b] = store.flushes && store.flushes() != flushes_before;
    if ((b + 1) % (kSustainedBatches / kPhases) == 0 && int(out.phase_mb_per_s.size()) < kPhases) {
      out.phase_mb_per_s.push_back(kSustainedBatches / kPhases * batch_mb / seconds_since(phase_start));
      phase_start = Clock::now();
    }
  }
  out.mb_per_s = kSustainedBatches * batch_mb / seconds_since(t0);
  out.note = store.engine_note();
  close();
  out.write_amp = double(written_bytes() - wrote_before) / (kSustainedBatches * batch_mb * 1e6);

  const double typical = median(took);
  out.median_write_ms = typical * 1000;
  for (size_t b = 0; b < took.size(); ++b) {
    const double t = took[b];
    if (t > kStallFactor * typical) {
      out.stalled_s += t - typical;
      if (flushed[b]) out.flush_stalled_s += t - typical;
    }
    out.slowest_s = std::max(out.slowest_s, t);
  }
  return out;
}

void print_sustained(const char* engine, const Sustained& s) {
  fmt::print("{} sustained: {:.1f} MB/s, tenths", engine, s.mb_per_s);
  for (double p : s.phase_mb_per_s) fmt::print(" {:.0f}", p);
  fmt::print(", write amp {:.2f}, stalled {:.2f} s", s.write_amp, s.stalled_s);
  if (s.flush_stalled_s > 0) fmt::print(" ({:.2f} s in writes that flushed)", s.flush_stalled_s);
  fmt::print(", median write {:.1f} ms, slowest {:.2f} s; {}\n", s.median_write_ms, s.slowest_s, s.note);
}

struct Group {
  double batches_per_s = 0;
  double batches_per_sync = 0;
};

Group run_group(Store store, int threads, int batches_each) {
  const uint64_t syncs_before = store.log_syncs ? store.log_syncs() : 0;
  const std::string value(100, 'g');
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      Kvs kv(1);
      for (int i = 0; i < batches_each; ++i) {
        kv[0] = {key_of(uint64_t(t) * 1'000'000 + i), value};
        store.write(kv);
      }
    });
  }
  for (auto& th : ts) th.join();
  Group g;
  const double batches = double(threads) * batches_each;
  g.batches_per_s = batches / seconds_since(t0);
  if (store.log_syncs) g.batches_per_sync = batches / double(store.log_syncs() - syncs_before);
  return g;
}

void summary_line(const std::string& measure, double zelkor, std::optional<double> peer, const char* unit) {
  if (peer) {
    fmt::print("{:<24} zelkor {:>12.2f} {:<10} rocksdb {:>12.2f}  ratio {:.2f}\n", measure, zelkor, unit, *peer,
               zelkor / *peer);
  } else {
    fmt::print("{:<24} zelkor {:>12.2f} {:<10} rocksdb {:>12}  ratio -\n", measure, zelkor, unit, "n/a");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("zk-bench-compaction-{}", ::getpid());
  fs::create_directories(root);
  int run = 0;
  auto fresh = [&](const char* name) {
    fs::path p = root / fmt::format("{}-{}", name, run++);
    fs::remove_all(p);
    return p;
  };

  // Sustained writes with compaction; each store is removed before the next
  // one starts, so the disk holds one at a time.
  const fs::path zdir = fresh("zelkor");
  const Sustained z = run_sustained([&](std::function<void()>& close) {
    auto holder = std::make_shared<std::unique_ptr<Db>>();
    Store s = open_zelkor(zdir, DurabilityMode::PerWrite, *holder);
    close = [holder] { holder->reset(); };
    return s;
  });
  fs::remove_all(zdir);
  print_sustained("zelkor", z);
  if (argc > 2 && std::string_view(argv[2]) == "zelkor") {
    fs::remove_all(root);
    return 0;
  }
  std::optional<Sustained> r;
#ifdef ZELKOR_HAVE_ROCKSDB
  const fs::path rdir = fresh("rocksdb");
  r = run_sustained([&](std::function<void()>& close) {
    auto holder = std::make_shared<std::unique_ptr<rocksdb::DB>>();
    Store s = open_rocksdb(rdir, *holder);
    close = [holder] { holder->reset(); };
    return s;
  });
  fs::remove_all(rdir);
  print_sustained("rocksdb", *r);
#endif

  // Group commit.
  const int thread_counts[] = {1, 4, 16};
  std::vector<std::vector<Group>> z_group(3), r_group(3);
  std::vector<double> per_write;
  for (int rep = 0; rep < kGroupReps; ++rep) {
    for (int i = 0; i < 3; ++i) {
      {
        std::unique_ptr<Db> holder;
        z_group[i].push_back(run_group(open_zelkor(fresh("zgroup"), DurabilityMode::GroupCommit, holder),
                                       thread_counts[i], kGroupBatches));
      }
#ifdef ZELKOR_HAVE_ROCKSDB
      {
        std::unique_ptr<rocksdb::DB> holder;
        r_group[i].push_back(run_group(open_rocksdb(fresh("rgroup"), holder), thread_counts[i], kGroupBatches));
      }
#endif
      fmt::print("group run {} threads {}: zelkor {:.0f} batches/s ({:.1f} per sync){}\n", rep, thread_counts[i],
                 z_group[i].back().batches_per_s, z_group[i].back().batches_per_sync,
                 r_group[i].empty() ? "" : fmt::format(", rocksdb {:.0f} batches/s", r_group[i].back().batches_per_s));
    }
    std::unique_ptr<Db> holder;
    per_write.push_back(
        run_group(open_zelkor(fresh("zperwrite"), DurabilityMode::PerWrite, holder), 16, kPerWriteBatches)
            .batches_per_s);
  }
  fs::remove_all(root);

  auto peer = [&](auto field) -> std::optional<double> {
    if (!r) return std::nullopt;
    return field(*r);
  };
  fmt::print("\nsummary (ratio = zelkor / rocksdb, both syncing every batch; sustained: one run of {:.2f} GB each; "
             "group: median of {} runs)\n",
             kSustainedBatches * double(kBatchOps) * (kKeyBytes + kValueBytes) / 1e9, kGroupReps);
  summary_line("sustained_write", z.mb_per_s, peer([](const Sustained& s) { return s.mb_per_s; }), "MB/s");
  for (int p = 0; p < kPhases; ++p) {
    summary_line(fmt::format("sustained_tenth{}", p + 1), z.phase_mb_per_s[p],
                 peer([p](const Sustained& s) { return s.phase_mb_per_s[p]; }), "MB/s");
  }
  summary_line("write_amplification", z.write_amp, peer([](const Sustained& s) { return s.write_amp; }), "x");
  summary_line("stalled_time", z.stalled_s, peer([](const Sustained& s) { return s.stalled_s; }), "s");
  summary_line("slowest_write", z.slowest_s, peer([](const Sustained& s) { return s.slowest_s; }), "s");
  for (int i = 0; i < 3; ++i) {
    std::vector<double> zb, zs, rb;
    for (const auto& g : z_group[i]) {
      zb.push_back(g.batches_per_s);
      zs.push_back(g.batches_per_sync);
    }
    for (const auto& g : r_group[i]) rb.push_back(g.batches_per_s);
    summary_line(fmt::format("group_{}_threads", thread_counts[i]), median(zb),
                 rb.empty() ? std::nullopt : std::optional<double>(median(rb)), "batches/s");
    summary_line(fmt::format("group_{}_per_sync", thread_counts[i]), median(zs), std::nullopt, "batches");
  }
  summary_line("per_write_16_threads", median(per_write), std::nullopt, "batches/s");
  return 0;
}
