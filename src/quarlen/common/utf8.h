#pragma once
// UTF-8 checks for bytes read from files.

#include <cstddef>
#include <string_view>

namespace zelkor::quarlen {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4) with its
// code point in `cp`, or 0 when the bytes there are not one (overlong forms,
// surrogates and values beyond U+10FFFF included).
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp);
bool is_valid_utf8(std::string_view s);

}  // namespace zelkor::quarlen
