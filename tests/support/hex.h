#pragma once
// Bytes as spaced upper-case hex ("05 00 11 85") and back: how the format
// tests write the bytes they expect.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::testing {

inline std::string spaced_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string spaced_hex(std::span<const uint8_t> bytes) {
  return spaced_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bytes of pairs of hex digits, blanks ignored ("05 00 1185").
inline std::string from_hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> bytes_from_hex(std::string_view hex) {
  const std::string bytes = from_hex(hex);
  return {bytes.begin(), bytes.end()};
}

}  // namespace zelkor::testing
