// The UTF-8 check answers as a character-by-character reading of the
// well-formed sequences, whatever the length and wherever ASCII runs and
// their word-sized shortcuts end.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/bytes.h"
#include "model/utf8.h"

namespace zelkor::model {
namespace {

// One character at a time: the lead byte's length, continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool reference_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                   : (c >= 0xF0 && c <= 0xF4)   ? 4
                                                                : 0;
    if (len == 0 || s.size() - i < len) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

TEST(Utf8, ValidAnswersAsTheCharacterByCharacterReading) {
  // Mostly ASCII with well-formed and broken characters placed anywhere.
  const std::vector<std::string> pieces = {"a",        "Z",        "\x7f",     "\xc3\xa4", "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",     "\x80",     "\xc3",     "\xe2\x82",
                                           "\xed\xa0\x80",         "\xc0\xaf", "\xf4\x90\x80\x80",
                                           "\xff"};
  std::mt19937 rng(8);
  size_t valid = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string s;
    const size_t parts = rng() % 24;
    for (size_t i = 0; i < parts; ++i) s += rng() % 4 != 0 ? pieces[rng() % 3] : pieces[rng() % pieces.size()];
    // From every start, so the text is read at every alignment and length.
    for (size_t from = 0; from <= std::min<size_t>(s.size(), 3); ++from) {
      const std::string_view v = std::string_view(s).substr(from);
      ASSERT_EQ(valid_utf8(v), reference_valid(v)) << common::to_hex(v);
      valid += reference_valid(v) ? 1 : 0;
    }
  }
  EXPECT_GT(valid, 20000u);
}

}  // namespace
}  // namespace zelkor::model
