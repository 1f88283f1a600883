// Ordered point reads of a segment the builder wrote. The input is a
// recipe, not a file: the block size, whether entries carry replica ids,
// two strides, then keys over a tiny alphabet (so that they share
// prefixes), each with up to 40 versions (puts, tombstones and, with
// replica ids, versions no read may answer). The segment is built, and
// every k-th of its keys, now and then with the absent key right after it,
// is read in ascending order through one SegmentSeeker per stride (the
// walk the database's ordered reader makes in each segment, which reaches
// a key far ahead in a block through the block's restart points), and
// through one seeker across all strides, which starts over when a key
// goes back. Every answer must be the key's visible version as the recipe
// says, as must get and get_many: a restart jump that lands past a key's
// first version answers an older one.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "storage/db_segments.h"
#include "storage/segment/builder.h"
#include "storage/segment/reader.h"

using namespace zelkor::storage;

namespace {

// The input, a byte at a time; 0 once it is used up.
struct Recipe {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

using Written = std::map<Bytes, std::vector<SegmentEntry>>;

// What a read must answer for `key`: its first version without a replica
// id, or nothing (null).
const SegmentEntry* visible(const Written& written, const Bytes& key) {
  auto it = written.find(key);
  if (it == written.end()) return nullptr;
  for (const SegmentEntry& e : it->second) {
    if (e.replica == 0) return &e;
  }
  return nullptr;
}

void check_seeker_answer(SegmentSeeker& seeker, const Bytes& key, const SegmentEntry* want) {
  auto found = seeker.find(key);
  FUZZ_CHECK(found.has_value());
  if (!want) {
    FUZZ_CHECK(*found == SegmentSeeker::Found::Absent);
  } else if (want->kind == kEntryDelete) {
    FUZZ_CHECK(*found == SegmentSeeker::Found::Deleted);
  } else {
    FUZZ_CHECK(*found == SegmentSeeker::Found::Value);
    FUZZ_CHECK(seeker.value() == BytesView(want->value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Recipe r{data, size};
  SegmentBuilderOptions options;
  options.target_block_size = uint64_t{64} << (r.next() % 11);  // 64 B to 64 KiB
  const bool replicas = r.next() % 2 == 1;
  const size_t strides[] = {1u + r.next() % 64, 1u + r.next()};
  const size_t first = r.next();

  constexpr char kAlphabet[] = {'a', 'b', '\x7f', '\x80', '\xff'};
  constexpr size_t kMostEntries = 5000;
  Written written;
  size_t entries = 0;
  while (r.more() && entries < kMostEntries) {
    const uint8_t shape = r.next();
    Bytes key(1 + shape % 5, 'a');
    for (char& c : key) c = kAlphabet[r.next() % sizeof(kAlphabet)];
    // Runs of 17 or more versions cross a restart point wherever they begin.
    const uint8_t runs = r.next();
    const size_t count = 1 + runs % 8 + ((runs & 0xC0) == 0xC0 ? 17 : 0);
    auto& versions = written[key];
    for (size_t v = 0; v < count; ++v) {
      const uint8_t b = r.next();
      SegmentEntry& e = versions.emplace_back();
      e.key = key;
      e.kind = b % 5 == 0 ? kEntryDelete : kEntryPut;
      e.replica = replicas ? (b >> 5) % 3 : 0;
      // Each version's value is its own, so an older version answered in
      // place of the newest is told apart.
      if (e.kind == kEntryPut) e.value = std::to_string(entries) + Bytes(b % 13, 'v');
      ++entries;
    }
  }
  if (written.empty()) return 0;

  // Publish order: keys ascending, each key's versions newest (highest
  // sequence number) first. The builder borrows the entries.
  uint64_t seq = entries;
  SegmentBuilder builder(options, zelkor::fuzz::scratch_dir() / "SEGMENT-000001.seg");
  builder.set_replica_ids(replicas);
  builder.reserve(entries);
  for (auto& [key, versions] : written) {
    for (SegmentEntry& e : versions) {
      e.seq = seq--;
      builder.add(SegmentEntryView{e.key, e.value, e.seq, e.replica, e.kind});
    }
  }
  FUZZ_CHECK(builder.finish().has_value());
  // Cached as the database's readers are, so that the point reads below do
  // not read and check a block per key.
  auto reader = SegmentReader::open(zelkor::fuzz::scratch_dir() / "SEGMENT-000001.seg",
                                    std::make_shared<BlockCache>(4 << 20));
  FUZZ_CHECK(reader.has_value());

  std::vector<Bytes> keys;
  for (const auto& entry : written) keys.push_back(entry.first);
  // Each walk: a key below them all, every k-th key and, after every third
  // of those, the absent key right after it, then a key above them all.
  std::vector<Bytes> probes;
  SegmentSeeker across(*reader);
  for (const size_t stride : strides) {
    SegmentSeeker seeker(*reader);
    std::vector<Bytes> walk{Bytes()};
    for (size_t i = first % stride, n = 0; i < keys.size(); i += stride, ++n) {
      walk.push_back(keys[i]);
      if (n % 3 == 1) walk.push_back(keys[i] + '\0');
    }
    walk.push_back(Bytes(6, '\xff'));
    for (const Bytes& key : walk) {
      const SegmentEntry* want = visible(written, key);
      check_seeker_answer(seeker, key, want);
      check_seeker_answer(across, key, want);
    }
    probes.insert(probes.end(), walk.begin(), walk.end());
  }
  auto many = (*reader)->get_many(std::span<const Bytes>(probes));
  FUZZ_CHECK(many.has_value());
  for (size_t i = 0; i < probes.size(); ++i) {
    const SegmentEntry* want = visible(written, probes[i]);
    FUZZ_CHECK((*many)[i].has_value() == (want != nullptr));
    FUZZ_CHECK(!want || *(*many)[i] == *want);
    auto one = (*reader)->get(probes[i]);
    FUZZ_CHECK(one.has_value() && one->has_value() == (want != nullptr));
    FUZZ_CHECK(!want || **one == *want);
  }
  return 0;
}
