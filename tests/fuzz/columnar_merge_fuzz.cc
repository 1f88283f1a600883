// The columnar merge over damaged files with columns: a file that opens,
// merged with itself stacked and with deleted rows, gives a file that keeps
// the reader's promises or an error, never a crash.

#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "quarlen/support/columnar_merge_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = zelkor::quarlen::qtest::check_columnar_merge(std::span<const uint8_t>(data, size), size);
  if (!broken.empty()) std::fprintf(stderr, "%s\n", broken.c_str());
  FUZZ_CHECK(broken.empty());
  return 0;
}
