// A segment file. It opens or is refused; an opened one iterates or fails,
// and a point lookup of every key the iteration met answers an error,
// nothing, or one of that key's entries the iteration met: never one made
// up. Half the mutations get the header, block and footer checksums
// recomputed, so damaged keys, entries, index and bloom blocks reach their
// decoders; such a file may order its keys wrongly or misplace them against
// the header, index or bloom, and its lookups may then miss. The same keys
// are then read again in ascending order, every k-th, through the walk the
// database's ordered reader makes in a segment (SegmentSeeker, which
// reaches a key far ahead in a block through its restart points), held to
// the same promise as the lookups.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fixing_mutator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/input_file.h"
#include "storage/db_segments.h"
#include "storage/segment/reader.h"

using namespace zelkor::storage;

namespace {

// The header's checksum, then each block's whose header and length fit (in
// file order, gathering the skeleton as the reader does), then the footer's.
void fix_segment(uint8_t* d, size_t n) {
  using zelkor::fuzz::get_u32_le;
  constexpr size_t kHeaderFixed = 50;
  if (n < kHeaderFixed) return;
  const uint64_t min_len = get_u32_le(d + 18);
  if (min_len > n - kHeaderFixed) return;
  const uint64_t max_len = get_u32_le(d + 22 + min_len);
  if (max_len > n - kHeaderFixed - min_len) return;
  const size_t sum_at = 42 + min_len + max_len;
  zelkor::fuzz::put_checksum64(d, 0, sum_at, sum_at);
  const auto bytes = [&](size_t at, size_t len) { return std::string_view(reinterpret_cast<const char*>(d) + at, len); };
  std::string skeleton(bytes(0, sum_at + 8));
  size_t off = sum_at + 8;
  while (n - off >= kBlockHeaderLen && bytes(off, 4) == kBlockMagic) {
    const uint64_t payload = get_u32_le(d + off + 12);
    if (payload > n - off - kBlockHeaderLen) break;
    const std::string covered = std::string(bytes(off, 20)) + std::string(bytes(off + kBlockHeaderLen, payload));
    zelkor::fuzz::put_u64_le(d + off + 20, zelkor::common::checksum64(covered));
    skeleton += bytes(off, d[off + 6] == 0 ? kBlockHeaderLen : kBlockHeaderLen + payload);
    off += kBlockHeaderLen + payload;
  }
  if (n - off != kFooterLen || bytes(off, 4) != kFooterMagic) return;
  skeleton += bytes(off, kFooterLen - 8);
  zelkor::fuzz::put_u64_le(d + n - 8, zelkor::common::checksum64(skeleton));
}

}  // namespace

ZELKOR_FUZZ_FIXING_MUTATOR(fix_segment);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelkor::fuzz::InputFileSystem::installed().serve("SEGMENT-000001.seg",
                                                   std::string_view(reinterpret_cast<const char*>(data), size));
  auto reader = SegmentReader::open("SEGMENT-000001.seg");
  if (!reader) return 0;
  std::map<std::string, std::vector<SegmentEntry>> versions;
  SegmentIter it = (*reader)->iter();
  uint64_t count = 0;
  for (;;) {
    auto next = it.next();
    if (!next) return 0;
    if (!*next) break;
    ++count;
    versions[(*next)->key].push_back(**next);
  }
  FUZZ_CHECK(count == (*reader)->entry_count());
  for (const auto& [key, entries] : versions) {
    auto got = (*reader)->get(key);
    if (!got || !got->has_value()) continue;
    FUZZ_CHECK(std::find(entries.begin(), entries.end(), **got) != entries.end());
  }
  // Strides below, at and past the restart interval, chosen by the input.
  const size_t stride = 1 + size % 37;
  SegmentSeeker seeker(*reader);
  size_t i = 0;
  for (const auto& [key, entries] : versions) {
    if (i++ % stride != 0) continue;
    auto found = seeker.find(key);
    if (!found) break;
    if (*found == SegmentSeeker::Found::Absent) continue;
    const bool deleted = *found == SegmentSeeker::Found::Deleted;
    FUZZ_CHECK(std::any_of(entries.begin(), entries.end(), [&](const SegmentEntry& e) {
      return deleted ? e.kind == kEntryDelete : e.kind != kEntryDelete && BytesView(e.value) == seeker.value();
    }));
  }
  return 0;
}
