/*
 * Decodes and validates UTF-8 held in a string view. is_valid_utf8 steps over ASCII directly and
 * leaves longer sequences to utf8_sequence, which assembles the code point and then checks its
 * range. utf8_error walks the bytes separately with per-lead-byte limits, because it must tell a
 * broken sequence from one cut off by the end of input.
 */
#include "quarlen/common/utf8.h"

namespace zelkor::quarlen {

// The caller must pass i < s.size(), since s[i] is read before any length test. cp may already be
// overwritten when the result is 0.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || n > s.size() - i) return 0;
  if (n == 1) {
    cp = c;
    return 1;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F for n = 2, 0x0F for 3 and 0x07 for
  // 4.
  cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Catches what the bit patterns allow: C0 80 decodes to 0, below the two-byte minimum 0x80, so
  // it is refused.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = utf8_sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Utf8Error::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " + std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view s) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The sequence's width and the range of its second byte, which rules out
    // overlong forms, surrogates and code points past U+10FFFF.
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c == 0xE0) width = 3, lo = 0xA0;
    else if (c == 0xED) width = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) width = 3;
    else if (c == 0xF0) width = 4, lo = 0x90;
    else if (c == 0xF4) width = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) width = 4;
    else return Utf8Error{i, 1};
    // The longest prefix of a valid sequence decides the error's length.
    for (size_t k = 1; k < width; ++k) {
      // All bytes so far fit a valid sequence, so E2 82 at the end of input counts as incomplete,
      // not invalid.
      if (i + k == s.size()) return Utf8Error{i, std::nullopt};
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
      // k bytes were acceptable before this one: E2 82 41 gives length 2, E0 80 gives 1.
      if (!ok) return Utf8Error{i, static_cast<uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace zelkor::quarlen
