/*
 * Converts string labels to and from their length-prefixed form. Decoding checks the prefix, the
 * bounds and then the UTF-8, and copies the text only once all three hold; encoding appends to the
 * buffer and leaves valid UTF-8 to the caller.
 */
#include "annforge/payload.h"

#include "common/bytes.h"

namespace zelkor::annforge::payload {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    // The lead byte gives the length and the top bits: E2 82 AC starts with cp = 2, then grows to
    // 0x82 and 0x20AC.
    if ((c & 0xE0) == 0xC0) len = 2, min = 0x80, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000, cp = c & 0x07;
    else return false;
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

common::Result<std::pair<std::string, size_t>, DecodeError> Payload<std::string>::decode(std::string_view bytes) {
  if (bytes.size() < 4) return common::fail(DecodeError{"String: too short for length"});
  // Held in 64 bits so that 4 + len cannot wrap: 0xFFFFFFFF gives 0x100000003, not 3.
  const uint64_t len = common::get_u32_le(bytes.data());
  if (4 + len > bytes.size()) return common::fail(DecodeError{"String: truncated data"});
  std::string_view text = bytes.substr(4, static_cast<size_t>(len));
  if (!valid_utf8(text)) return common::fail(DecodeError{"String: invalid UTF-8"});
  // The count includes the prefix, 7 for a three-byte label.
  return std::pair<std::string, size_t>{std::string(text), static_cast<size_t>(4 + len)};
}

void Payload<std::string>::encode(const std::string& value, std::string& out) {
  common::put_u32_le(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

}  // namespace zelkor::annforge::payload
