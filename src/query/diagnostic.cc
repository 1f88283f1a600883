/*
 * Builds the error records of the query lexer and parser and renders them as one line of text.
 * Each factory pairs a fixed code with its wording and takes the position from its caller. Nothing
 * is rendered until format() joins code, message, position and hint, so a hint can still be
 * replaced before then.
 */
#include "query/diagnostic.h"

#include <fmt/format.h>

#include <utility>

namespace zelkor::query {

std::string code_display(Code code) { return fmt::format("ZELKOR{:04}", code); }

// Callable only on an rvalue, so it chains onto a factory's result; a named Diagnostic needs
// std::move and is left moved-from.
Diagnostic Diagnostic::with_hint(std::string text) && {
  hint = std::move(text);
  return std::move(*this);
}

std::string Diagnostic::format() const {
  std::string base =
      fmt::format("{}: {} at line {}, column {}", code_display(code), message, line, col);
  if (hint) return fmt::format("{}. Hint: {}", base, *hint);
  return base + ".";
}

Diagnostic Diagnostic::unexpected(std::string_view found, std::size_t line, std::size_t col) {
  // Aggregate initialisation follows the member order; swapping `line` and `col` in the struct
  // would still compile but report wrong positions.
  return {fmt::format("unexpected {}", found), std::nullopt, line, col, kUnexpectedToken};
}

Diagnostic Diagnostic::expected(std::string_view what, std::string_view found, std::size_t line,
                                std::size_t col) {
  return {fmt::format("expected {}, got {}", what, found), std::nullopt, line, col,
          kExpectedToken};
}

Diagnostic Diagnostic::unexpected_end(std::size_t line, std::size_t col) {
  return {"query ended unexpectedly", std::nullopt, line, col, kUnexpectedEnd};
}

Diagnostic Diagnostic::invalid_comparison(std::string_view found, std::size_t line,
                                          std::size_t col) {
  return {fmt::format("{} is not a valid comparison operator", found),
          std::string("use == != < > <= >="), line, col, kInvalidComparison};
}

Diagnostic Diagnostic::invalid_temporal_range(std::size_t line, std::size_t col) {
  return {"BETWEEN requires a strictly increasing range (from < to)", std::nullopt, line, col,
          kInvalidTemporalRange};
}

Diagnostic Diagnostic::or_unsupported(std::size_t line, std::size_t col) {
  return {"OR is not supported", std::string("write each alternative as a separate statement"),
          line, col, kOrUnsupported};
}

}  // namespace zelkor::query
