/*
 * Cuts the text of a statement into tokens, handed out one at a time by next_token until it
 * answers Eof. The constructor decodes the UTF-8 input into code points up front, and the readers
 * then walk them through peek and bump, with bump keeping the line and column. next_token notes
 * where the token starts, consumes its first character and uses it to choose a reader. A malformed
 * token comes back as an Error token that carries its message. The lookup tables and the kind
 * tests lean on the order of the TokenKind enumerators, so that enum and the tables must change
 * together.
 */
#include "query/lexer.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <span>
#include <system_error>

namespace zelkor::query {
namespace {

// Keywords are the kinds from 0 through Max, so Max has to stay the last of them; a keyword placed
// after it would fall outside this count and outside is_keyword.
constexpr std::size_t kKeywordCount = static_cast<std::size_t>(TokenKind::Max) + 1;

// Indexed by TokenKind: the kind's name.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Match", "Where", "And", "Or", "Return", "Similar", "To", "Score", "Bm25", "Using",
    "Embedding", "Traverse", "Create", "Update", "Delete", "Ingest", "Extract", "Tables",
    "Entities", "Build", "Relationships", "Commit", "Explain", "AsOf", "Between",
    "Historical", "Epistemic", "Source", "Limit", "Offset", "Depth", "Order", "By", "Group",
    "Left", "Join", "On", "Asc", "Desc", "Count", "Sum", "Avg", "Min", "Max",
    "Eq", "Neq", "Lt", "Gt", "Lte", "Gte", "LParen", "RParen", "Comma", "Dot", "Star",
    "Ident", "StringLit", "Number", "Eof", "Error",
};

// Indexed by TokenKind: the upper-case form of each keyword.
constexpr std::array<std::string_view, kKeywordCount> kKeywordForms = {
    "MATCH", "WHERE", "AND", "OR", "RETURN", "SIMILAR", "TO", "SCORE", "BM25", "USING",
    "EMBEDDING", "TRAVERSE", "CREATE", "UPDATE", "DELETE", "INGEST", "EXTRACT", "TABLES",
    "ENTITIES", "BUILD", "RELATIONSHIPS", "COMMIT", "EXPLAIN", "AS_OF", "BETWEEN",
    "HISTORICAL", "EPISTEMIC", "SOURCE", "LIMIT", "OFFSET", "DEPTH", "ORDER", "BY", "GROUP",
    "LEFT", "JOIN", "ON", "ASC", "DESC", "COUNT", "SUM", "AVG", "MIN", "MAX",
};

// Indexed from TokenKind::Eq: how operators and punctuation are written.
constexpr std::array<std::string_view, 11> kPunctuation = {
    "==", "!=", "<", ">", "<=", ">=", "(", ")", ",", ".", "*",
};

// Below U+0080 the classes are known without asking ICU, which costs a
// table walk per character of every statement.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

// Wider than is_ascii_digit: a superscript two or a fraction sign counts too. It decides what may
// continue an identifier, while a Number token is made of ASCII digits.
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Encodes one code point without checking it, which holds because the constructor stores valid
// code points alone. For example U+20AC takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02 and
// 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Full Unicode upper-casing, language-independent, so that e.g. a long s or a
// dotless i inside a word still spells a keyword. Returns an empty string
// when the result is not pure ASCII: such a word can never be a keyword.
std::string ascii_upper(std::span<const char32_t> word) {
  bool ascii = true;
  for (char32_t c : word) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {
    for (char32_t c : word) {
      out += (c >= U'a' && c <= U'z') ? static_cast<char>(c - 0x20) : static_cast<char>(c);
    }
    return out;
  }
  // ICU upper-cases UTF-16, so a code point above U+FFFF is first split into its surrogate pair.
  std::u16string src;
  for (char32_t c : word) {
    if (c <= 0xFFFF) {
      src += static_cast<char16_t>(c);
    } else {
      src += static_cast<char16_t>(U16_LEAD(c));
      src += static_cast<char16_t>(U16_TRAIL(c));
    }
  }
  // Upper-casing can lengthen a word (a sharp s becomes SS), hence the room for three units per
  // unit. Should that not do, ICU reports the length it needs in n and the call is repeated with a
  // buffer of that size.
  std::u16string dst(src.size() * 3 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root rules. A null would take the host's default locale,
  // and under a Turkish one "limit" would no longer become LIMIT.
  int32_t n = u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                           static_cast<int32_t>(src.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<std::size_t>(n) + 1, u'\0');
    status = U_ZERO_ERROR;
    n = u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                     static_cast<int32_t>(src.size()), "", &status);
  }
  if (U_FAILURE(status)) return {};
  for (int32_t i = 0; i < n; ++i) {
    if (dst[static_cast<std::size_t>(i)] >= 0x80) return {};
    out += static_cast<char>(dst[static_cast<std::size_t>(i)]);
  }
  return out;
}

