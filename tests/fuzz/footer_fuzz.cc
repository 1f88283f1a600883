// File footers. The input is a whole file. Its footer is split off or the
// file refused; a footer that was read writes as JSON that reads back the
// same, and the CRC check accepts the file exactly when the footer's CRC is
// the body's.

#include <cstdint>
#include <vector>

#include <zlib.h>

#include "fuzz/fuzz_check.h"
#include "quarlen/common/footer.h"

using namespace zelkor::quarlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FileSlice file(std::vector<uint8_t>(data, data + size));
  auto split = extract_footer(file);
  if (!split) {
    FUZZ_CHECK(!split.error().to_string().empty());
    FUZZ_CHECK(!verify_footer_crc("fuzzed", file).has_value());
    return 0;
  }
  const auto& [footer, body] = *split;
  FUZZ_CHECK(body.len() + 8 <= size);
  auto again = parse_footer_json(footer_json(footer));
  FUZZ_CHECK(again.has_value() && *again == footer);
  auto bytes = body.read_bytes_slice({0, body.len()});
  FUZZ_CHECK(bytes.has_value());
  const bool crc_matches = static_cast<uint32_t>(::crc32(0, bytes->as_span().data(), static_cast<uInt>(bytes->len()))) == footer.crc;
  FUZZ_CHECK(verify_footer_crc("fuzzed", file).has_value() == crc_matches);
  return 0;
}
