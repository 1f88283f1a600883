// u128 values blocks (IP-address columns) of the columnar store, from their
// header on. A block is refused with an error, or every row reads without
// leaving the bytes, the iterations match the rows, scans equal brute force
// and the values written again read the same.

#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "quarlen/support/u128_block_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = zelkor::quarlen::qtest::check_u128_block(std::span<const uint8_t>(data, size), size);
  if (!broken.empty()) std::fprintf(stderr, "%s\n", broken.c_str());
  FUZZ_CHECK(broken.empty());
  return 0;
}