Token make(TokenKind kind) { return Token{kind, {}, 0}; }

Token make_error(std::string message) { return Token{TokenKind::Error, std::move(message), 0}; }

}  // namespace

bool is_keyword(TokenKind kind) { return kind <= TokenKind::Max; }

bool is_comparison(TokenKind kind) { return kind >= TokenKind::Eq && kind <= TokenKind::Gte; }

// The aggregates close the keyword range, so these kinds pass is_keyword as well.
bool is_aggregate(TokenKind kind) { return kind >= TokenKind::Count && kind <= TokenKind::Max; }

std::string_view kind_name(TokenKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string token_name(const Token& token) {
  const auto index = static_cast<std::size_t>(token.kind);
  if (is_keyword(token.kind)) return std::string(kKeywordForms[index]);
  switch (token.kind) {
    case TokenKind::Ident:
      return fmt::format("'{}'", token.text);
    case TokenKind::StringLit:
      return fmt::format("\"{}\"", token.text);
    case TokenKind::Number:
      // The exact integer comes first because a double loses digits above 2^53: 9007199254740993
      // would otherwise be shown as 9007199254740992.
      return token.integer ? std::to_string(*token.integer) : format_number(token.number);
    case TokenKind::Eof:
      return "end of input";
    case TokenKind::Error:
      return token.text;
    default:
      // What reaches this branch lies between Eq and Star, so subtracting Eq gives the index into
      // kPunctuation: Eq itself maps to 0, Star to 10.
      return std::string(kPunctuation[index - static_cast<std::size_t>(TokenKind::Eq)]);
  }
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits come from the scientific form
  // ("d.ddde+XX"); they are then laid out without the exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // For 1200 the text is "1.2e+03": the digits become "12" and the exponent 3.
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // std::from_chars accepts a minus sign but no plus, so "+03" would fail to parse and leave the
  // exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // Three layouts by where the point falls. 0.05 has digits "5" and point -1, giving "0." then one
  // zero then "5"; 1200 has point 4 and two digits, so two zeros follow; 1.5 has point 1 and is
  // split into "1" and "5". Zero has point 1 and one digit and prints as "0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

Lexer::Lexer(std::string_view text) {
  // A code point takes at least one byte, so the byte count is enough room for all of them.
  chars_.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT answers a negative value for an ill-formed sequence; the replacement character
    // stands in for it, so bad input still lexes and is never rejected here.
    chars_.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
}

// Past the end this answers NUL, which the text may also contain, so loops must ask at_end and not
// look for a NUL.
char32_t Lexer::peek(std::size_t ahead) const {
  return pos_ + ahead < chars_.size() ? chars_[pos_ + ahead] : U'\0';
}

// Must not be called at the end of the text: the index is not checked. Columns count code points,
// not bytes, and a line feed alone starts a new line.
char32_t Lexer::bump() {
  const char32_t c = chars_[pos_++];
  if (c == U'\n') {
    ++line_;
    col_ = 1;
  } else {
    ++col_;
  }
  return c;
}

void Lexer::skip_space_and_comments() {
  while (!at_end()) {
    const char32_t c = peek();
    if (is_white_space(c)) {
      // A single slash stops the skipping, and next_token then reports it as an unexpected
      // character.
      bump();
    } else if (c == U'/' && pos_ + 1 < chars_.size() && peek(1) == U'/') {
      // Runs to the line feed, which it consumes, or to the end of the text.
      while (!at_end() && bump() != U'\n') {
      }
    } else {
      return;
    }
  }
}

Token Lexer::next_token() {
  skip_space_and_comments();
  // Taken after the skipping and before the first bump, so the position is that of the token's
  // first character; an unterminated string is thus placed at its opening quote.
  token_line_ = line_;
  token_col_ = col_;
  if (at_end()) return make(TokenKind::Eof);
  const char32_t c = bump();

  // A colon or a numeric character may continue a word but not start one.
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' || is_alphabetic(c)) {
    return read_identifier();
  }
  if (is_ascii_digit(c)) return read_number(c);
  if (c == U'"') return read_string();

  switch (c) {
    case U'=':
      if (peek() == U'=') {
        bump();
        return make(TokenKind::Eq);
      }
      // The character after the lone '=' stays unread, so the next call starts with it.
      return make_error("expected '=='");
    case U'!':
      if (peek() == U'=') {
        bump();
        return make(TokenKind::Neq);
      }
      return make_error("expected '!='");
    case U'<':
      if (peek() == U'=') {
        bump();
        return make(TokenKind::Lte);
      }
      return make(TokenKind::Lt);
    case U'>':
      if (peek() == U'=') {
        bump();
        return make(TokenKind::Gte);
      }
      return make(TokenKind::Gt);
    case U'(':
      return make(TokenKind::LParen);
    case U')':
      return make(TokenKind::RParen);
    case U',':
      return make(TokenKind::Comma);
    case U'.':
      return make(TokenKind::Dot);
    case U'*':
      return make(TokenKind::Star);
    default: {
      // A control character is shown by its code: raw, a NUL would end the
      // message for a C-string reader and the others are invisible.
      if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        return make_error(fmt::format("unexpected character U+{:04X}", static_cast<std::uint32_t>(c)));
      }
      std::string shown;
      append_utf8(shown, c);
      return make_error(fmt::format("unexpected character '{}'", shown));
    }
  }
}

