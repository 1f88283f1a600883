// The decode of what a search reads of a stored object (with or without
// the record header), with and without properties kept: it accepts exactly
// what the whole decode accepts, fails with the same error text, and keeps
// of each part it reads what the whole decode reads (compared by their
// encoding, so floats compare by their bits).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "model/codec.h"
#include "model/support/decoded_views.h"

using namespace zelkor::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> none;
  static const std::vector<std::string> some{"a", "name", "absent", "a"};
  const auto whole = decode_ko_stored(in);
  for (const auto* only : {&none, &some}) {
    const auto access = decode_ko_access(in, *only);
    FUZZ_CHECK(access.has_value() == whole.has_value());
    if (!whole) {
      FUZZ_CHECK(whole.error().code() == ErrorCode::Codec);
      FUZZ_CHECK(access.error().to_string() == whole.error().to_string());
      continue;
    }
    FUZZ_CHECK(encode_ko(*access) == encode_ko(mtest::access_view(*whole, *only)));
  }
  return 0;
}
