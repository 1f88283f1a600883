// 128-value block codecs against the memory ceiling: packing, unpacking and
// strict-delta decoding at widths 1, 4, 8, 13, 20 and 32, on the scalar and
// the vector path, beside a memcpy of the 512 decoded bytes in the same run.
// Each operation cycles over 256 blocks (about 128 KiB packed at width 32),
// so the data stays in L2 as postings blocks of a hot term do.
//
// After Google Benchmark's own table, one summary line per width: values
// per second of each path and the vector/scalar and vector/memcpy ratios.
// Goal: vector unpacking at least 3x scalar and at least half the memcpy
// rate up to width 16; vector packing at least 2x scalar.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarlen/postings/block_codec.h"

namespace {

using namespace zelkor::quarlen::postings;

constexpr int kWidths[] = {1, 4, 8, 13, 20, 32};
constexpr size_t kBlocks = 256;

struct Data {
  std::vector<BlockValues> values;  // each below 2^width
  std::vector<std::vector<uint8_t>> packed;
};

const Data& data_for(int width) {
  static std::map<int, Data> cache;
  auto [it, fresh] = cache.try_emplace(width);
  if (fresh) {
    std::mt19937 rng(width);
    const uint32_t mask = width == 32 ? UINT32_MAX : (uint32_t{1} << width) - 1;
    for (size_t b = 0; b < kBlocks; ++b) {
      BlockValues v;
      for (auto& x : v) x = rng() & mask;
      std::vector<uint8_t> p(packed_len(static_cast<uint8_t>(width)));
      scalar_codec().pack(v.data(), static_cast<uint8_t>(width), p.data());
      it->second.values.push_back(v);
      it->second.packed.push_back(std::move(p));
    }
  }
  return it->second;
}

void done(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockLen));
}

void bm_pack(benchmark::State& state, const BlockCodec* codec, int width) {
  const Data& d = data_for(width);
  std::vector<uint8_t> out(kMaxBlockBytes);
  size_t i = 0;
  for (auto _ : state) {
    codec->pack(d.values[i++ % kBlocks].data(), static_cast<uint8_t>(width), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  done(state);
}

void bm_unpack(benchmark::State& state, const BlockCodec* codec, int width) {
  const Data& d = data_for(width);
  BlockValues out;
  size_t i = 0;
  for (auto _ : state) {
    codec->unpack(d.packed[i++ % kBlocks].data(), static_cast<uint8_t>(width), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  done(state);
}

void bm_strict(benchmark::State& state, const BlockCodec* codec, int width) {
  const Data& d = data_for(width);
  BlockValues out;
  size_t i = 0;
  for (auto _ : state) {
    codec->unpack_strict(d.packed[i++ % kBlocks].data(), static_cast<uint8_t>(width), 1000, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  done(state);
}

void bm_memcpy(benchmark::State& state) {
  const Data& d = data_for(32);
  BlockValues out;
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(out.data(), d.values[i++ % kBlocks].data(), sizeof(BlockValues));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  done(state);
}

// Keeps each run's values per second by benchmark name.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string name(const char* op, const BlockCodec* c, int width) { return fmt::format("{}/{}/{}", op, c->name, width); }

}  // namespace

int main(int argc, char** argv) {
  const BlockCodec* scalar = &scalar_codec();
  const BlockCodec* vector = vector_codec();
  std::vector<const BlockCodec*> codecs{scalar};
  if (vector) codecs.push_back(vector);
  benchmark::RegisterBenchmark("memcpy", bm_memcpy);
  for (int w : kWidths) {
    for (const BlockCodec* c : codecs) {
      benchmark::RegisterBenchmark(name("pack", c, w).c_str(), bm_pack, c, w);
      benchmark::RegisterBenchmark(name("unpack", c, w).c_str(), bm_unpack, c, w);
      benchmark::RegisterBenchmark(name("strict", c, w).c_str(), bm_strict, c, w);
    }
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  if (!vector) {
    fmt::print("no vector codec on this processor: nothing to compare\n");
    return 0;
  }
  auto& rate = collector.rate;
  const double mem = rate["memcpy"];
  fmt::print("\nsummary (million values per second; memcpy {:.0f})\n", mem / 1e6);
  for (int w : kWidths) {
    const double us = rate[name("unpack", scalar, w)], uv = rate[name("unpack", vector, w)];
    const double ps = rate[name("pack", scalar, w)], pv = rate[name("pack", vector, w)];
    const double ss = rate[name("strict", scalar, w)], sv = rate[name("strict", vector, w)];
    fmt::print(
        "width {:2}: unpack scalar {:6.0f} vector {:6.0f} (x{:.1f}, {:.2f} of memcpy) | pack scalar {:6.0f} vector "
        "{:6.0f} (x{:.1f}) | strict scalar {:6.0f} vector {:6.0f} (x{:.1f}, {:.2f} of memcpy)\n",
        w, us / 1e6, uv / 1e6, uv / us, uv / mem, ps / 1e6, pv / 1e6, pv / ps, ss / 1e6, sv / 1e6, sv / ss, sv / mem);
  }
  return 0;
}
