#pragma once
// The query language's lexer: statement text -> tokens, one per request.
// It never fails; malformed text becomes an `Error` token carrying the
// message, which the parser reports like any other unwanted token.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::query {

// The order matters: the comparison operators Eq..Gte and the aggregate
// keywords Count..Max are consecutive, and the parser relies on it.
enum class TokenKind : std::uint8_t {
  // Keywords, matched in any letter case.
  Match, Where, And, Or, Return, Similar, To, Score, Bm25, Using, Embedding, Traverse,
  Create, Update, Delete, Ingest, Extract, Tables, Entities, Build, Relationships, Commit,
  Explain, AsOf, Between, Historical, Epistemic, Source, Limit, Offset, Depth, Order, By,
  Group, Left, Join, On, Asc, Desc, Count, Sum, Avg, Min, Max,
  // Operators and punctuation.
  Eq, Neq, Lt, Gt, Lte, Gte, LParen, RParen, Comma, Dot, Star,
  // Tokens with a payload, and the end.
  Ident, StringLit, Number, Eof, Error,
};

inline constexpr std::size_t kTokenKindCount = static_cast<std::size_t>(TokenKind::Error) + 1;

struct Token {
  Token() = default;
  Token(TokenKind kind, std::string text, double number, std::optional<std::uint64_t> integer = std::nullopt)
      : kind(kind), text(std::move(text)), number(number), integer(integer) {}

  TokenKind kind = TokenKind::Eof;
  // Ident: the identifier as written; StringLit: the text between the quotes;
  // Error: the message. Empty for the other kinds.
  std::string text;
  double number = 0;  // Number only: the value, rounded to the nearest double
  // Number written with digits only whose value fits 64 bits: that value
  // exactly, which `number` may have rounded (2^53 + 1 and up).
  std::optional<std::uint64_t> integer;

  bool operator==(const Token&) const = default;
};

bool is_keyword(TokenKind kind);
bool is_comparison(TokenKind kind);
bool is_aggregate(TokenKind kind);

// The kind's name ("Eq", "And", "LParen", ...), used where a parser rule
// names the kind it expected.
std::string_view kind_name(TokenKind kind);

// How a token found in the text is shown in a diagnostic: a keyword as its
// upper-case form, an operator as written, an identifier in single quotes, a
// string in double quotes, a number in plain decimal (an exact integer as
// its digits), the end as "end of input" and an error token as its message.
std::string token_name(const Token& token);

// Plain decimal: the shortest digits that read back to the same value, never
// an exponent, no fractional part for integral values (2, 2.5, 1 and twenty
// zeros for 1e20).
std::string format_number(double value);

class Lexer {
 public:
  // `text` is UTF-8; ill-formed sequences decode as U+FFFD.
  explicit Lexer(std::string_view text);

  // Returns the next token and records where it starts. At the end of the
  // text it returns `Eof`, again on every further call.
  Token next_token();

  // Position (1-based line, column in code points) of the last token returned.
  std::size_t token_line() const { return token_line_; }
  std::size_t token_col() const { return token_col_; }

 private:
  bool at_end() const { return pos_ >= chars_.size(); }
  char32_t peek(std::size_t ahead = 0) const;
  // Consumes one code point, keeping line and column current.
  char32_t bump();
  void skip_space_and_comments();
  // The identifier or keyword whose first character was just consumed.
  Token read_identifier();
  Token read_number(char32_t first);
  Token read_string();

  std::vector<char32_t> chars_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 1;
  std::size_t token_line_ = 1;
  std::size_t token_col_ = 1;
};

}  // namespace zelkor::query
