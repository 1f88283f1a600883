#include <gtest/gtest.h>

#include <random>

#include "storage/fuzz_iters.h"
#include "storage/segment/builder.h"
#include "storage/segment/reader.h"
#include "storage/segment/test_helpers.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

using testing::Layout;
using testing::layout_of;
using testing::read_file;
using testing::reseal_block;
using testing::reseal_skeleton;
using testing::write_file;

// Versions 2 (plain), 4 (replicas) or, without restarts, 1.
std::string make_segment(const std::filesystem::path& path, bool replicas, std::mt19937_64& rng,
                         bool restarts = true) {
  SegmentBuilderOptions options{200, restarts, replicas, replicas};
  std::vector<SegmentEntry> entries;
  for (int k = 0; k < 30; ++k) {
    const int versions = k % 7 == 0 ? 20 : 1 + k % 3;
    for (int v = versions; v >= 1; --v) {
      SegmentEntry e{"key/" + std::to_string(100 + k), std::string(rng() % 24, 'v'), static_cast<uint64_t>(v), 0,
                     v % 5 == 0 ? kEntryDelete : kEntryPut};
      if (e.kind == kEntryDelete) e.value.clear();
      if (replicas && v % 3 == 0) e.replica = static_cast<uint64_t>(v);
      entries.push_back(std::move(e));
    }
  }
  EXPECT_TRUE(testing::build_segment(options, path, entries).has_value());
  return read_file(path);
}

uint8_t random_byte(std::mt19937_64& rng) {
  // Bias towards values that make lengths and counts extreme.
  static const uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x10, 0x11};
  return rng() % 2 ? kInteresting[rng() % sizeof kInteresting] : static_cast<uint8_t>(rng());
}

void scribble(std::string& f, size_t from, size_t len, std::mt19937_64& rng) {
  if (len == 0) return;
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) f[from + rng() % len] = static_cast<char>(random_byte(rng));
}

// One damaged variant of a valid file. Some modes re-seal the checksums so
// that the damage reaches the decoders behind them.
std::string mutate(const std::string& good, std::mt19937_64& rng) {
  std::string f = good;
  const Layout l = layout_of(good);
  switch (rng() % 8) {
    case 0: {  // random bytes, sometimes behind a plausible header start
      f = rng() % 2 ? std::string("ZLSE\x01\x00", 6) : std::string();
      const size_t n = rng() % 400;
      for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(random_byte(rng)));
      break;
    }
    case 1:
      scribble(f, 0, f.size(), rng);
      break;
    case 2:
      f.resize(rng() % f.size());
      break;
    case 3: {
      const size_t at = rng() % f.size();
      if (rng() % 2) f.insert(at, 1 + rng() % 8, static_cast<char>(random_byte(rng)));
      else f.erase(at, 1 + rng() % 8);
      break;
    }
    case 4:
    case 5: {  // a data block's header or payload, re-sealed
      const auto& b = l.blocks[rng() % (l.blocks.size() - 2)];
      if (rng() % 4 == 0) scribble(f, b.offset + 4, 24 - 4, rng);
      else scribble(f, b.offset + kBlockHeaderLen, b.payload_len, rng);
      reseal_block(f, b);
      reseal_skeleton(f, l);
      break;
    }
    case 6: {  // the index or bloom payload, re-sealed
      const auto& b = rng() % 2 ? l.index() : l.bloom();
      scribble(f, b.offset + kBlockHeaderLen, b.payload_len, rng);
      reseal_skeleton(f, l);
      break;
    }
    case 7:  // header fields, re-sealed
      scribble(f, 4, l.header_len - 12, rng);
      reseal_skeleton(f, l);
      break;
  }
  return f;
}

// A damaged file is judged, never misreported: its errors are Corrupt or
// Unsupported, with the format's own text.
void expect_verdict(const FormatError& e) {
  EXPECT_TRUE(e.kind == FormatError::Kind::Corrupt || e.kind == FormatError::Kind::Unsupported) << e;
}

// Drives every read path of a reader; fails the test only on an error that
// is not a verdict on the bytes. A crash or a sanitizer report is the real
// finding.
void exercise(const SegmentReader& r, std::mt19937_64& rng) {
  std::vector<Bytes> keys = {"", "key/100", "key/107", "key/114", "key/129", "key/1", "zzz", std::string(3, '\xff')};
  keys.push_back("key/" + std::to_string(100 + rng() % 40));
  for (const auto& k : keys) {
    if (auto g = r.get(k); !g) expect_verdict(g.error());
    (void)r.bloom_may_contain(bloom_hashes(k));
  }
  if (auto m = r.get_many(std::span<const Bytes>(keys)); !m) expect_verdict(m.error());
  for (const auto& start : {Bytes(""), Bytes("key/11")}) {
    auto scan = r.scan_iter(start, rng() % 2 ? std::optional<BytesView>("key/12") : std::nullopt);
    for (int i = 0; i < 10000; ++i) {
      auto e = scan.next();
      if (!e) {
        expect_verdict(e.error());
        break;
      }
      if (!*e) break;
    }
  }
  auto it = r.iter();
  for (int i = 0; i < 10000; ++i) {
    auto e = it.next();
    if (!e) {
      expect_verdict(e.error());
      break;
    }
    if (!*e) break;
  }
}

TEST(SegmentFuzz, DamagedFilesAreRefusedOrReadSafely) {
  zelkor::testing::TempDir dir;
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(0x5e97e47));
  const std::string plain = make_segment(dir / "plain.seg", false, rng);
  const std::string replica = make_segment(dir / "replica.seg", true, rng);
  const std::string no_restarts = make_segment(dir / "v1.seg", false, rng, false);
  const std::string* seeds[] = {&plain, &replica, &no_restarts};
  const uint64_t iters = zelkor::testing::fuzz_iters(600);
  uint64_t opened = 0;
  const auto path = dir / "fuzz.seg";
  for (uint64_t i = 0; i < iters; ++i) {
    write_file(path, mutate(*seeds[i % 3], rng));
    auto cache = rng() % 2 ? BlockCache::create(300 + rng() % 3000) : nullptr;
    auto r = SegmentReader::open(path, cache);
    if (!r) {
      expect_verdict(r.error());
      if (HasFailure()) {
        ADD_FAILURE() << "input " << i;
        return;
      }
      continue;
    }
    ++opened;
    exercise(**r, rng);
    if (HasFailure()) {
      ADD_FAILURE() << "input " << i;
      return;
    }
  }
  // The re-sealing modes must get files past the open checks, or the fuzzer
  // never reaches the block decoders.
  EXPECT_GT(opened, iters / 8);
  RecordProperty("inputs", static_cast<int>(iters));
}

}  // namespace
}  // namespace zelkor::storage
