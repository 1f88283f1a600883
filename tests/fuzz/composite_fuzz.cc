// Composite files (a segment component's streams and their table). The
// input is the file without its managed footer. It is refused, or every
// stream it lists lies within the bytes before the table and reads whole.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/common/composite_file.h"

using namespace zelkor::quarlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FileSlice file(std::vector<uint8_t>(data, data + size));
  auto composite = CompositeFile::open(file);
  if (!composite) {
    FUZZ_CHECK(!composite.error().to_string().empty());
    return 0;
  }
  // Writers key streams by small field ids and indexes; probe those.
  for (uint32_t field = 0; field < 8; ++field) {
    for (size_t idx = 0; idx < 4; ++idx) {
      auto stream = composite->open_read_with_idx(field, idx);
      if (!stream) continue;
      FUZZ_CHECK(stream->len() + 4 <= size);
      auto bytes = stream->read_bytes_slice({0, stream->len()});
      FUZZ_CHECK(bytes.has_value() && bytes->len() == stream->len());
    }
  }
  return 0;
}
