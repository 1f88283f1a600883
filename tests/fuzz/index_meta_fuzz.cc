// meta.json, an index's commit point. The input is the file. It is refused
// with an error, or what was read is written again and reads back to a
// meta that writes the very same bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/directory/ram_directory.h"
#include "quarlen/index/metas.h"

using namespace zelkor::quarlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RamDirectory dir;
  FUZZ_CHECK(dir.atomic_write("meta.json", std::span<const uint8_t>(data, size)).has_value());
  SegmentMetaInventory inventory;
  auto meta = load_metas(dir, inventory);
  if (!meta) {
    FUZZ_CHECK(!meta.error().to_string().empty());
    return 0;
  }
  FUZZ_CHECK(save_metas(*meta, dir).has_value());
  auto first = dir.atomic_read("meta.json");
  FUZZ_CHECK(first.has_value());
  SegmentMetaInventory inventory2;
  auto again = load_metas(dir, inventory2);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(save_metas(*again, dir).has_value());
  auto second = dir.atomic_read("meta.json");
  FUZZ_CHECK(second.has_value() && *first == *second);
  return 0;
}
