// The u64 column codecs against plain bit packing at the amplitude's width
// (the bit packer alone, no gcd, no line) and zstd level 3 of the raw
// little-endian column, in the same run.
//
// Four distributions of 10^6 values each, fixed seeds: a noisy ramp,
// nanosecond timestamps at microsecond precision, 16 distinct values, and
// random 20-bit values. Measures: bytes per value; random get_val (10^6
// random rows through the type-erased column); a full iteration; a scan for
// the rows whose value lies in a range holding about 1% of them. zstd has no
// random access: its iteration and scan decompress the whole column first.
// Every figure is the median of kReps repetitions.
//
// An address column besides: 10^6 IPv4-mapped addresses drawn from 10,000
// distinct ones in 40 /24 networks, random order, as the u128 block (compact
// codes) against zstd level 3 of the raw 16-byte column: bytes per address,
// random get_val through the address view (zstd has none) and a 1% range
// scan.

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/summary.h"
#include "../support/timing.h"
#include "quarlen/bitpacker/bit_pack_writer.h"
#include "quarlen/bitpacker/bit_unpacker.h"
#include "quarlen/columnar/column_values/u128_based/u128_based.h"
#include "quarlen/columnar/column_values/u64_based.h"

namespace {

using namespace zelkor::quarlen;
using namespace zelkor::quarlen::columnar;
using zelkor::bench::Clock;
using zelkor::bench::time_it;
using zelkor::bench::median;

constexpr int kReps = 5;
constexpr size_t kValues = 1'000'000;
constexpr size_t kLookups = 1'000'000;

volatile uint64_t g_sink;

struct Distribution {
  std::string name;
  std::vector<uint64_t> values;
};

std::vector<Distribution> make_distributions() {
  std::vector<Distribution> out;
  std::mt19937_64 rng(2024);
  std::vector<uint64_t> v(kValues);
  for (size_t i = 0; i < kValues; ++i) v[i] = 1'000'000 + 1000 * i + rng() % 1000;
  out.push_back({"noisy ramp", v});
  // Events 0 to 2 ms apart, stamped to the microsecond, in nanoseconds.
  int64_t t = int64_t{1'700'000'000} * 1'000'000'000;
  for (size_t i = 0; i < kValues; ++i) {
    t += static_cast<int64_t>(rng() % 2000) * 1000;
    v[i] = to_u64(t);
  }
  out.push_back({"ns timestamps", v});
  std::vector<uint64_t> distinct(16);
  for (auto& d : distinct) d = rng() >> 24;
  for (size_t i = 0; i < kValues; ++i) v[i] = distinct[rng() % 16];
  out.push_back({"16 distinct", v});
  for (size_t i = 0; i < kValues; ++i) v[i] = rng() & ((uint64_t{1} << 20) - 1);
  out.push_back({"random 20-bit", v});
  return out;
}

// The bit packer alone: (v - min) at the width of max - min.
struct PlainPacked {
  uint64_t min;
  bitpacker::BitUnpacker unpacker;
  std::vector<uint8_t> data;
};

PlainPacked plain_pack(const std::vector<uint64_t>& values) {
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const uint8_t w = bitpacker::num_bits_for(*hi - *lo);
  std::vector<uint8_t> data;
  bitpacker::VectorSink sink{data};
  bitpacker::BitPackWriter writer;
  for (uint64_t v : values) (void)writer.write(v - *lo, w, sink);
  (void)writer.flush(sink);
  return {*lo, bitpacker::BitUnpacker::create(w).value(), std::move(data)};
}

std::vector<uint8_t> zstd_pack(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> out(ZSTD_compressBound(values.size() * 8));
  const size_t n = ZSTD_compress(out.data(), out.size(), values.data(), values.size() * 8, 3);
  out.resize(n);
  return out;
}

void zstd_unpack(const std::vector<uint8_t>& packed, std::vector<uint64_t>& out) {
  const size_t n = ZSTD_decompress(out.data(), out.size() * 8, packed.data(), packed.size());
  if (n != out.size() * 8) std::abort();
}

std::string codec_name(uint8_t code) {
  static const char* kNames[] = {"Bitpacked", "Linear", "BlockwiseLinear"};
  return code < 3 ? kNames[code] : "?";
}

// Appends the address column's lines; false when the answers differ.
bool address_column(std::vector<zelkor::bench::Line>& lines) {
  std::mt19937_64 rng(2025);
  std::vector<uint32_t> networks;
  while (networks.size() < 40) {
    const auto net = static_cast<uint32_t>(rng()) & 0xFFFFFF00u;
    if (std::find(networks.begin(), networks.end(), net) == networks.end()) networks.push_back(net);
  }
  std::vector<uint128_t> distinct;
  for (uint32_t net : networks)
    for (uint32_t host = 1; host <= 250; ++host) distinct.push_back((uint128_t{0xFFFF} << 32) | (net + host));
  std::vector<uint128_t> values(kValues);
  for (auto& v : values) v = distinct[rng() % distinct.size()];

  BytesWriter out;
  if (!write_compact_space_block(SliceIterable<uint128_t>(values), kValues, out)) return false;
  const std::vector<uint8_t> block = std::move(out).take();
  const auto col = open_u128_as_ipv6(SharedBytes(block)).value();
  // The raw column: each address's 16 octets, most significant first.
  std::vector<uint8_t> raw(kValues * 16);
  for (size_t i = 0; i < kValues; ++i) std::memcpy(&raw[i * 16], from_u128(values[i]).octets.data(), 16);
  std::vector<uint8_t> zstd(ZSTD_compressBound(raw.size()));
  zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), raw.data(), raw.size(), 3));
  fmt::print("addresses: u128 block {} bytes, zstd {} bytes\n", block.size(), zstd.size());

  std::vector<uint128_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const Ipv6Addr lo = from_u128(sorted[kValues / 2]), hi = from_u128(sorted[kValues / 2 + kValues / 100]);
  std::vector<uint32_t> rows(kLookups);
  for (auto& r : rows) r = static_cast<uint32_t>(rng() % kValues);

  std::vector<double> get_z, scan_z, scan_s;
  std::vector<uint32_t> hits, hits_zstd;
  std::vector<uint8_t> scratch(raw.size());
  for (int rep = 0; rep < kReps; ++rep) {
    get_z.push_back(time_it([&] {
      uint64_t s = 0;
      for (uint32_t r : rows) s += col->get_val(r).octets[15];
      g_sink = s;
    }));
    scan_z.push_back(time_it([&] {
      hits.clear();
      col->get_row_ids_for_value_range({lo, hi}, {0, static_cast<uint32_t>(kValues)}, hits);
    }));
    scan_s.push_back(time_it([&] {
      if (ZSTD_decompress(scratch.data(), scratch.size(), zstd.data(), zstd.size()) != scratch.size()) std::abort();
      hits_zstd.clear();
      for (uint32_t r = 0; r < kValues; ++r) {
        Ipv6Addr a;
        std::memcpy(a.octets.data(), &scratch[size_t{r} * 16], 16);
        if (lo <= a && a <= hi) hits_zstd.push_back(r);
      }
    }));
  }
  if (hits != hits_zstd) return false;
  const double n = kValues;
  lines.push_back({"addresses size", "B/value", {{"zelkor", block.size() / n}, {"zstd3", zstd.size() / n}}});
  lines.push_back({"addresses get_val", "ns", {{"zelkor", median(get_z) * 1e9 / kLookups}}});
  lines.push_back({"addresses 1% scan", "ms", {{"zelkor", median(scan_z) * 1e3}, {"zstd3", median(scan_s) * 1e3}}});
  return true;
}

}  // namespace

