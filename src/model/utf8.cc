#include "model/utf8.h"

#include <cstdint>
#include <cstring>

namespace zelkor::model {

namespace {

// Whether the n < 8 bytes at p are all ASCII: two overlapping words from 4
// bytes up, so the short texts records are full of (type names, owners)
// take no loop.
bool short_ascii(const uint8_t* p, size_t n) {
  if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  uint8_t bits = 0;
  for (size_t i = 0; i < n; ++i) bits |= p[i];
  return (bits & 0x80) == 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // An ASCII rest (i stands at a character's start) ends a valid text.
    if (n - i < 8 && short_ascii(p + i, n - i)) break;
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes the well-formed character starting at i; returns its length, or 0
// when the bytes there are not a well-formed character.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() - i < len) return 0;
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<uint8_t>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (cc & 0x3F);
  }
  out = cp;
  return len;
}

// Start of the character ending just before `end` (end > 0).
size_t prev_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t c;
    size_t len = decode_at(s, b, c);
    if (len == 0 || !is_unicode_whitespace(c)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = prev_start(s, e);
    if (start < b) break;
    char32_t c;
    size_t len = decode_at(s, start, c);
    if (len == 0 || start + len != e || !is_unicode_whitespace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

size_t floor_char_boundary(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace zelkor::model
