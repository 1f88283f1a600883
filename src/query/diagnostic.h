#pragma once
// The one error record of the query lexer and parser. A failed statement
// returns its text form unchanged to the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::query {

// Diagnostic codes, shown as "ZELKOR" and at least four digits.
using Code = std::uint16_t;

inline constexpr Code kUnexpectedToken = 1010;
inline constexpr Code kExpectedToken = 1011;
inline constexpr Code kUnexpectedEnd = 1012;
inline constexpr Code kInvalidComparison = 1013;
// Refusals of the compiler: plain texts with the code and no position.
inline constexpr Code kConflictingClauses = 1014;
inline constexpr Code kInvalidTemporalRange = 1015;
inline constexpr Code kOrUnsupported = 1016;
inline constexpr Code kTraverseDepth = 1034;
inline constexpr Code kSecurityType = 1035;

// "ZELKOR1010" for 1010; numbers below 1000 get leading zeros.
std::string code_display(Code code);

struct Diagnostic {
  std::string message;              // without code or position
  std::optional<std::string> hint;  // advice on the fix, usually absent
  std::size_t line = 1;             // 1-based line of the reported token
  std::size_t col = 1;              // 1-based column, in code points
  Code code = kUnexpectedToken;

  // Replaces any earlier hint.
  Diagnostic with_hint(std::string text) &&;

  // "ZELKOR{code}: {message} at line {line}, column {col}." or, with a hint,
  // "... column {col}. Hint: {hint}" (no full stop after the hint).
  std::string format() const;

  // Constructors of the parser's codes; they set no hint. `found` is the
  // display name of the token found.
  static Diagnostic unexpected(std::string_view found, std::size_t line, std::size_t col);
  static Diagnostic expected(std::string_view what, std::string_view found, std::size_t line,
                             std::size_t col);
  static Diagnostic unexpected_end(std::size_t line, std::size_t col);
  // Always carries the hint listing the valid operators.
  static Diagnostic invalid_comparison(std::string_view found, std::size_t line, std::size_t col);
  static Diagnostic invalid_temporal_range(std::size_t line, std::size_t col);
  // At an OR where a comparison may start: every comparison of a statement
  // must hold, so OR cannot be expressed and is refused, with a hint.
  static Diagnostic or_unsupported(std::size_t line, std::size_t col);

  bool operator==(const Diagnostic&) const = default;
};

}  // namespace zelkor::query
