#pragma once
// UTF-8 checks for bytes read from files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::quarlen {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4) with its
// code point in `cp`, or 0 when the bytes there are not one (overlong forms,
// surrogates and values beyond U+10FFFF included).
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp);
bool is_valid_utf8(std::string_view s);

// Where bytes stop being UTF-8: the length of the valid prefix, and the
// length (1 to 3) of the invalid sequence that follows it, or none when the
// bytes end inside a sequence that could still be completed.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
  bool operator==(const Utf8Error&) const = default;
};

// The first place where `s` is not UTF-8; none when all of it is.
std::optional<Utf8Error> utf8_error(std::string_view s);

}  // namespace zelkor::quarlen
