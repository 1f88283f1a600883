#include "query/lexer.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::query {
namespace {

// Every token of `text` up to and including Eof, as "Kind(payload)@line:col"
// separated by spaces.
std::string lex_all(std::string_view text) {
  Lexer lexer(text);
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    const Token t = lexer.next_token();
    if (!out.empty()) out += ' ';
    out += kind_name(t.kind);
    if (t.kind == TokenKind::Ident || t.kind == TokenKind::StringLit || t.kind == TokenKind::Error) {
      out += "(" + t.text + ")";
    } else if (t.kind == TokenKind::Number) {
      out += "(" + format_number(t.number) + ")";
    }
    out += "@" + std::to_string(lexer.token_line()) + ":" + std::to_string(lexer.token_col());
    if (t.kind == TokenKind::Eof) break;
  }
  return out;
}

struct LexCase {
  std::string text;
  std::string tokens;
};

TEST(Lexer, TokenTable) {
  const std::vector<LexCase> cases = {
      {"", "Eof@1:1"},
      {"  // only a comment", "Eof@1:20"},
      {"// note\n  ", "Eof@2:3"},
      {"match Match MATCH", "Match@1:1 Match@1:7 Match@1:13 Eof@1:18"},
      {"Match_1 matches AS as_of AS_OF",
       "Ident(Match_1)@1:1 Ident(matches)@1:9 Ident(AS)@1:17 AsOf@1:20 AsOf@1:26 Eof@1:31"},
      {"zelkor:catalog my_type _x", "Ident(zelkor:catalog)@1:1 Ident(my_type)@1:16 Ident(_x)@1:24 Eof@1:26"},
      {"a.b", "Ident(a)@1:1 Dot@1:2 Ident(b)@1:3 Eof@1:4"},
      {"a-b", "Ident(a)@1:1 Error(unexpected character '-')@1:2 Ident(b)@1:3 Eof@1:4"},
      {"42 3.25 7. 0.5", "Number(42)@1:1 Number(3.25)@1:4 Number(7)@1:9 Number(0.5)@1:12 Eof@1:15"},
      {"1.2.3 9", "Error(invalid number: 1.2.3)@1:1 Number(9)@1:7 Eof@1:8"},
      {"-5", "Error(unexpected character '-')@1:1 Number(5)@1:2 Eof@1:3"},
      {"1e5 .5 2x", "Number(1)@1:1 Ident(e5)@1:2 Dot@1:5 Number(5)@1:6 Number(2)@1:8 Ident(x)@1:9 Eof@1:10"},
      {"\"a\nb\" c", "StringLit(a\nb)@1:1 Ident(c)@2:4 Eof@2:5"},
      {"\"\" \"back\\slash\"", "StringLit()@1:1 StringLit(back\\slash)@1:4 Eof@1:16"},
      {"x \"open", "Ident(x)@1:1 Error(unterminated string)@1:3 Eof@1:8"},
      {"x = 1", "Ident(x)@1:1 Error(expected '==')@1:3 Number(1)@1:5 Eof@1:6"},
      {"x == 1", "Ident(x)@1:1 Eq@1:3 Number(1)@1:6 Eof@1:7"},
      {"! != < = <= >= > <>", "Error(expected '!=')@1:1 Neq@1:3 Lt@1:6 Error(expected '==')@1:8 "
                              "Lte@1:10 Gte@1:13 Gt@1:16 Lt@1:18 Gt@1:19 Eof@1:20"},
      {"(),.*", "LParen@1:1 RParen@1:2 Comma@1:3 Dot@1:4 Star@1:5 Eof@1:6"},
      {"a / b", "Ident(a)@1:1 Error(unexpected character '/')@1:3 Ident(b)@1:5 Eof@1:6"},
      {"a // rest == 1\nb", "Ident(a)@1:1 Ident(b)@2:1 Eof@2:2"},
      {"; '$", "Error(unexpected character ';')@1:1 Error(unexpected character ''')@1:3 "
               "Error(unexpected character '$')@1:4 Eof@1:5"},
      // Columns count code points; a tab is one column; CR adds a column.
      {"ä == 1", "Ident(ä)@1:1 Eq@1:3 Number(1)@1:6 Eof@1:7"},
      {"\tx\r\ny", "Ident(x)@1:2 Ident(y)@2:1 Eof@2:2"},
      {"Größe 日本 x", "Ident(Größe)@1:1 Ident(日本)@1:7 Ident(x)@1:10 Eof@1:11"},
      // White space beyond ASCII: no-break space, NEL, line separator, ideographic
      // space; only the line feed starts a new line.
      {"a\u00a0b\u0085c\u2028d\u3000e", "Ident(a)@1:1 Ident(b)@1:3 Ident(c)@1:5 Ident(d)@1:7 Ident(e)@1:9 Eof@1:10"},
      // The rest of the White_Space set; a zero-width space and the Mongolian
      // vowel separator are not white space.
      {"a\u000bb\u000cc\u1680d\u2000e\u200af\u2029g\u202fh\u205fi",
       "Ident(a)@1:1 Ident(b)@1:3 Ident(c)@1:5 Ident(d)@1:7 Ident(e)@1:9 Ident(f)@1:11 "
       "Ident(g)@1:13 Ident(h)@1:15 Ident(i)@1:17 Eof@1:18"},
      {"x\u200by\u180ez", "Ident(x)@1:1 Error(unexpected character '\u200b')@1:2 Ident(y)@1:3 "
                         "Error(unexpected character '\u180e')@1:4 Ident(z)@1:5 Eof@1:6"},
      // Code points beyond the BMP (four UTF-8 bytes) are one column each.
      {"\U0001d400\U0001d401 == \"\U0001f600\" y",
       "Ident(\U0001d400\U0001d401)@1:1 Eq@1:4 StringLit(\U0001f600)@1:7 Ident(y)@1:11 Eof@1:12"},
      // Full upper-casing makes keywords of a long s and a dotless i.
      {"ſum ıngest aſ_of deſc", "Sum@1:1 Ingest@1:5 AsOf@1:12 Desc@1:18 Eof@1:22"},
      // A ligature that upper-cases to two letters.
      {"hiﬅorical", "Historical@1:1 Eof@1:10"},
      {"straße STRASSE", "Ident(straße)@1:1 Ident(STRASSE)@1:8 Eof@1:15"},
      // Numeric code points continue an identifier but only ASCII digits start a number.
      {"x٣² Ⅻ ٣", "Ident(x٣²)@1:1 Ident(Ⅻ)@1:5 Error(unexpected character '٣')@1:7 Eof@1:8"},
      // Ill-formed UTF-8 reads as the replacement character.
      {"a\xff" "b", "Ident(a)@1:1 Error(unexpected character '\xef\xbf\xbd')@1:2 Ident(b)@1:3 Eof@1:4"},
      {std::string("a\0b", 3), "Ident(a)@1:1 Error(unexpected character U+0000)@1:2 Ident(b)@1:3 Eof@1:4"},
      {"a\x7f\x01", "Ident(a)@1:1 Error(unexpected character U+007F)@1:2 Error(unexpected character U+0001)@1:3 Eof@1:4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lex_all(c.text), c.tokens) << "text: " << c.text;
  }
}

// Every character below U+0080 between two letters splits them as ICU's
// classes say: white space gives two identifiers, a letter, digit, '_' or
// ':' one identifier of all three, anything else a token of its own.
TEST(Lexer, AsciiCharactersClassedAsIcuClassesThem) {
  for (char32_t c = 1; c < 0x80; ++c) {
    const auto u = static_cast<UChar32>(c);
    const std::string ch(1, static_cast<char>(c));
    const std::string tokens = lex_all("x" + ch + "y");
    if (u_isUWhiteSpace(u)) {
      const int line = c == U'\n' ? 2 : 1;
      const std::string y_at = line == 2 ? "Ident(y)@2:1" : "Ident(y)@1:3";
      EXPECT_EQ(tokens, "Ident(x)@1:1 " + y_at + " Eof@" + std::to_string(line) + (line == 2 ? ":2" : ":4"))
          << static_cast<int>(c);
    } else if (u_isUAlphabetic(u) || u_charType(u) == U_DECIMAL_DIGIT_NUMBER || c == U'_' || c == U':') {
      EXPECT_EQ(tokens, "Ident(x" + ch + "y)@1:1 Eof@1:4") << static_cast<int>(c);
    } else {
      // Not skipped either: a token starts at column 2.
      EXPECT_EQ(tokens.substr(0, 13), "Ident(x)@1:1 ") << static_cast<int>(c);
      EXPECT_NE(tokens.find("@1:2 "), std::string::npos) << static_cast<int>(c);
    }
  }
}

TEST(Lexer, EofRepeatsAtTheEndPosition) {
  Lexer lexer("x // tail");
  EXPECT_EQ(lexer.next_token().kind, TokenKind::Ident);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lexer.next_token().kind, TokenKind::Eof);
    EXPECT_EQ(lexer.token_line(), 1u);
    EXPECT_EQ(lexer.token_col(), 10u);
  }
}

