/*
 * Converts KOIDs to lower-case hex and back, so that from_hex applied to the output of to_hex
 * gives the same KOID.
 */
#include "model/koid.h"

#include <ostream>

#include <fmt/format.h>

#include "model/error.h"
#include "model/utf8.h"

namespace zelkor::model {

std::string KOID::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kSize * 2, '0');
  for (size_t i = 0; i < kSize; ++i) {
    // The high four bits come first: byte 0x3f becomes '3' then 'f'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

namespace {

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<KOID, KError> KOID::from_hex(std::string_view text) {
  constexpr size_t kShowMax = 50;
  constexpr size_t kShowCut = 47;
  std::string_view t = trim_unicode_whitespace(text);
  // The length counts bytes after trimming, and must hold before the loop below may index 32
  // characters.
  if (t.size() != kSize * 2) {
    std::string shown;
    if (t.size() <= kShowMax) {
      shown = std::string(t);
    } else {
      // Cut on a character boundary so the message stays valid UTF-8.
      shown = std::string(t.substr(0, floor_char_boundary(t, kShowCut))) + "...";
    }
    return std::unexpected(KError::invalid_object(
        fmt::format("koid hex must be {} chars, got {} (value: '{}')", kSize * 2, t.size(), shown)));
  }
  KOID k;
  for (size_t i = 0; i < kSize; ++i) {
    int hi = hex_nibble(t[2 * i]);
    int lo = hex_nibble(t[2 * i + 1]);
    // Tested before the nibbles are joined, since -1 would corrupt the byte. 'A' and '7' give 10
    // and 7, hence 167.
    if (hi < 0 || lo < 0) {
      return std::unexpected(KError::invalid_object("koid hex contains non-hex char"));
    }
    k.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::ostream& operator<<(std::ostream& os, const KOID& k) { return os << k.to_hex(); }

}  // namespace zelkor::model
