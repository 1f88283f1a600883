#include "quarlen/fst/error.h"

#include <fmt/format.h>

namespace zelkor::quarlen::fst {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return false;
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string key_text(std::string_view key) {
  if (valid_utf8(key)) return std::string(key);
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(key[i]));
  }
  return out + "]";
}

std::string RawError::to_string() const {
  switch (kind) {
    case Kind::Version:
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
  }
  return {};
}

std::string Error::to_string() const {
  if (const auto* r = raw()) return r->to_string();
  return io()->to_string();
}

std::string Error::debug() const {
  if (const auto* r = raw()) return "Fst(" + r->debug() + ")";
  return "Io(" + io()->debug() + ")";
}

}  // namespace zelkor::quarlen::fst
