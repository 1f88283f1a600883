// Walks that read blocks ahead of themselves (and move within a block as
// ordered reads do) against the same walks reading each block alone as
// they enter it and moving by seek_forward. Over random segments, intact, with
// damaged blocks and cut short after opening, with no cache, a one-block
// cache and an ample one, each walk must yield the same entries, stop with
// the same error and leave the same counters (blocks and bytes read from
// the file, cache hits and misses, entries decoded).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/base/file.h"
#include "storage/fuzz_iters.h"
#include "storage/segment/builder.h"
#include "storage/segment/reader.h"
#include "storage/segment/test_helpers.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

using testing::layout_of;
using testing::read_file;
using testing::write_file;

std::string random_key(std::mt19937_64& rng) {
  static const char kAlphabet[] = {'a', 'b', 'c', '/', '\0', '\xff'};
  std::string k(1 + rng() % 10, 'a');
  for (char& c : k) c = kAlphabet[rng() % sizeof(kAlphabet)];
  return k;
}

// Versions in publish order (key ascending, seq descending), some keys with
// several versions and, with replica ids, versions the scans pass over.
std::vector<SegmentEntry> random_entries(std::mt19937_64& rng, bool replicas) {
  std::map<std::string, int> keys;
  const size_t n = 200 + rng() % 1200;
  while (keys.size() < n) keys[random_key(rng)] = 1 + (rng() % 5 == 0 ? int(rng() % 4) : 0);
  std::vector<SegmentEntry> out;
  uint64_t seq = 1'000'000;
  for (const auto& [key, versions] : keys) {
    for (int v = 0; v < versions; ++v) {
      SegmentEntry e;
      e.key = key;
      e.value = std::string(rng() % 90, static_cast<char>('A' + rng() % 26));
      e.seq = seq--;
      e.kind = rng() % 7 == 0 ? kEntryDelete : kEntryPut;
      if (e.kind == kEntryDelete) e.value.clear();
      e.replica = replicas && rng() % 3 == 0 ? 1 + rng() % 3 : 0;
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The operating system's files, counting the reads made of them.
std::atomic<uint64_t> g_reads{0};

class CountingFile final : public File {
 public:
  explicit CountingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}
  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) const override {
    ++g_reads;
    return inner_->read_at(offset, buf, n);
  }
  IoResult<size_t> read_vector_at(uint64_t offset, std::span<const std::span<char>> buffers) const override {
    ++g_reads;
    return inner_->read_vector_at(offset, buffers);
  }
  IoResult<void> write_at(uint64_t offset, common::BytesView data) override { return inner_->write_at(offset, data); }
  IoResult<void> sync() override { return inner_->sync(); }
  IoResult<void> truncate(uint64_t length) override { return inner_->truncate(length); }
  IoResult<uint64_t> size() const override { return inner_->size(); }
  IoResult<void> close() override { return inner_->close(); }

 private:
  std::unique_ptr<File> inner_;
};

class CountingFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<File>> open(const std::filesystem::path& path, OpenMode mode) override {
    auto f = ZK_TRY(posix_file_system().open(path, mode));
    return std::unique_ptr<File>(std::make_unique<CountingFile>(std::move(f)));
  }
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return posix_file_system().rename(from, to);
  }
  IoResult<void> remove(const std::filesystem::path& path) override { return posix_file_system().remove(path); }
  IoResult<void> create_directory(const std::filesystem::path& path) override {
    return posix_file_system().create_directory(path);
  }
  IoResult<std::vector<DirEntry>> list(const std::filesystem::path& dir) override {
    return posix_file_system().list(dir);
  }
  IoResult<void> sync_directory(const std::filesystem::path& dir) override {
    return posix_file_system().sync_directory(dir);
  }
  IoResult<std::unique_ptr<FileLock>> lock(const std::filesystem::path& path) override {
    return posix_file_system().lock(path);
  }
  IoResult<FileInfo> status(const std::filesystem::path& path) override { return posix_file_system().status(path); }
  IoResult<std::unique_ptr<DirectoryHandle>> open_directory(const std::filesystem::path& path) override {
    return posix_file_system().open_directory(path);
  }
};

struct Walked {
  std::vector<std::string> seen;  // each step's answer, written out
  std::optional<FormatError> error;
  std::vector<uint64_t> counters;
  uint64_t file_reads = 0;  // not compared
  bool operator==(const Walked& o) const {
    return seen == o.seen && error == o.error && counters == o.counters;
  }
};

std::vector<uint64_t> counters_of(const Stats& s) {
  return {load(s.blocks_read), load(s.bytes_read), load(s.cache_hits), load(s.cache_misses), load(s.entries_decoded)};
}

std::string shown(const SegmentScan& scan) {
  return fmt::format("{}={}@{}/{}", common::to_hex(scan.key()), common::to_hex(scan.value()), scan.seq(),
                     int(scan.kind()));
}

