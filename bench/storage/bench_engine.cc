// Storage engine benchmark: zelkor's engine (through the kernel's
// StorageEngine interface) against RocksDB and LevelDB, when installed, and
// the bare disk.
//
//   durable_fill   20k single-put batches with per-write durability
//                  (16-byte key, 100-byte value); the disk does 127-byte
//                  appends each followed by fdatasync; the engines and
//                  the disk take turns every 500 batches
//   fill_seq       1M keys in ascending order, batches of 1000, each batch
//                  durable (synced) in every engine
//   fill_random    1M keys in random order, likewise
//   fill_*_nosync  the same fills with the peers not syncing at all; zelkor
//                  has no unsynced mode, so its figure is the synced one
//   read_mem       1M random gets over 200k keys held in the memtable
//   read_flushed   1M random gets over the 1M keys after a flush
//   prefix_scan    1000 scans of a 13-byte prefix (1000 keys each)
//
// The peers run with zelkor's fixed read settings: 16 KiB blocks, an 8 MiB
// block cache, bloom filters of 10 bits per key, and every block read
// verified against its checksum. Every figure is the median of the runs.
// The reads and scans run on the calling thread in every engine and are
// timed in that thread's CPU time, so that other work on a shared machine
// does not count against whichever engine runs at that moment; the fills,
// whose syncs and background threads are part of the cost, in wall time.
//
//   bench_engine [DIR] [--engines=zelkor,rocksdb,leveldb] [--reps=N]
//
// DIR (default: a fresh directory under /tmp, removed afterwards) holds the
// stores; --engines picks a subset (for profiling one engine), --reps the
// number of runs per figure (default 3).

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "storage/db.h"
#include "storage/base/fingerprint.h"
#include "storage/engine.h"
#include "storage/segment/bloom.h"
#include "../support/summary.h"
#include "../support/timing.h"

#ifdef ZELKOR_HAVE_ROCKSDB
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#endif
#ifdef ZELKOR_HAVE_LEVELDB
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#endif

