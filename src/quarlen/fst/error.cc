/*
 * Renders the transducer's errors as text, with Error forwarding to whichever of its two
 * alternatives it holds.
 */
#include "quarlen/fst/error.h"

#include <fmt/format.h>

#include "quarlen/common/utf8.h"

namespace zelkor::quarlen::fst {

std::string key_text(std::string_view key) {
  if (is_valid_utf8(key)) return std::string(key);
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    // Without the cast, a byte such as 0xFF would print as -1 where char is signed.
    out += std::to_string(static_cast<unsigned char>(key[i]));
  }
  return out + "]";
}

std::string RawError::to_string() const {
  switch (kind) {
    case Kind::Version:
      // Fst::open passes kVersion as the expected number, so bytes marked version 3 read "expected
      // API version 2, got API version 3", although version 1 is accepted too.
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "The bytes given are either not an FST at all, or an FST written by\n"
          "a different version of the FST library than the one reading them.\n"
          "Either use the version of the library that wrote them, or write\n"
          "the FST again with the version in use.",
          expected, got);
    case Kind::Format:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::DuplicateKey:
      return fmt::format("Error inserting duplicate key: {}.", key_text(got_key));
    case Kind::OutOfOrder:
      return fmt::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          key_text(got_key), key_text(previous));
    case Kind::WrongType:
      return fmt::format("Error opening FST: expected type {}, got type {}.", expected, got);
    case Kind::FromUtf8:
      // An error of this kind built without its Utf8Error gives an empty text instead of
      // dereferencing an empty optional.
      return utf8 ? utf8->to_string() : std::string();
  }
  return {};
}

std::string Error::to_string() const {
  if (const auto* r = raw()) return r->to_string();
  // The variant has two alternatives, so a null raw() means that the error is the writer's.
  return io()->to_string();
}

std::string Error::debug() const {
  if (const auto* r = raw()) return "Fst(" + r->debug() + ")";
  return "Io(" + io()->debug() + ")";
}

}  // namespace zelkor::quarlen::fst