// A walk of one reader: a scan of [start, upper) to its end, or, with
// `seeks`, a scan from the first of them moved forward to each of the
// others, as the ordered reads move it: with `within`, by seek_within
// wherever the block in hand reaches the key, else always by seek_forward.
Walked walk(const SegmentReader& reader, const Stats& stats, bool ahead, const std::string& start,
            const std::optional<std::string>& upper, const std::vector<std::string>& seeks,
            bool within = false) {
  Walked w;
  const auto before = counters_of(stats);
  const uint64_t reads_before = g_reads;
  SegmentScan scan = reader.scan_iter(start, upper ? std::optional<BytesView>(*upper) : std::nullopt);
  scan.set_read_ahead(ahead);
  auto step = [&](Result<bool> r) {
    if (!r) {
      w.error = r.error();
      return false;
    }
    w.seen.push_back(*r ? shown(scan) : "end");
    return *r;
  };
  if (seeks.empty()) {
    while (step(scan.next_view())) {
    }
  } else if (step(scan.next_view())) {
    for (const std::string& key : seeks) {
      if (key <= std::string(scan.key())) continue;  // seek_forward moves forward only
      if (within && scan.block_reaches(key)) {
        auto landed = scan.seek_within(key);
        if (!landed) {
          w.error = landed.error();
          break;
        }
        const bool on = *landed != SegmentScan::Landed::End;
        // Where it landed must be what the scan shows.
        if (on && (*landed == SegmentScan::Landed::Here) != (scan.key() == key)) w.seen.push_back("wrong landing");
        w.seen.push_back(on ? shown(scan) : "end");
        if (!on) break;
        continue;
      }
      if (!step(scan.seek_forward(key))) break;
    }
  }
  const auto after = counters_of(stats);
  for (size_t i = 0; i < after.size(); ++i) w.counters.push_back(after[i] - before[i]);
  w.file_reads = g_reads - reads_before;
  return w;
}

TEST(SegmentReadAhead, WalksAnswerAsBlockByBlockWalksDo) {
  const uint64_t seed = zelkor::testing::fuzz_seed(47);
  const uint64_t rounds = zelkor::testing::fuzz_iters(6);
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  zelkor::testing::TempDir dir;
  CountingFileSystem counting;
  // Put back even when an assertion ends the test early, so that later
  // tests do not run on a file system that has gone.
  struct Reinstall {
    FileSystem* previous;
    ~Reinstall() { install_file_system(previous); }
  } reinstall{install_file_system(&counting)};
  size_t errors = 0, walks = 0;
  uint64_t blocks_alone = 0, reads_ahead = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    const bool replicas = round % 2 == 1;
    SegmentBuilderOptions options{64 + rng() % 400, true, replicas, replicas && rng() % 2 == 0};
    const auto path = dir / fmt::format("r{}.seg", round);
    const auto entries = random_entries(rng, replicas);
    ASSERT_TRUE(testing::build_segment(options, path, entries));
    const std::string good = read_file(path);
    const auto layout = layout_of(good);
    size_t data_blocks = 0, largest = 0;
    for (const auto& b : layout.blocks) {
      if (b.kind != 0) continue;
      ++data_blocks;
      largest = std::max(largest, kBlockHeaderLen + b.payload_len);
    }
    ASSERT_GT(data_blocks, 8u);
    for (int damage = 0; damage < 4; ++damage) {
      for (int cached = 0; cached < 3; ++cached) {
        write_file(path, good);
        // Two readers of one file, each with its own counters and a cache of
        // the same size, so that both see the same hits.
        auto cache_for = [&]() -> std::shared_ptr<BlockCache> {
          if (cached == 0) return nullptr;
          return BlockCache::create(cached == 1 ? largest : 64 * largest);
        };
        auto stats_a = std::make_shared<Stats>(), stats_b = std::make_shared<Stats>();
        auto ahead = SegmentReader::open(path, cache_for(), stats_a);
        auto alone = SegmentReader::open(path, cache_for(), stats_b);
        ASSERT_TRUE(ahead && alone);
        // Damage after the open, as bytes that change on disk under a reader:
        // 1 a flipped byte in up to three blocks (header or payload), 2 the
        // file cut inside its data blocks, 3 both.
        std::string bytes = good;
        if (damage == 1 || damage == 3) {
          for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
            const auto& b = layout.data(rng() % data_blocks);
            bytes[b.offset + rng() % (kBlockHeaderLen + b.payload_len)] ^= static_cast<char>(1 + rng() % 255);
          }
        }
        if (damage >= 2) {
          const auto& b = layout.data(data_blocks / 2 + rng() % (data_blocks / 2));
          bytes.resize(b.offset + rng() % (kBlockHeaderLen + b.payload_len));
        }
        write_file(path, bytes);  // same inode: the open readers see the new bytes
        for (int k = 0; k < 6; ++k) {
          std::string start = k == 0 ? std::string() : random_key(rng);
          std::optional<std::string> upper;
          if (k % 3 == 1) upper = start + random_key(rng);
          std::vector<std::string> seeks;
          if (k >= 3) {
            for (size_t i = 0, n = 20 + rng() % 400; i < n; ++i) seeks.push_back(random_key(rng));
            std::ranges::sort(seeks);
            start = seeks.front();
          }
          const Walked a = walk(**ahead, *stats_a, true, start, upper, seeks, /*within=*/true);
          const Walked b = walk(**alone, *stats_b, false, start, upper, seeks);
          ASSERT_EQ(a, b) << "round " << round << " damage " << damage << " cache " << cached << " walk " << k
                          << (a.error ? " ahead: " + a.error->display() : "")
                          << (b.error ? " alone: " + b.error->display() : "");
          ++walks;
          if (b.error) ++errors;
          if (damage == 0 && cached == 0 && seeks.empty()) {
            blocks_alone += b.file_reads;
            reads_ahead += a.file_reads;
          }
        }
      }
    }
  }
  // The damaged files must have made some walks fail, or the comparison
  // tells nothing about errors; and the long walks must have read ahead.
  EXPECT_GT(errors, walks / 8) << errors << " of " << walks;
  EXPECT_LT(reads_ahead * 2, blocks_alone) << "file reads of whole scans";
}

}  // namespace
}  // namespace zelkor::storage