namespace {

namespace fs = std::filesystem;
using zelkor::bench::Clock;
using zelkor::bench::seconds_since;
using zelkor::bench::median;
using zelkor::bench::thread_cpu_now;
using zelkor::bench::thread_cpu_since;
using KV = std::pair<std::string, std::string>;

int g_reps = 3;
constexpr int kDurableBatches = 20000;
constexpr int kDurableChunk = 500;
constexpr int kFillKeys = 1000000;
constexpr int kFillBatch = 1000;
constexpr int kMemKeys = 200000;
constexpr int kReads = 1000000;
constexpr int kScans = 1000;
constexpr uint64_t kMemtableBytes = 64ull << 20;
// zelkor's fixed read settings, given to the peers as well.
constexpr size_t kBlockBytes = 16384;
constexpr size_t kCacheBytes = 8u << 20;
constexpr int kBloomBitsPerKey = 10;

void die(const std::string& what) {
  fmt::print(stderr, "bench_engine: {}\n", what);
  std::exit(1);
}

std::string key_of(uint64_t i) { return fmt::format("{:016}", i); }

std::string value_of(std::mt19937_64& rng) {
  std::string v(100, '\0');
  for (auto& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

// One store under test.
class Store {
 public:
  virtual ~Store() = default;
  virtual void write(const std::vector<KV>& batch, bool sync) = 0;
  virtual bool get(const std::string& key, std::string* value) = 0;
  virtual size_t prefix_scan(const std::string& prefix) = 0;
  virtual void flush() = 0;
};

class ZelkorStore : public Store {
 public:
  explicit ZelkorStore(const fs::path& dir) {
    zelkor::storage::Config c;
    c.path = dir;
    c.memtable_flush_bytes = kMemtableBytes;
    auto db = zelkor::storage::Db::open(c);
    if (!db) die("zelkor open: " + db.error().display());
    engine_ = std::make_unique<zelkor::storage::ZelkorStorageEngineV2>(std::move(*db));
  }
  void write(const std::vector<KV>& batch, bool) override {
    zelkor::storage::WriteBatch b;
    for (const auto& [k, v] : batch) b.put(k, v);
    if (auto r = engine_->write_batch(b); !r) die("zelkor write: " + r.error().to_string());
  }
  bool get(const std::string& key, std::string* value) override {
    auto r = engine_->get(key);
    if (!r) die("zelkor get: " + r.error().to_string());
    if (!*r) return false;
    *value = std::move(**r);
    return true;
  }
  size_t prefix_scan(const std::string& prefix) override {
    auto r = engine_->scan(prefix);
    if (!r) die("zelkor scan: " + r.error().to_string());
    return r->size();
  }
  void flush() override {
    if (auto r = engine_->db().flush(); !r) die("zelkor flush: " + r.error().display());
  }
  // Blocks read from files and keys looked up so far.
  std::pair<uint64_t, uint64_t> blocks_and_lookups() const {
    const auto& s = *engine_->db().stats();
    return {zelkor::storage::load(s.blocks_read), zelkor::storage::load(s.key_lookups)};
  }
  // The data blocks of the store's segments, at most: their bytes over the
  // block size, and one partial block each.
  uint64_t segment_blocks_at_most() const {
    const auto s = engine_->db().stats_snapshot();
    return s.at(69) / kBlockBytes + s.at(68);
  }

 private:
  std::unique_ptr<zelkor::storage::ZelkorStorageEngineV2> engine_;
};

#ifdef ZELKOR_HAVE_ROCKSDB
class RocksStore : public Store {
 public:
  explicit RocksStore(const fs::path& dir) {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.write_buffer_size = kMemtableBytes;
    rocksdb::BlockBasedTableOptions t;
    t.block_size = kBlockBytes;
    t.block_cache = rocksdb::NewLRUCache(kCacheBytes);
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(kBloomBitsPerKey));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(o, dir.string(), &db);
    if (!s.ok()) die("rocksdb open: " + s.ToString());
    db_.reset(db);
  }
  void write(const std::vector<KV>& batch, bool sync) override {
    rocksdb::WriteBatch b;
    for (const auto& [k, v] : batch) b.Put(k, v);
    rocksdb::WriteOptions wo;
    wo.sync = sync;
    if (auto s = db_->Write(wo, &b); !s.ok()) die("rocksdb write: " + s.ToString());
  }
  bool get(const std::string& key, std::string* value) override {
    rocksdb::ReadOptions ro;
    ro.verify_checksums = true;
    auto s = db_->Get(ro, key, value);
    if (s.IsNotFound()) return false;
    if (!s.ok()) die("rocksdb get: " + s.ToString());
    return true;
  }
  size_t prefix_scan(const std::string& prefix) override {
    rocksdb::ReadOptions ro;
    ro.verify_checksums = true;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
    size_t n = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      std::string v = it->value().ToString();  // a copy, as zelkor's scan returns
      n += !v.empty();
    }
    return n;
  }
  void flush() override {
    if (auto s = db_->Flush(rocksdb::FlushOptions()); !s.ok()) die("rocksdb flush: " + s.ToString());
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
};
#endif

#ifdef ZELKOR_HAVE_LEVELDB
class LevelStore : public Store {
 public:
  explicit LevelStore(const fs::path& dir) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.write_buffer_size = kMemtableBytes;
    o.block_size = kBlockBytes;
    cache_.reset(leveldb::NewLRUCache(kCacheBytes));
    o.block_cache = cache_.get();
    filter_.reset(leveldb::NewBloomFilterPolicy(kBloomBitsPerKey));
    o.filter_policy = filter_.get();
    leveldb::DB* db = nullptr;
    auto s = leveldb::DB::Open(o, dir.string(), &db);
    if (!s.ok()) die("leveldb open: " + s.ToString());
    db_.reset(db);
  }
  void write(const std::vector<KV>& batch, bool sync) override {
    leveldb::WriteBatch b;
    for (const auto& [k, v] : batch) b.Put(k, v);
    leveldb::WriteOptions wo;
    wo.sync = sync;
    if (auto s = db_->Write(wo, &b); !s.ok()) die("leveldb write: " + s.ToString());
  }
  bool get(const std::string& key, std::string* value) override {
    leveldb::ReadOptions ro;
    ro.verify_checksums = true;
    auto s = db_->Get(ro, key, value);
    if (s.IsNotFound()) return false;
    if (!s.ok()) die("leveldb get: " + s.ToString());
    return true;
  }
  size_t prefix_scan(const std::string& prefix) override {
    leveldb::ReadOptions ro;
    ro.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
    size_t n = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      std::string v = it->value().ToString();
      n += !v.empty();
    }
    return n;
  }
  // Writes the memtable out (and compacts: LevelDB has no plain flush).
  void flush() override { db_->CompactRange(nullptr, nullptr); }

 private:
  // Declared before db_, so they outlive it.
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::DB> db_;
};
#endif

struct Engine {
  std::string name;
  std::function<std::unique_ptr<Store>(const fs::path&)> open;
};

std::vector<Engine> engines() {
  std::vector<Engine> out = {{"zelkor", [](const fs::path& d) { return std::make_unique<ZelkorStore>(d); }}};
#ifdef ZELKOR_HAVE_ROCKSDB
  out.push_back({"rocksdb", [](const fs::path& d) { return std::make_unique<RocksStore>(d); }});
#endif
#ifdef ZELKOR_HAVE_LEVELDB
  out.push_back({"leveldb", [](const fs::path& d) { return std::make_unique<LevelStore>(d); }});
#endif
  return out;
}

// Bare disk: 127-byte appends (about a zelkor log frame of one such put),
// each followed by fdatasync.
class DiskAppender {
 public:
  explicit DiskAppender(const fs::path& p) : path_(p) {
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) die("open " + p.string());
  }
  ~DiskAppender() {
    ::close(fd_);
    fs::remove(path_);
  }
  void append() {
    if (::write(fd_, rec_.data(), rec_.size()) != static_cast<ssize_t>(rec_.size())) die("disk write");
    if (::fdatasync(fd_) != 0) die("disk fdatasync");
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::string rec_ = std::string(127, 'r');
};

using zelkor::bench::Line;

