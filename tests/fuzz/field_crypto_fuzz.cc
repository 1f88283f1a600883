// Field encryption: the stored table of wrapped data keys and the cipher
// envelope of an encrypted value. The first input byte picks which one the
// rest is. A table is refused, or it encodes again to a table that decodes
// to the same keys; a value decrypts only when it has the envelope's shape
// (01, nonce, tag) and otherwise fails with an error.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "kernel/field_crypto.h"

using namespace zelkor::kernel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto deks = Envelope::decode_wrapped_deks(rest);
    if (!deks) return 0;
    auto encoded = Envelope::encode_wrapped_deks(*deks);
    FUZZ_CHECK(encoded.has_value());
    auto again = Envelope::decode_wrapped_deks(*encoded);
    FUZZ_CHECK(again.has_value() && *again == *deks);
    return 0;
  }
  static const Crypto crypto(std::make_unique<AesGcmProvider>());
  Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  auto plain = crypto.decrypt(key, rest, "aad");
  if (plain) FUZZ_CHECK(rest.size() >= 29 && rest[0] == 1 && plain->size() == rest.size() - 29);
  return 0;
}
