/*
 * Walks the text one UTF-8 sequence at a time, escaping quotes, backslashes, controls and
 * undecodable bytes and copying other sequences whole. The path and optional forms go through
 * debug_quoted too, so all three share one set of escapes.
 */
#include "quarlen/common/debug_text.h"

#include <fmt/format.h>

#include "quarlen/common/utf8.h"

namespace zelkor::quarlen {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = utf8_sequence(text, i, cp);
    // Zero means no valid sequence starts here. Stepping over just this byte lets decoding resume
    // at the next one.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string debug_path(const std::filesystem::path& path) { return debug_quoted(path.native()); }

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

}  // namespace zelkor::quarlen
