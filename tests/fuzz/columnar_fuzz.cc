// Columnar files with columns: the footer, the directory and every column
// opened as its type and as u64 values. A file or a column is refused with
// an error, or every row reads without leaving the bytes, the u64 view holds
// the stored form of the typed values, and value-range scans give rows of
// the column.

#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "quarlen/support/columnar_file_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = zelkor::quarlen::qtest::check_columnar_file(std::span<const uint8_t>(data, size), size);
  if (!broken.empty()) std::fprintf(stderr, "%s\n", broken.c_str());
  FUZZ_CHECK(broken.empty());
  return 0;
}
