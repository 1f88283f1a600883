// Where bytes stop being UTF-8, and the error's texts.

#include "quarlen/common/utf8.h"

#include <gtest/gtest.h>

#include <random>

namespace zelkor::quarlen {
namespace {

TEST(Utf8ErrorTest, ValidPrefixAndErrorLength) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Error> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"a\x80", Utf8Error{1, 1}},                  // a lone continuation byte
      {"\xc0\xaf", Utf8Error{0, 1}},               // an overlong lead
      {"\xe0\x80\x80", Utf8Error{0, 1}},           // overlong: E0 needs A0..BF next
      {"\xed\xa0\x80", Utf8Error{0, 1}},           // a surrogate
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},       // past U+10FFFF
      {"\xf5", Utf8Error{0, 1}},
      {"ab\xe2\x82", Utf8Error{2, std::nullopt}},  // cut inside a sequence
      {"ab\xe2\x82x", Utf8Error{2, 2}},
      {"\xf0\x9f\x98", Utf8Error{0, std::nullopt}},
      {"\xf0\x9f\x98z", Utf8Error{0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.want) << c.bytes;
  EXPECT_EQ((Utf8Error{3, 2}).to_string(), "invalid utf-8 sequence of 2 bytes from index 3");
  EXPECT_EQ((Utf8Error{5, std::nullopt}).to_string(), "incomplete utf-8 byte sequence from index 5");
}

TEST(Utf8ErrorTest, AgreesWithTheValidityCheck) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 8, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() : 0x80 + rng() % 0x78);
    const auto e = utf8_error(s);
    ASSERT_EQ(!e.has_value(), is_valid_utf8(s));
    if (e) {
      ASSERT_TRUE(is_valid_utf8(s.substr(0, e->valid_up_to)));
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen
