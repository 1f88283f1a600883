// Segment file benchmark: write throughput, point lookups (block cache hit,
// cache miss, bloom negative), full scans, and the share of SHA-256 in the
// read path (the key digest behind the bloom probes, the checksum of a block
// on its first load from the file; later loads compare a fingerprint). Each
// share is the part timed over the very work of the gets it is a share of. Two peers: the raw ceiling of the file system (the
// same bytes written sequentially and synced, a block read with one pread,
// the file read sequentially) and, when installed, a LevelDB table built
// from the same entries with the same settings (16 KiB blocks, no
// compression, 10-bit bloom, checksums verified on every read), used
// through its public Table API: a point get is a Seek on one reused
// iterator, a bloom negative is the bloom policy's KeyMayMatch.
//
// Every figure is the median of kReps repetitions. Files live in the
// directory given as the first argument (default: a fresh one under /tmp);
// reads are served by the page cache, so "miss" means a miss in the block
// cache, not a disk seek.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#ifdef ZELKOR_HAVE_LEVELDB
#include <leveldb/cache.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/table_builder.h>
#endif

#include "common/sha256.h"
#include "storage/base/fingerprint.h"
#include "storage/segment/bloom.h"
#include "storage/segment/builder.h"
#include "storage/segment/reader.h"
#include "../support/timing.h"

namespace {

using namespace zelkor::storage;
using zelkor::bench::Clock;
using zelkor::bench::seconds_since;
using zelkor::bench::median;

constexpr int kReps = 5;
constexpr int kEntries = 200000;
constexpr int kLookups = 100000;

std::string key_of(int i) { return fmt::format("user/{:010}/profile", i); }

std::vector<SegmentEntry> make_entries() {
  std::mt19937_64 rng(42);
  std::vector<SegmentEntry> entries;
  entries.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    std::string value(80 + rng() % 80, '\0');
    for (auto& c : value) c = static_cast<char>('a' + rng() % 26);
    entries.push_back(SegmentEntry{key_of(i), std::move(value), static_cast<uint64_t>(i + 1), 0, kEntryPut});
  }
  return entries;
}

void die(const std::string& what) {
  fmt::print(stderr, "bench_segment: {}\n", what);
  std::exit(1);
}

// Writes `bytes` sequentially and fsyncs: what a segment publication costs
// without encoding or checksums.
void raw_write(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open raw file");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) die("write raw file");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) die("fsync raw file");
  ::close(fd);
}