TEST(Lexer, EveryKeywordInAnyCase) {
  for (int k = 0; is_keyword(static_cast<TokenKind>(k)); ++k) {
    const auto kind = static_cast<TokenKind>(k);
    const std::string upper = token_name(Token{kind, {}, 0});
    std::string lower;
    for (char c : upper) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const std::string& spelled : {upper, lower}) {
      Lexer lexer(spelled);
      EXPECT_EQ(lexer.next_token().kind, kind) << spelled;
      EXPECT_EQ(lexer.next_token().kind, TokenKind::Eof) << spelled;
    }
  }
}

TEST(Lexer, HugeNumbersReadAsInfinityOrZero) {
  Lexer big(std::string(400, '9'));
  const Token t = big.next_token();
  ASSERT_EQ(t.kind, TokenKind::Number);
  EXPECT_EQ(token_name(t), "inf");
  Lexer tiny("0." + std::string(400, '0') + "1");
  const Token z = tiny.next_token();
  ASSERT_EQ(z.kind, TokenKind::Number);
  EXPECT_EQ(z.number, 0.0);
}

// A number of digits only that fits 64 bits keeps its exact value beside
// the rounded double; one with a dot, or beyond 64 bits, has only the double.
TEST(Lexer, DigitsOnlyNumbersKeepTheirExactValue) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> integer;
    double number;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"42", 42, 42, "42"},
      {"007", 7, 7, "7"},
      {"9007199254740992", 9007199254740992u, 9007199254740992.0, "9007199254740992"},
      {"9007199254740993", 9007199254740993u, 9007199254740992.0, "9007199254740993"},
      {"1234567890123456789", 1234567890123456789u, 1234567890123456789.0, "1234567890123456789"},
      {"9223372036854775807", 9223372036854775807u, 9223372036854775808.0, "9223372036854775807"},
      {"9223372036854775808", 9223372036854775808u, 9223372036854775808.0, "9223372036854775808"},
      {"18446744073709551615", UINT64_MAX, 18446744073709551616.0, "18446744073709551615"},
      {"18446744073709551616", std::nullopt, 18446744073709551616.0, "18446744073709552000"},
      {"00000000000000000000000000001", 1, 1, "1"},
      {"9007199254740993.0", std::nullopt, 9007199254740992.0, "9007199254740992"},
      {"9007199254740993.", std::nullopt, 9007199254740992.0, "9007199254740992"},
      {"2.5", std::nullopt, 2.5, "2.5"},
  };
  for (const auto& c : cases) {
    Lexer lexer(c.text);
    const Token t = lexer.next_token();
    ASSERT_EQ(t.kind, TokenKind::Number) << c.text;
    EXPECT_EQ(t.integer, c.integer) << c.text;
    EXPECT_EQ(t.number, c.number) << c.text;
    EXPECT_EQ(token_name(t), c.shown) << c.text;
    EXPECT_EQ(lexer.next_token().kind, TokenKind::Eof) << c.text;
  }
}

