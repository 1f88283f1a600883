/*
 * Decides whether one code point belongs to a token: ASCII by plain ranges, the rest through ICU's
 * property tables.
 */
#include "model/token_char.h"

#include <unicode/uchar.h>

namespace zelkor::model {

bool is_token_char(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  // Rejected before the cast: UChar32 is signed, so 0x80000000 would turn negative.
  if (c > 0x10FFFF) return false;
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  int8_t cat = u_charType(cp);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

}  // namespace zelkor::model
