// A segment file. It opens or is refused; an opened one iterates or fails,
// and a point lookup of every key the iteration met finds that key's first
// entry in file order, the newest version.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "storage/segment/reader.h"

using namespace zelkor::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = zelkor::fuzz::scratch_dir() / "SEGMENT-000001.seg";
  zelkor::fuzz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto reader = SegmentReader::open(path);
  if (!reader) return 0;
  std::map<std::string, SegmentEntry> newest;
  SegmentIter it = (*reader)->iter();
  uint64_t count = 0;
  for (;;) {
    auto next = it.next();
    if (!next) return 0;
    if (!*next) break;
    ++count;
    newest.try_emplace((*next)->key, **next);
  }
  FUZZ_CHECK(count == (*reader)->entry_count());
  for (const auto& [key, entry] : newest) {
    auto got = (*reader)->get(key);
    if (!got) continue;
    FUZZ_CHECK(got->has_value());
    FUZZ_CHECK(**got == entry);
  }
  return 0;
}