TEST(TokenName, DisplayNames) {
  EXPECT_EQ(token_name(Token{TokenKind::AsOf, {}, 0}), "AS_OF");
  EXPECT_EQ(token_name(Token{TokenKind::Bm25, {}, 0}), "BM25");
  EXPECT_EQ(token_name(Token{TokenKind::Lte, {}, 0}), "<=");
  EXPECT_EQ(token_name(Token{TokenKind::Star, {}, 0}), "*");
  EXPECT_EQ(token_name(Token{TokenKind::Ident, "Größe", 0}), "'Größe'");
  EXPECT_EQ(token_name(Token{TokenKind::StringLit, "a b", 0}), "\"a b\"");
  EXPECT_EQ(token_name(Token{TokenKind::Eof, {}, 0}), "end of input");
  EXPECT_EQ(token_name(Token{TokenKind::Error, "unterminated string", 0}), "unterminated string");
  EXPECT_EQ(kind_name(TokenKind::LParen), "LParen");
  EXPECT_EQ(kind_name(TokenKind::Relationships), "Relationships");
}

TEST(FormatNumber, PlainDecimalShortestDigits) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {2.0, "2"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {1e20, "100000000000000000000"},
      {1e23, "100000000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {9007199254740993.0, "9007199254740992"},
      {123456.789, "123456.789"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_number(value), text) << text;
}

}  // namespace
}  // namespace zelkor::query
