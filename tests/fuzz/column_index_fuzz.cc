// Column indexes of the columnar store. The first input byte picks the
// columnar format version (odd: 1, even: 2), the rest is the index. An index
// is refused with an error, or every operation answers over every row
// without leaving the bytes.

#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "quarlen/support/column_index_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t version = (data[0] & 1) != 0 ? 1 : 2;
  const std::string broken =
      zelkor::quarlen::qtest::check_column_index(std::span<const uint8_t>(data + 1, size - 1), version, size);
  if (!broken.empty()) std::fprintf(stderr, "%s\n", broken.c_str());
  FUZZ_CHECK(broken.empty());
  return 0;
}