void summary(const std::string& measure, const std::string& unit, double zelkor, const std::string& peer, double ceiling) {
  fmt::print("SUMMARY {:<38} zelkor={:>10.2f} {}  {}={:>10.2f} {}  ratio={}\n", measure, zelkor, unit, peer, ceiling,
             unit, ceiling > 0 ? fmt::format("{:.3f}", zelkor / ceiling) : std::string("n/a"));
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("zk-bench-segment-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path seg = segment_path(dir, 1);
  const fs::path raw = dir / "raw.bin";

  const std::vector<SegmentEntry> entries = make_entries();
  SegmentBuilderOptions options;  // 16 KiB blocks, restarts, no replica ids

  // ---- write
  std::vector<double> write_s, raw_write_s;
  uint64_t file_len = 0;
  for (int rep = 0; rep < kReps; ++rep) {
    auto t0 = Clock::now();
    SegmentBuilder builder(options, seg);
    builder.reserve(entries.size());
    for (const auto& e : entries) builder.add(SegmentEntryView{e.key, e.value, e.seq, e.replica, e.kind});
    auto pub = builder.finish();
    write_s.push_back(seconds_since(t0));
    if (!pub) die(pub.error().display());
    file_len = pub->file_len;
  }
  std::string file_bytes;
  {
    int fd = ::open(seg.c_str(), O_RDONLY);
    file_bytes.resize(file_len);
    if (::pread(fd, file_bytes.data(), file_len, 0) != static_cast<ssize_t>(file_len)) die("read segment");
    ::close(fd);
  }
  for (int rep = 0; rep < kReps; ++rep) {
    auto t0 = Clock::now();
    raw_write(raw, file_bytes);
    raw_write_s.push_back(seconds_since(t0));
  }
  const double mb = static_cast<double>(file_len) / 1e6;
  fmt::print("segment: {} entries, {:.1f} MB\n", kEntries, mb);

  // ---- point lookups
  std::mt19937_64 rng(7);
  std::vector<std::string> present, absent;
  for (int i = 0; i < kLookups; ++i) {
    present.push_back(key_of(static_cast<int>(rng() % kEntries)));
    absent.push_back(fmt::format("user/{:010}/profilf", rng() % kEntries));
  }
  auto warm_cache = BlockCache::create(uint64_t{256} << 20);
  auto cached = SegmentReader::open(seg, warm_cache);
  auto uncached = SegmentReader::open(seg);
  if (!cached || !uncached) die("open segment");
  for (const auto& k : present) (void)(*cached)->get(k);  // warm

  auto per_op_ns = [&](auto&& fn, const std::vector<std::string>& keys) {
    std::vector<double> v;
    for (int rep = 0; rep < kReps; ++rep) {
      auto t0 = Clock::now();
      for (const auto& k : keys) fn(k);
      v.push_back(seconds_since(t0) * 1e9 / static_cast<double>(keys.size()));
    }
    return median(v);
  };
  // Times `whole` and a `part` of its work over the same keys in alternating
  // repetitions, so that both see the same machine load; the share is the
  // median of the per-repetition ratios.
  struct Paired {
    double whole_ns, part_ns, share;
  };
  auto paired = [&](auto&& whole, auto&& part, const std::vector<std::string>& keys) {
    std::vector<double> w, p, share;
    for (int rep = 0; rep < kReps; ++rep) {
      auto t0 = Clock::now();
      for (const auto& k : keys) whole(k);
      w.push_back(seconds_since(t0) * 1e9 / static_cast<double>(keys.size()));
      t0 = Clock::now();
      for (const auto& k : keys) part(k);
      p.push_back(seconds_since(t0) * 1e9 / static_cast<double>(keys.size()));
      share.push_back(p.back() / w.back());
    }
    return Paired{median(w), median(p), median(share)};
  };

  uint64_t found = 0, sink = 0;
  const double hit_ns = per_op_ns([&](const std::string& k) { found += (*cached)->get(k).value().has_value(); }, present);
  // A get that misses the block cache loads the key's block from the file
  // and checks it: the fingerprint of its bytes, and on the block's first
  // load into the reader its SHA-256 checksum, which later loads with the
  // same fingerprint skip. Each repetition opens the reader afresh, and the
  // parts are timed over the blocks those very gets load, in their order,
  // with the same first loads; the bytes just read are hot in the
  // processor's caches in both.
  std::vector<uint32_t> block_of;
  for (const auto& k : present) {
    auto b = (*uncached)->locate(k);
    if (!b) die("a present key locates no block");
    block_of.push_back(*b);
  }
  std::vector<BlockBuffer> blocks((*uncached)->data_block_count());
  for (uint32_t b : block_of) {
    if (!blocks[b]) blocks[b] = (*cached)->block_raw(b).value();
  }
  // Without fingerprints every load computes the checksum.
  const bool prints = fingerprints_available();
  // The check's time over the gets' blocks (with the fingerprints or the
  // checksums alone) and how many checksums it computed.
  auto check_part = [&](bool with_prints) {
    std::vector<uint8_t> loaded(blocks.size(), 0);
    uint64_t checksums = 0;
    const auto t0 = Clock::now();
    for (uint32_t b : block_of) {
      const std::string_view bytes(*blocks[b]);
      if (with_prints && prints) sink += fingerprint(bytes);
      if (!prints || !loaded[b]) {
        loaded[b] = 1;
        ++checksums;
        sink += block_checksum(bytes, bytes.substr(kBlockHeaderLen));
      }
    }
    return std::pair(seconds_since(t0) * 1e9, checksums);
  };
  struct Miss {
    double whole_ns, check_ns, sha_ns, check_share, sha_share, sha_per_block_ns;
  };
  const Miss miss = [&] {
    std::vector<double> w, c, h, cs, hs, per_block;
    const auto n = static_cast<double>(present.size());
    for (int rep = 0; rep < kReps; ++rep) {
      auto fresh = SegmentReader::open(seg);
      if (!fresh) die("open segment");
      auto t0 = Clock::now();
      for (const auto& k : present) found += (*fresh)->get(k).value().has_value();
      w.push_back(seconds_since(t0) * 1e9 / n);
      c.push_back(check_part(true).first / n);
      const auto [sha_total, checksums] = check_part(false);
      h.push_back(sha_total / n);
      per_block.push_back(sha_total / static_cast<double>(std::max<uint64_t>(checksums, 1)));
      cs.push_back(c.back() / w.back());
      hs.push_back(h.back() / w.back());
    }
    return Miss{median(w), median(c), median(h), median(cs), median(hs), median(per_block)};
  }();
  // A bloom negative is the key's SHA-256 (whose halves drive the probes)
  // and four probes; the part is the digest alone.
  const Paired bloom = paired(
      [&](const std::string& k) {
        auto h = bloom_hashes(k);
        found += (*cached)->bloom_may_contain_hashes(h.h1, h.h2);
      },
      [&](const std::string& k) { sink += bloom_hashes(k).h1; }, absent);
  if (found < static_cast<uint64_t>(2 * kReps * kLookups)) die("lookups missed present keys");
  if (sink == 1) fmt::print("");
  const double miss_ns = miss.whole_ns;
  const double bloom_ns = bloom.whole_ns, key_hash_ns = bloom.part_ns;

  // Raw ceiling of a block read: one pread of a 16 KiB block at a random
  // block-aligned offset.
  std::vector<uint64_t> offsets;
  for (int i = 0; i < kLookups; ++i) offsets.push_back((rng() % (file_len / 16384)) * 16384);
  int rfd = ::open(seg.c_str(), O_RDONLY);
  std::string buf(16384 + 28, '\0');
  std::vector<double> pread_v;
  for (int rep = 0; rep < kReps; ++rep) {
    auto t0 = Clock::now();
    for (uint64_t off : offsets) {
      if (::pread(rfd, buf.data(), buf.size(), static_cast<off_t>(off)) < 0) die("pread");
    }
    pread_v.push_back(seconds_since(t0) * 1e9 / static_cast<double>(offsets.size()));
  }
  const double pread_ns = median(pread_v);

  // ---- scans
  std::vector<double> scan_s, raw_read_s;
  for (int rep = 0; rep < kReps; ++rep) {
    auto t0 = Clock::now();
    auto scan = (*uncached)->scan_iter("", std::nullopt);
    uint64_t n = 0;
    while (auto e = scan.next().value()) n += e->value.size() > 0;
    scan_s.push_back(seconds_since(t0));
    if (n != static_cast<uint64_t>(kEntries)) die("scan count");
  }
  for (int rep = 0; rep < kReps; ++rep) {
    auto t0 = Clock::now();
    std::string chunk(1 << 20, '\0');
    for (uint64_t off = 0; off < file_len; off += chunk.size()) {
      if (::pread(rfd, chunk.data(), chunk.size(), static_cast<off_t>(off)) < 0) die("pread");
    }
    raw_read_s.push_back(seconds_since(t0));
  }
  ::close(rfd);

  // ---- LevelDB table peer
#ifdef ZELKOR_HAVE_LEVELDB
  double ldb_write_mbs = 0, ldb_hit_ns = 0, ldb_miss_ns = 0, ldb_bloom_ns = 0, ldb_scan_mbs = 0;
  {
    leveldb::Env* env = leveldb::Env::Default();
    const std::string ldb_path = (dir / "peer.ldb").string();
    const leveldb::FilterPolicy* policy = leveldb::NewBloomFilterPolicy(10);
    leveldb::Options lopt;
    lopt.compression = leveldb::kNoCompression;
    lopt.block_size = 16384;
    lopt.filter_policy = policy;
    auto check = [](const leveldb::Status& st, const char* what) {
      if (!st.ok()) die(fmt::format("leveldb {}: {}", what, st.ToString()));
    };
    std::vector<double> w;
    uint64_t ldb_len = 0;
    for (int rep = 0; rep < kReps; ++rep) {
      auto t0 = Clock::now();
      leveldb::WritableFile* wf = nullptr;
      check(env->NewWritableFile(ldb_path, &wf), "create");
      leveldb::TableBuilder tb(lopt, wf);
      for (const auto& e : entries) tb.Add(e.key, e.value);
      check(tb.Finish(), "finish");
      check(wf->Sync(), "sync");
      check(wf->Close(), "close");
      delete wf;
      w.push_back(seconds_since(t0));
      ldb_len = tb.FileSize();
    }
    ldb_write_mbs = static_cast<double>(ldb_len) / 1e6 / median(w);
    fmt::print("leveldb table: {:.1f} MB\n", static_cast<double>(ldb_len) / 1e6);

    // Blocks read with pread into heap buffers, like the segment reader's.
    // (LevelDB's default file maps the table into memory, and blocks read
    // from a mapping are never put in the block cache.)
    class PreadFile final : public leveldb::RandomAccessFile {
     public:
      explicit PreadFile(int fd) : fd_(fd) {}
      ~PreadFile() override { ::close(fd_); }
      leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
        size_t done = 0;
        while (done < n) {
          ssize_t got = ::pread(fd_, scratch + done, n - done, static_cast<off_t>(offset + done));
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) return leveldb::Status::IOError("pread");
          if (got == 0) break;
          done += static_cast<size_t>(got);
        }
        *result = leveldb::Slice(scratch, done);
        return leveldb::Status::OK();
      }

     private:
      int fd_;
    };
    const int ldb_fd = ::open(ldb_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ldb_fd < 0) die("open leveldb table");
    leveldb::RandomAccessFile* rf = new PreadFile(ldb_fd);
    leveldb::Cache* lcache = leveldb::NewLRUCache(size_t{256} << 20);
    leveldb::Options cached_opt = lopt;
    cached_opt.block_cache = lcache;
    leveldb::Table* cached_table = nullptr;
    leveldb::Table* uncached_table = nullptr;  // no block cache: every block from the file
    check(leveldb::Table::Open(cached_opt, rf, ldb_len, &cached_table), "table open");
    check(leveldb::Table::Open(lopt, rf, ldb_len, &uncached_table), "table open");
    leveldb::ReadOptions ro;
    ro.verify_checksums = true;
    uint64_t ldb_found = 0;
    auto seek_get = [&](leveldb::Iterator* it, const std::string& k) {
      it->Seek(k);
      ldb_found += it->Valid() && it->key() == leveldb::Slice(k);
    };
    {
      std::unique_ptr<leveldb::Iterator> it(cached_table->NewIterator(ro));
      for (const auto& k : present) seek_get(it.get(), k);  // warm
      ldb_hit_ns = per_op_ns([&](const std::string& k) { seek_get(it.get(), k); }, present);
    }
    {
      std::unique_ptr<leveldb::Iterator> it(uncached_table->NewIterator(ro));
      ldb_miss_ns = per_op_ns([&](const std::string& k) { seek_get(it.get(), k); }, present);
    }
    if (ldb_found < static_cast<uint64_t>((2 * kReps + 1) * kLookups)) die("leveldb lookups missed present keys");

    std::vector<leveldb::Slice> slices;
    slices.reserve(entries.size());
    for (const auto& e : entries) slices.emplace_back(e.key);
    std::string filter;
    policy->CreateFilter(slices.data(), static_cast<int>(slices.size()), &filter);
    uint64_t maybe = 0;
    ldb_bloom_ns = per_op_ns([&](const std::string& k) { maybe += policy->KeyMayMatch(k, filter); }, absent);
    if (maybe == 1) fmt::print("");

    std::vector<double> sc;
    for (int rep = 0; rep < kReps; ++rep) {
      auto t0 = Clock::now();
      std::unique_ptr<leveldb::Iterator> it(uncached_table->NewIterator(ro));
      uint64_t n = 0;
      for (it->SeekToFirst(); it->Valid(); it->Next()) n += it->value().size() > 0;
      sc.push_back(seconds_since(t0));
      if (n != static_cast<uint64_t>(kEntries)) die("leveldb scan count");
    }
    ldb_scan_mbs = static_cast<double>(ldb_len) / 1e6 / median(sc);
    delete cached_table;
    delete uncached_table;
    delete lcache;
    delete rf;
    delete policy;
  }