Token Lexer::read_identifier() {
  const std::size_t start = pos_ - 1;  // the first character, already consumed
  while (!at_end()) {
    const char32_t c = peek();
    // Since a colon belongs to the word, "a:b1" is one identifier and not three tokens.
    if (!(c == U':' || c == U'_' || is_alphabetic(c) || is_numeric(c))) break;
    bump();
  }
  const std::span<const char32_t> word(chars_.data() + start, pos_ - start);
  // Upper-casing never makes a word shorter, so a word longer than every
  // keyword is none.
  constexpr std::size_t kLongestKeyword = std::ranges::max(kKeywordForms, {}, &std::string_view::size).size();
  if (word.size() <= kLongestKeyword) {
    const std::string upper = ascii_upper(word);
    if (!upper.empty()) {
      for (std::size_t k = 0; k < kKeywordForms.size(); ++k) {
        // The table position is the kind itself. Case does not matter, so "match" and "Match" both
        // give Match, and a keyword cannot serve as an identifier.
        if (kKeywordForms[k] == upper) return make(static_cast<TokenKind>(k));
      }
    }
  }
  std::string text;
  text.reserve(word.size());
  // An identifier keeps the spelling it was written with; the upper-cased form served the lookup
  // alone.
  for (char32_t c : word) append_utf8(text, c);
  return Token{TokenKind::Ident, std::move(text), 0};
}

Token Lexer::read_number(char32_t first) {
  std::string run(1, static_cast<char>(first));
  // Takes every digit and dot in a row, so "1.2.3" is refused as a whole instead of splitting into
  // 1.2 and .3. Signs and exponents are not part of a number: "1e5" reads as 1 followed by the
  // identifier e5.
  while (!at_end() && (is_ascii_digit(peek()) || peek() == U'.')) {
    run += static_cast<char>(bump());
  }
  // Digits, optionally a dot and more digits; "7." reads as 7.
  const std::size_t dot = run.find('.');
  if (dot != std::string::npos && run.find('.', dot + 1) != std::string::npos) {
    return make_error(fmt::format("invalid number: {}", run));
  }
  std::string_view body(run);
  if (body.back() == '.') body.remove_suffix(1);
  double value = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value,
                             std::chars_format::fixed);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large for a double reads as infinity, too small as zero.
    const std::string_view whole = body.substr(0, dot == std::string::npos ? body.size() : dot);
    // A non-zero digit before the dot means the value was too large; with zeros alone there, it
    // was too small.
    value = whole.find_first_not_of('0') != std::string_view::npos ? HUGE_VAL : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return make_error(fmt::format("invalid number: {}", run));
  }
  std::optional<std::uint64_t> integer;
  // Set for plain digits that fit 64 bits. "7." has a dot and so gets no integer, and
  // 18446744073709551616 (2^64) overflows and keeps its double alone.
  if (dot == std::string::npos) {
    std::uint64_t exact = 0;
    auto whole = std::from_chars(run.data(), run.data() + run.size(), exact);
    if (whole.ec == std::errc() && whole.ptr == run.data() + run.size()) integer = exact;
  }
  return Token{TokenKind::Number, {}, value, integer};
}

// There are no escapes: a backslash is an ordinary character, the next double quote ends the
// string, and line feeds and "//" inside it are kept as text.
Token Lexer::read_string() {
  std::string text;
  while (!at_end()) {
    const char32_t c = bump();
    if (c == U'"') return Token{TokenKind::StringLit, std::move(text), 0};
    append_utf8(text, c);
  }
  // The whole rest of the text has been consumed by now, so the following token is Eof.
  return make_error("unterminated string");
}

}  // namespace zelkor::query
