// Snapshot benchmark: the write stall a snapshot causes and its copy rate.
//
//   fill      puts of incompressible 1000-byte values until the store holds
//             the target size (default 1 GB; second argument in MB), then
//             a flush, so the snapshot copies segments.
//   stall     a steady writer (single-put batches, each synced) runs for
//             kBaselineSeconds alone, then while Db::snapshot_to copies the
//             store; reported: p50/p99/max write latency in both phases.
//   copy      the snapshot's bytes over its duration, against `cp -r` of
//             the same directory followed by `sync` (the copy-and-sync
//             ceiling), and their ratio.
//
// The first argument (default: a fresh directory under /tmp) holds the
// store, the snapshot and the copy.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "../support/timing.h"

namespace fs = std::filesystem;
using namespace zelkor::storage;
using zelkor::bench::Clock;
using zelkor::bench::seconds_since;

namespace {

constexpr int kBaselineSeconds = 3;

struct Latencies {
  std::vector<uint64_t> us;
  std::string line() {
    if (us.empty()) return "no writes";
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    return fmt::format("{} writes, p50 {} us, p99 {} us, max {} us", us.size(), at(0.5), at(0.99), us.back());
  }
};

Bytes random_value(std::mt19937_64& rng) {
  Bytes v(1000, '\0');
  for (size_t i = 0; i < v.size(); i += 8) {
    const uint64_t r = rng();
    std::memcpy(v.data() + i, &r, std::min<size_t>(8, v.size() - i));
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("zk-snap-bench-{}", ::getpid());
  const uint64_t target_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  fs::remove_all(root);
  fs::create_directories(root);
  Config config;
  config.path = root / "db";
  auto opened = Db::open(config);
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().display());
    return 1;
  }
  Db& db = **opened;
  std::mt19937_64 rng(42);

  const auto fill_started = Clock::now();
  uint64_t written = 0, key = 0;
  while (written < target_mb << 20) {
    std::vector<Op> batch;
    for (int i = 0; i < 256; ++i, ++key) {
      batch.push_back(Op::put(fmt::format("key-{:012}", key), random_value(rng)));
      written += 1016;
    }
    if (auto s = db.write(std::move(batch)); !s) {
      fmt::print(stderr, "write: {}\n", s.error().display());
      return 1;
    }
  }
  (void)db.flush();
  fmt::print("fill: {} MB in {:.1f} s\n", written >> 20, seconds_since(fill_started));

  std::atomic<int> phase{0};  // 0 baseline, 1 during snapshot, 2 stop
  Latencies baseline, during;
  std::thread writer([&] {
    std::mt19937_64 wrng(7);
    for (uint64_t i = 0; phase.load() != 2; ++i) {
      const int p = phase.load();
      const auto t = Clock::now();
      (void)db.write(std::vector<Op>{Op::put(fmt::format("steady-{:012}", i), random_value(wrng))});
      const auto us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
      (p == 0 ? baseline : during).us.push_back(us);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(kBaselineSeconds));
  phase = 1;
  const auto snap_started = Clock::now();
  auto summary = db.snapshot_to(root / "snap");
  const double snap_s = seconds_since(snap_started);
  phase = 2;
  writer.join();
  if (!summary) {
    fmt::print(stderr, "snapshot: {}\n", summary.error().display());
    return 1;
  }
  fmt::print("writes alone:         {}\n", baseline.line());
  fmt::print("writes during copy:   {}\n", during.line());
  const double snap_rate = static_cast<double>(summary->bytes_copied) / snap_s / 1e6;
  fmt::print("snapshot: {} files, {} MB in {:.2f} s = {:.0f} MB/s\n", summary->file_count,
             summary->bytes_copied >> 20, snap_s, snap_rate);

  opened->reset();
  const auto cp_started = Clock::now();
  const std::string cmd = fmt::format("cp -r '{}' '{}' && sync", (root / "db").string(), (root / "cp").string());
  if (std::system(cmd.c_str()) != 0) return 1;
  const double cp_s = seconds_since(cp_started);
  uint64_t cp_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "cp")) {
    if (e.is_regular_file()) cp_bytes += e.file_size();
  }
  const double cp_rate = static_cast<double>(cp_bytes) / cp_s / 1e6;
  fmt::print("cp -r + sync: {} MB in {:.2f} s = {:.0f} MB/s\n", cp_bytes >> 20, cp_s, cp_rate);
  fmt::print("copy-and-sync ceiling / snapshot rate: {:.2f}x\n", cp_rate / snap_rate);
  fs::remove_all(root);
  return 0;
}