// Thread CPU nanoseconds of checking one 16 KiB block read from a segment
// file: its SHA-256 checksum (computed on the block's first load into its
// reader) and its fingerprint (every load; a load whose fingerprint matches
// the verified one skips the checksum). Median of a few rounds over
// different bytes, so that they are not all in the processor's caches.
std::pair<double, double> block_check_costs_ns() {
  std::mt19937_64 rng(99);
  std::string bytes(64u << 20, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  std::vector<double> sha_ns, print_ns;
  uint64_t sink = 0;
  auto block = [&] { return std::string_view(bytes).substr(rng() % (bytes.size() - kBlockBytes), kBlockBytes); };
  for (int round = 0; round < 5; ++round) {
    constexpr int kBlocks = 2000;
    double t0 = thread_cpu_now();
    for (int i = 0; i < kBlocks; ++i) sink += zelkor::common::checksum64(block());
    sha_ns.push_back(thread_cpu_since(t0) * 1e9 / kBlocks);
    t0 = thread_cpu_now();
    for (int i = 0; i < kBlocks; ++i) sink += zelkor::storage::fingerprint(block());
    print_ns.push_back(thread_cpu_since(t0) * 1e9 / kBlocks);
  }
  if (sink == 42) fmt::print(" ");
  return {median(sha_ns), median(print_ns)};
}

// Thread CPU nanoseconds per key of the key digests behind the bloom
// probes of `reads` (each get takes one), over those very keys; the keys
// are built outside the time, a chunk at a time.
double key_digest_ns(const std::vector<uint64_t>& reads) {
  constexpr size_t kChunk = 10000;
  std::vector<std::string> keys;
  double total = 0;
  uint64_t sink = 0;
  for (size_t at = 0; at < reads.size(); at += kChunk) {
    keys.clear();
    for (size_t i = at; i < std::min(reads.size(), at + kChunk); ++i) keys.push_back(key_of(reads[i]));
    const double t0 = thread_cpu_now();
    for (const auto& k : keys) sink += zelkor::storage::bloom_hashes(k).h1;
    total += thread_cpu_since(t0);
  }
  if (sink == 42) fmt::print(" ");
  return total * 1e9 / static_cast<double>(std::max<size_t>(reads.size(), 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> dir_arg;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--engines=")) {
      only = "," + a.substr(10) + ",";
    } else if (a.starts_with("--reps=")) {
      g_reps = std::max(1, std::atoi(a.c_str() + 7));
    } else if (!a.starts_with("--")) {
      dir_arg = a;
    } else {
      die("unknown option " + a);
    }
  }
  fs::path root = dir_arg ? *dir_arg : fs::temp_directory_path() / fmt::format("zelkor-bench-engine-{}", ::getpid());
  fs::create_directories(root);
  auto fresh = [&](const std::string& name) {
    fs::path d = root / name;
    fs::remove_all(d);
    return d;
  };

  std::mt19937_64 rng(1234);
  std::vector<uint64_t> order(kFillKeys);
  for (int i = 0; i < kFillKeys; ++i) order[i] = static_cast<uint64_t>(i);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::string> values;
  for (int i = 0; i < 1024; ++i) values.push_back(value_of(rng));
  std::vector<uint64_t> reads(kReads);
  for (auto& r : reads) r = rng() % kFillKeys;
  std::vector<uint64_t> mem_reads(kReads);
  for (auto& r : mem_reads) r = rng() % kMemKeys;
  std::vector<std::string> prefixes;
  for (int i = 0; i < kScans; ++i) prefixes.push_back(key_of((rng() % kFillKeys) / 1000 * 1000).substr(0, 13));

  std::vector<Line> lines = {
      {"durable_fill", "us/op", {}},       {"fill_seq", "Kop/s", {}},           {"fill_random", "Kop/s", {}},
      {"fill_seq_nosync", "Kop/s", {}},    {"fill_random_nosync", "Kop/s", {}}, {"read_mem", "Kop/s", {}},
      {"read_flushed", "Kop/s", {}},       {"prefix_scan", "Kkey/s", {}},
  };

  // Engines take turns within each repetition, so that a slow spell of the
  // machine does not fall on one engine's runs only.
  std::vector<Engine> all;
  for (auto& e : engines()) {
    if (only.empty() || only.find("," + e.name + ",") != std::string::npos) all.push_back(std::move(e));
  }
  if (all.empty() || all[0].name != "zelkor") die("--engines must include zelkor");
  std::map<std::string, std::vector<double>> durable, seq, rnd, seq_nosync, rnd_nosync, mem, flushed, scan;
  std::vector<double> disk;
  std::vector<double> blocks_per_get;  // zelkor's read_flushed
  std::vector<double> checksums_per_get;  // of those, at most, blocks on their first load
  auto drop_durable = [&] {
    for (const auto& e : all) fs::remove_all(root / (e.name + "-durable"));
  };
  for (int rep = 0; rep < g_reps; ++rep) {
    {
      // Durable fills: fsync rates drift with whatever else the machine's
      // disk is doing, so the engines and the bare disk take turns every
      // kDurableChunk batches and each sums its own turns.
      std::vector<std::unique_ptr<Store>> stores;
      for (const auto& e : all) stores.push_back(e.open(fresh(e.name + "-durable")));
      DiskAppender disk_file(root / "disk-append");
      std::vector<double> spent(all.size() + 1, 0.0);
      for (int from = 0; from < kDurableBatches; from += kDurableChunk) {
        const int to = std::min(kDurableBatches, from + kDurableChunk);
        for (size_t turn = 0; turn <= all.size(); ++turn) {
          const size_t who = (turn + static_cast<size_t>(from / kDurableChunk)) % (all.size() + 1);
          const auto t0 = Clock::now();
          for (int i = from; i < to; ++i) {
            if (who == all.size()) {
              disk_file.append();
            } else {
              stores[who]->write({{key_of(order[i]), values[i % values.size()]}}, true);
            }
          }
          spent[who] += seconds_since(t0);
        }
      }
      for (size_t i = 0; i < all.size(); ++i) durable[all[i].name].push_back(spent[i] / kDurableBatches * 1e6);
      disk.push_back(spent[all.size()] / kDurableBatches * 1e6);
      fmt::print("run {}: durable us/op: disk {:.0f}", rep + 1, disk.back());
      for (const auto& e : all) fmt::print(", {} {:.0f}", e.name, durable[e.name].back());
      fmt::print("\n");
      stores.clear();
      drop_durable();
    }
    for (const auto& e : all) {
      auto fill = [&](const fs::path& dir, bool random, int keys, bool sync) {
        auto store = e.open(dir);
        std::vector<KV> batch;
        const auto t0 = Clock::now();
        for (int i = 0; i < keys; ++i) {
          const uint64_t k = random ? order[i] : static_cast<uint64_t>(i);
          batch.emplace_back(key_of(k), values[k % values.size()]);
          if (batch.size() == kFillBatch) {
            store->write(batch, sync);
            batch.clear();
          }
        }
        if (!batch.empty()) store->write(batch, sync);
        return std::make_pair(std::move(store), seconds_since(t0));
      };
      {
        auto [store, s] = fill(fresh(e.name + "-seq"), false, kFillKeys, true);
        seq[e.name].push_back(kFillKeys / s / 1e3);
      }
      const bool zelkor = e.name == "zelkor";  // always syncs: no second run
      if (!zelkor) {
        auto [store, s] = fill(fresh(e.name + "-seq-nosync"), false, kFillKeys, false);
        seq_nosync[e.name].push_back(kFillKeys / s / 1e3);
      }
      {
        // Memtable-resident reads: 200k keys, no flush.
        auto [store, s] = fill(fresh(e.name + "-mem"), false, kMemKeys, false);
        std::string v;
        const double t0 = thread_cpu_now();
        for (uint64_t r : mem_reads) {
          if (!store->get(key_of(r), &v)) die(e.name + ": memtable key missing");
        }
        mem[e.name].push_back(kReads / thread_cpu_since(t0) / 1e3);
      }
      if (!zelkor) {
        auto [store, s] = fill(fresh(e.name + "-random-nosync"), true, kFillKeys, false);
        rnd_nosync[e.name].push_back(kFillKeys / s / 1e3);
      }
      auto [store, s] = fill(fresh(e.name + "-random"), true, kFillKeys, true);
      rnd[e.name].push_back(kFillKeys / s / 1e3);
      if (zelkor) {
        seq_nosync[e.name].push_back(seq[e.name].back());
        rnd_nosync[e.name].push_back(rnd[e.name].back());
      }
      store->flush();
      std::string v;
      auto* z = dynamic_cast<ZelkorStore*>(store.get());
      const auto counted = z ? z->blocks_and_lookups() : std::pair<uint64_t, uint64_t>{};
      double t0 = thread_cpu_now();
      for (uint64_t r : reads) {
        if (!store->get(key_of(r), &v)) die(e.name + ": flushed key missing");
      }
      flushed[e.name].push_back(kReads / thread_cpu_since(t0) / 1e3);
      if (z) {
        const auto [blocks, lookups] = z->blocks_and_lookups();
        const uint64_t read = blocks - counted.first;
        const double gets = double(lookups - counted.second);
        blocks_per_get.push_back(double(read) / gets);
        const uint64_t first = zelkor::storage::fingerprints_available()
                                   ? std::min<uint64_t>(read, z->segment_blocks_at_most())
                                   : read;
        checksums_per_get.push_back(double(first) / gets);
      }
      t0 = thread_cpu_now();
      size_t seen = 0;
      for (const auto& p : prefixes) seen += store->prefix_scan(p);
      if (seen != static_cast<size_t>(kScans) * 1000) die(fmt::format("{}: scans saw {} keys", e.name, seen));
      scan[e.name].push_back(static_cast<double>(seen) / thread_cpu_since(t0) / 1e3);
      store.reset();
      for (const char* w : {"-seq", "-seq-nosync", "-mem", "-random", "-random-nosync"}) {
        fs::remove_all(root / (e.name + w));
      }
      fmt::print("{} run {}: fill_seq {:.0f} (nosync {:.0f}), fill_random {:.0f} (nosync {:.0f}), "
                 "read_mem {:.0f}, read_flushed {:.0f} Kop/s, scan {:.0f} Kkey/s\n",
                 e.name, rep + 1, seq[e.name].back(), seq_nosync[e.name].back(),
                 rnd[e.name].back(), rnd_nosync[e.name].back(), mem[e.name].back(), flushed[e.name].back(),
                 scan[e.name].back());
      std::fflush(stdout);
    }
  }
  for (const auto& e : all) {
    lines[0].figures[e.name] = median(durable[e.name]);
    lines[1].figures[e.name] = median(seq[e.name]);
    lines[2].figures[e.name] = median(rnd[e.name]);
    lines[3].figures[e.name] = median(seq_nosync[e.name]);
    lines[4].figures[e.name] = median(rnd_nosync[e.name]);
    lines[5].figures[e.name] = median(mem[e.name]);
    lines[6].figures[e.name] = median(flushed[e.name]);
    lines[7].figures[e.name] = median(scan[e.name]);
  }
  lines[0].figures["disk"] = median(disk);
  if (!blocks_per_get.empty()) {
    // What of zelkor's read_flushed the segment format fixes, over the same
    // gets: one key digest each (timed over their keys), the checksum of a
    // block only on its first load into its reader (no more loads than the
    // segments hold blocks) and the fingerprint of every block loaded.
    const auto [block_ns, print_ns] = block_check_costs_ns();
    const double key_ns = key_digest_ns(reads);
    const double per_get_ns = 1e6 / median(flushed["zelkor"]);
    const double checksums = median(checksums_per_get);
    const double prints = zelkor::storage::fingerprints_available() ? median(blocks_per_get) : 0.0;
    const double sha_ns = checksums * block_ns + key_ns;
    const double check_ns = sha_ns + prints * print_ns;
    fmt::print("zelkor read_flushed: {:.2f} blocks read per get, at most {:.4f} of them checksummed (SHA-256 {:.1f} us "
               "per 16 KiB block, fingerprint {:.2f} us) and one key digest ({:.2f} us): of {:.1f} us per get, at "
               "most {:.2f} us ({:.1f} %) are the format's SHA-256 and {:.2f} us ({:.1f} %) its checks\n",
               median(blocks_per_get), checksums, block_ns / 1e3, print_ns / 1e3, key_ns / 1e3, per_get_ns / 1e3,
               sha_ns / 1e3, 100 * sha_ns / per_get_ns, check_ns / 1e3, 100 * check_ns / per_get_ns);
  }
  zelkor::bench::print_summary(
      fmt::format("summary (median of {} runs; reads and scans in thread CPU time; ratio = zelkor / peer)", g_reps),
      lines, {18, 6, 3});
  if (!dir_arg) fs::remove_all(root);
  return 0;
}
