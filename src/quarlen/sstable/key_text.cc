/*
 * Copies well-formed UTF-8 sequences unchanged and substitutes U+FFFD elsewhere.
 */
#include "quarlen/sstable/key_text.h"

#include "quarlen/common/utf8.h"

namespace zelkor::quarlen::sstable {

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) {
      text += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid sequence right behind it survives.
      ++i;
    } else {
      text.append(bytes.substr(i, n));
      i += n;
    }
  }
  return text;
}

}  // namespace zelkor::quarlen::sstable
