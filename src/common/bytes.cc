/*
 * Spells bytes as hex, high half first.
 */
#include "common/bytes.h"

namespace zelkor::common {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so c >> 4 stays within 0 to 15.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace zelkor::common
