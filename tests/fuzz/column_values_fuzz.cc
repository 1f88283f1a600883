// u64 values blocks of the columnar store. The first input byte picks the
// value type the block is read as (u64, u32, i64, f64, bool, DateTime), the
// rest is the block. A block is refused with an error, or every row reads
// without leaving the bytes, the iteration matches the rows, value-range
// scans equal brute force, and the values written again read the same.

#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "quarlen/support/column_block_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string broken =
      zelkor::quarlen::qtest::check_column_block(std::span<const uint8_t>(data + 1, size - 1), data[0], size);
  if (!broken.empty()) std::fprintf(stderr, "%s\n", broken.c_str());
  FUZZ_CHECK(broken.empty());
  return 0;
}