int main() {
  std::vector<zelkor::bench::Line> lines;
  for (const Distribution& d : make_distributions()) {
    const std::vector<uint64_t>& values = d.values;
    BytesWriter out;
    const SliceIterable<uint64_t> items(values);
    if (!serialize_u64_based_column_values<uint64_t>(items, kValueCodecs, out)) return 1;
    const std::vector<uint8_t> block = std::move(out).take();
    const auto col = load_u64_based_column_values<uint64_t>(SharedBytes(block)).value();
    const PlainPacked plain = plain_pack(values);
    const std::vector<uint8_t> zstd = zstd_pack(values);
    fmt::print("{}: {} ({} bytes), plain width {} ({} bytes), zstd {} bytes\n", d.name, codec_name(block[0]),
               block.size(), plain.unpacker.num_bits(), plain.data.size(), zstd.size());

    // A value range around the median holding ~1% of the values.
    std::vector<uint64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const uint64_t lo = sorted[kValues / 2], hi = sorted[kValues / 2 + kValues / 100];

    std::mt19937_64 rng(7);
    std::vector<uint32_t> rows(kLookups);
    for (auto& r : rows) r = static_cast<uint32_t>(rng() % kValues);

    std::vector<double> get_z, get_p, iter_z, iter_p, iter_s, scan_z, scan_p, scan_s;
    std::vector<uint64_t> scratch(kValues);
    std::vector<uint32_t> hits, hits_plain, hits_zstd;
    for (int rep = 0; rep < kReps; ++rep) {
      get_z.push_back(time_it([&] {
        uint64_t s = 0;
        for (uint32_t r : rows) s += col->get_val(r);
        g_sink = s;
      }));
      get_p.push_back(time_it([&] {
        uint64_t s = 0;
        for (uint32_t r : rows) s += plain.min + plain.unpacker.get(r, plain.data);
        g_sink = s;
      }));
      iter_z.push_back(time_it([&] {
        uint64_t s = 0;
        auto it = col->iter();
        while (auto v = it->next()) s += *v;
        g_sink = s;
      }));
      iter_p.push_back(time_it([&] {
        uint64_t s = 0;
        for (uint32_t r = 0; r < kValues; ++r) s += plain.min + plain.unpacker.get(r, plain.data);
        g_sink = s;
      }));
      iter_s.push_back(time_it([&] {
        zstd_unpack(zstd, scratch);
        uint64_t s = 0;
        for (uint64_t v : scratch) s += v;
        g_sink = s;
      }));
      scan_z.push_back(time_it([&] {
        hits.clear();
        col->get_row_ids_for_value_range({lo, hi}, {0, static_cast<uint32_t>(kValues)}, hits);
      }));
      scan_p.push_back(time_it([&] {
        hits_plain.clear();
        (void)plain.unpacker.get_ids_for_value_range(lo - plain.min, hi - plain.min, 0, kValues, plain.data, hits_plain);
      }));
      scan_s.push_back(time_it([&] {
        zstd_unpack(zstd, scratch);
        hits_zstd.clear();
        for (uint32_t r = 0; r < kValues; ++r) {
          if (lo <= scratch[r] && scratch[r] <= hi) hits_zstd.push_back(r);
        }
      }));
    }
    if (hits != hits_plain || hits != hits_zstd) {
      fmt::print("scan results differ\n");
      return 1;
    }
    const double n = kValues;
    lines.push_back({d.name + " size", "B/value",
                     {{"zelkor", block.size() / n}, {"bitpack", plain.data.size() / n}, {"zstd3", zstd.size() / n}}});
    lines.push_back({d.name + " get_val", "ns", {{"zelkor", median(get_z) * 1e9 / kLookups}, {"bitpack", median(get_p) * 1e9 / kLookups}}});
    lines.push_back({d.name + " iterate", "ns/value",
                     {{"zelkor", median(iter_z) * 1e9 / n}, {"bitpack", median(iter_p) * 1e9 / n}, {"zstd3", median(iter_s) * 1e9 / n}}});
    lines.push_back({d.name + " 1% scan", "ms",
                     {{"zelkor", median(scan_z) * 1e3}, {"bitpack", median(scan_p) * 1e3}, {"zstd3", median(scan_s) * 1e3}}});
  }
  if (!address_column(lines)) {
    fmt::print("address column: scan results differ\n");
    return 1;
  }
  zelkor::bench::print_summary(fmt::format("summary (median of {} runs; ratio = zelkor / other, lower is better)", kReps),
                               lines, {26, 8, 4});
  return 0;
}
