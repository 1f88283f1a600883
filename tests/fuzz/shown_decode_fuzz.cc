// The decode of a shown object from a stored value (with or without the
// record header): its fast path answers as the checked decode it falls back
// to, with and without a list of the properties kept: the same values
// accepted, the same error texts (CODEC ones), and objects that encode to
// the same bytes (so floats compare by their bits).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "model/codec.h"

using namespace zelkor::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> only{"a", "name", "absent", "a"};
  for (const bool all : {true, false}) {
    const auto kept = all ? std::nullopt : std::optional<std::span<const std::string>>(only);
    KnowledgeObject fast;
    KnowledgeObject checked;
    const auto got = decode_ko_shown_into(in, fast, kept);
    const auto want = decode_ko_shown_checked_into(in, checked, kept);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (!want) {
      FUZZ_CHECK(want.error().code() == ErrorCode::Codec);
      FUZZ_CHECK(got.error().to_string() == want.error().to_string());
      continue;
    }
    FUZZ_CHECK(encode_ko(fast) == encode_ko(checked));
  }
  return 0;
}
