// The object and event records and the tagged values inside them. The first
// byte picks the decoder; the rest is its input.
//   0  object record:   a decoded object re-encodes to bytes that decode and
//                       re-encode to themselves
//   1  stored version:  the same, behind the stored-value header
//   2  event record:    the same for events
//   3  value:           skip_value accepts whatever dec_value accepts and
//                       stops at the same byte (it tests less: a bool byte
//                       or text bytes it passes over may still fail
//                       dec_value); an accepted value re-encodes to a fixed
//                       point
// Every refusal is a CODEC error.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "model/codec.h"

using namespace zelkor::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      auto ko = data[0] % 4 == 0 ? decode_ko(in) : decode_ko_stored(in);
      if (!ko) {
        FUZZ_CHECK(ko.error().code() == ErrorCode::Codec);
        break;
      }
      const auto once = encode_ko(*ko);
      auto again = decode_ko(once);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(encode_ko(*again) == once);
      break;
    }
    case 2: {
      auto ev = decode_ke(in);
      if (!ev) {
        FUZZ_CHECK(ev.error().code() == ErrorCode::Codec);
        break;
      }
      const auto once = encode_ke(*ev);
      auto again = decode_ke(once);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(encode_ke(*again) == once);
      break;
    }
    default: {
      Dec skip(in), full(in);
      auto skipped = skip_value(skip);
      auto value = dec_value(full);
      if (!skipped) FUZZ_CHECK(!value && skipped.error().code() == ErrorCode::Codec);
      if (!value) {
        FUZZ_CHECK(value.error().code() == ErrorCode::Codec);
        break;
      }
      FUZZ_CHECK(skipped.has_value() && skip.position() == full.position());
      Enc once;
      enc_value(once, *value);
      Dec back(once.buffer());
      auto again = dec_value(back);
      FUZZ_CHECK(again.has_value() && back.at_end());
      Enc twice;
      enc_value(twice, *again);
      FUZZ_CHECK(twice.buffer() == once.buffer());
      break;
    }
  }
  return 0;
}