#endif

  fmt::print("get hit {:.0f} ns, get miss {:.0f} ns (block check {:.0f} ns = {:.0f}%, of which SHA-256 of first "
             "loads {:.0f} ns = {:.1f}%), bloom negative {:.0f} ns (key SHA-256 {:.0f} ns = {:.0f}%)\n",
             hit_ns, miss_ns, miss.check_ns, 100 * miss.check_share, miss.sha_ns, 100 * miss.sha_share, bloom_ns,
             key_hash_ns, 100 * bloom.share);
  summary("segment write MB/s", "MB/s", mb / median(write_s), "raw-write", mb / median(raw_write_s));
  summary("get, block cache hit (ns/op)", "ns", hit_ns, "pread-16k", pread_ns);
  summary("get, block cache miss (ns/op)", "ns", miss_ns, "pread-16k", pread_ns);
  summary("get, bloom negative (ns/op)", "ns", bloom_ns, "pread-16k", pread_ns);
  summary("scan MB/s", "MB/s", mb / median(scan_s), "raw-read", mb / median(raw_read_s));
  summary("block SHA-256 (ns)", "ns", miss.sha_per_block_ns, "pread-16k", pread_ns);
  summary("block check of a cache-miss get (ns)", "ns", miss.check_ns, "pread-16k", pread_ns);
  summary("block check share of a cache-miss get (%)", "%", 100 * miss.check_share, "raw-pread", 0);
  summary("SHA-256 share of a cache-miss get (%)", "%", 100 * miss.sha_share, "raw-pread", 0);
  summary("key SHA-256 for bloom probes (ns)", "ns", key_hash_ns, "pread-16k", pread_ns);
  summary("SHA-256 share of a bloom negative (%)", "%", 100 * bloom.share, "raw-pread", 0);
  summary("SHA-256 share of hash + cache-hit get (%)", "%", 100 * key_hash_ns / (key_hash_ns + hit_ns), "raw-pread", 0);
#ifdef ZELKOR_HAVE_LEVELDB
  summary("segment write MB/s vs leveldb table", "MB/s", mb / median(write_s), "leveldb", ldb_write_mbs);
  summary("get, cache hit vs leveldb (ns/op)", "ns", hit_ns, "leveldb", ldb_hit_ns);
  summary("get, cache miss vs leveldb (ns/op)", "ns", miss_ns, "leveldb", ldb_miss_ns);
  summary("bloom negative vs leveldb (ns/op)", "ns", bloom_ns, "leveldb", ldb_bloom_ns);
  summary("scan MB/s vs leveldb table", "MB/s", mb / median(scan_s), "leveldb", ldb_scan_mbs);
#endif

  std::error_code ec;
  if (argc <= 1) fs::remove_all(dir, ec);
  return 0;
}
