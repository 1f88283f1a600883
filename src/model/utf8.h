#pragma once
// Small UTF-8 helpers of the object model: validation, Unicode white-space
// trimming and character boundaries. Input that is not valid UTF-8 is
// handled safely (never read past the end); invalid bytes count as
// non-white-space characters.

#include <cstddef>
#include <string_view>

namespace zelkor::model {

// Strict validation: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(std::string_view s);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `s` without leading and trailing White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view s);

// Empty after trimming white space.
inline bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// The largest index <= n (and <= size) that does not fall inside a
// multi-byte character.
size_t floor_char_boundary(std::string_view s, size_t n);

}  // namespace zelkor::model
