// The storage side of a type scan, replayed on an existing store (one that
// bench_query.py's loading or a test made): the type's listing, then its
// heads and their versions through the engine's ordered reads, in chunks as
// the kernel asks for them, with no decoding beyond the head's commit time.
// Beside it, the file's ceiling: the same number of block bytes read from
// the segment files with one positioned read per block into one buffer and
// each block's checksum taken, as every load from the file must.
//
//   bench_type_scan STORE [TYPE] [RUNS]
//
// TYPE defaults to Person, RUNS to 7. Times are the calling thread's CPU
// time, medians; per object of the listing. With BENCH_TYPE_SCAN_FILE=0 the
// ceiling is not measured (for profiling the engine's side alone).

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/summary.h"
#include "../support/timing.h"
#include "common/sha256.h"
#include "kernel/repository.h"
#include "query/storage_opener.h"
#include "storage/segment/format.h"

namespace {

using namespace zelkor;
using common::Bytes;
using common::BytesView;

template <class T>
T must(model::Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// As the kernel's type scan asks: 512 KOIDs at a time.
constexpr size_t kChunk = 512;

struct Pass {
  double listing = 0, reads = 0;  // CPU seconds
  size_t objects = 0, values = 0;
  uint64_t value_bytes = 0;
};

Pass replay(storage::StorageEngine& store, const Bytes& prefix) {
  Pass p;
  const double t0 = bench::thread_cpu_now();
  std::vector<model::KOID> koids;
  must(store.scan_each(prefix,
                       [&](BytesView key, BytesView) {
                         if (key.size() == prefix.size() + model::KOID::kSize) {
                           koids.push_back(*model::KOID::from_raw(key.substr(prefix.size())));
                         }
                       }),
       "listing");
  p.listing = bench::thread_cpu_since(t0);
  p.objects = koids.size();
  const double t1 = bench::thread_cpu_now();
  auto heads = store.ordered_reads();
  auto versions = store.ordered_reads();
  std::vector<Bytes> head_keys, version_keys;
  for (size_t start = 0; start < koids.size(); start += kChunk) {
    const size_t n = std::min(kChunk, koids.size() - start);
    head_keys.resize(n);
    for (size_t i = 0; i < n; ++i) kernel::set_head_key(head_keys[i], koids[start + i]);
    const auto rows = must(heads->get(head_keys), "heads");
    size_t m = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!rows[i]) continue;
      const auto head = must(kernel::decode_head(*rows[i]), "head");
      if (version_keys.size() <= m) version_keys.emplace_back();
      kernel::set_version_key(version_keys[m++], koids[start + i], head.commit_ts);
    }
    const auto values = must(versions->get(std::span(version_keys).first(m)), "versions");
    for (const auto& v : values) {
      if (!v) continue;
      ++p.values;
      p.value_bytes += v->size();
    }
  }
  p.reads = bench::thread_cpu_since(t1);
  return p;
}

// CPU seconds to read `bytes` of the store's segment files one block at a
// time (header and a 16 KiB payload) into one buffer, checksumming each.
double file_ceiling(const std::filesystem::path& dir, uint64_t bytes) {
  constexpr size_t kBlock = storage::kBlockHeaderLen + storage::kDefaultTargetBlockSize;
  std::string buf(kBlock, '\0');
  uint64_t done = 0, sink = 0;
  const double t0 = bench::thread_cpu_now();
  while (done < bytes) {
    const uint64_t before = done;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (!e.path().filename().string().starts_with("SEGMENT-")) continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY);
      if (fd < 0) continue;
      for (off_t off = 0; done < bytes; off += kBlock) {
        const ssize_t got = ::pread(fd, buf.data(), kBlock, off);
        if (got <= 0) break;
        sink += common::checksum64(std::string_view(buf.data(), static_cast<size_t>(got)));
        done += static_cast<uint64_t>(got);
      }
      ::close(fd);
    }
    if (done == before) break;
  }
  const double t = bench::thread_cpu_since(t0);
  if (sink == 1) fmt::print("");  // keeps the checksums from being dropped
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: bench_type_scan STORE [TYPE] [RUNS]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string type = argc > 2 ? argv[2] : "Person";
  const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  auto opened = must(query::open_storage(dir), "open_storage");
  auto& store = *opened.engine;
  const Bytes prefix = kernel::type_prefix(type);

  // DbStats positions, 1-based: cache hits 1, blocks read 60, bytes read 61.
  auto stats = [&] { return must(opened.admin->storage_stats(), "stats"); };
  replay(store, prefix);  // untimed: the first pass fills the page cache
  std::vector<double> listing, reads, total;
  Pass last;
  const auto before = stats();
  for (int r = 0; r < runs; ++r) {
    last = replay(store, prefix);
    listing.push_back(last.listing);
    reads.push_back(last.reads);
    total.push_back(last.listing + last.reads);
  }
  const auto after = stats();
  const double n = static_cast<double>(std::max<size_t>(last.objects, 1));
  const uint64_t blocks = (after.at(60) - before.at(60)) / runs;
  const uint64_t bytes = (after.at(61) - before.at(61)) / runs;
  const uint64_t hits = (after.at(1) - before.at(1)) / runs;
  std::vector<double> ceiling;
  const char* file_env = std::getenv("BENCH_TYPE_SCAN_FILE");
  const bool with_file = file_env == nullptr || std::string(file_env) != "0";
  for (int r = 0; with_file && r < runs; ++r) ceiling.push_back(file_ceiling(dir, bytes));
  fmt::print("{} objects, {} versions ({:.1f} MB); per run {} blocks loaded ({:.1f} MB), {} cache hits\n",
             last.objects, last.values, last.value_bytes / 1e6, blocks, bytes / 1e6, hits);
  fmt::print("listing {:.3f} us/obj, heads and versions {:.3f} us/obj\n", bench::median(listing) * 1e6 / n,
             bench::median(reads) * 1e6 / n);
  bench::print_summary(
      fmt::format("summary (median of {} runs, thread CPU; file = the loaded bytes read and checksummed a block "
                  "per read; ratio = zelkor / file)",
                  runs),
      {{"type_scan_storage", "us/obj", {{"zelkor", bench::median(total) * 1e6 / n},
                                         {"file", bench::median(ceiling) * 1e6 / n}}}},
      {20, 6, 4});
  return 0;
}
