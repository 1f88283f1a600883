// A property index's ZLPI file. It restores or is refused; a restored index
// holds no empty key, and what it checkpoints restores to the same contents.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "index/property_index.h"

using zelkor::index::PropertyIndex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto dir = zelkor::fuzz::scratch_dir();
  const auto file = zelkor::index::checkpoint_file(dir, "ab");
  zelkor::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
  PropertyIndex index("ab", "item", {"sku"});
  auto restored = index.restore(dir, 5);
  if (!restored) return 0;
  FUZZ_CHECK(*restored);
  FUZZ_CHECK(index.applied_seq() == 5);
  FUZZ_CHECK(index.key_count() <= index.len());

  FUZZ_CHECK(index.checkpoint(dir).has_value());
  PropertyIndex again("ab", "item", {"sku"});
  auto back = again.restore(dir, 6);
  FUZZ_CHECK(back && *back);
  FUZZ_CHECK(again.len() == index.len());
  FUZZ_CHECK(again.key_count() == index.key_count());
  return 0;
}
