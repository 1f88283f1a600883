#pragma once
// Recursive-descent parser of the query language with one token of
// lookahead. It builds the syntax tree of one statement or stops at the
// first error with a Diagnostic; it never recovers or collects errors.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "query/ast.h"
#include "query/diagnostic.h"
#include "query/lexer.h"

namespace zelkor::query {

template <class T>
using ParseResult = std::expected<T, Diagnostic>;

// AS_OF and BETWEEN times are refused from here on: a millisecond count of
// 2^48 or more would wrap when shifted left by 16 into a hybrid-clock stamp.
inline constexpr std::uint64_t kTimeMillisLimit = std::uint64_t{1} << 48;

class Parser {
 public:
  // Positions the lexer on the first token of `text`.
  explicit Parser(std::string_view text);

  // Parses one whole statement. Only white space and comments may follow
  // it: any other token after a complete statement is reported as
  // "unexpected {}" (1010) at that token, so that a misplaced clause is never
  // silently dropped. Call once per parser.
  ParseResult<ast::Statement> parse_statement();

 private:
  void advance();
  bool at(TokenKind kind) const { return current_.kind == kind; }
  Diagnostic unexpected_here() const;
  Diagnostic expected_here(std::string_view what) const;

  ParseResult<void> expect(TokenKind kind);
  ParseResult<std::string> expect_ident(std::string_view what);
  ParseResult<std::string> expect_string();
  ParseResult<ast::Expr> parse_expr();
  ParseResult<std::uint64_t> parse_nonneg_int(std::string_view what);
  ParseResult<std::uint64_t> parse_time_millis();

  ParseResult<ast::Statement> parse_match();
  ParseResult<ast::Statement> parse_create();
  ParseResult<ast::Statement> parse_update();
  ParseResult<ast::Statement> parse_delete();
  ParseResult<ast::Statement> parse_ingest();
  // Assignments "name == literal, ..."; `create_entity` is set for CREATE,
  // whose missing "==" carries a hint.
  ParseResult<std::vector<ast::Assignment>> parse_assignments(
      const std::optional<std::string>& create_entity);

  ParseResult<void> parse_comparison(ast::MatchStatement& m);
  ParseResult<ast::SimilarClause> parse_similar();
  ParseResult<ast::TraverseClause> parse_traverse();
  ParseResult<ast::TemporalClause> parse_temporal();
  ParseResult<ast::EpistemicClause> parse_epistemic();
  ParseResult<ast::JoinClause> parse_join();
  ParseResult<ast::GroupByClause> parse_group_by();
  ParseResult<ast::AggCall> parse_agg_call();
  ParseResult<ast::OrderByClause> parse_order_by();
  ParseResult<ast::SortKey> parse_order_key();
  ParseResult<ast::Projection> parse_projection();

  Lexer lexer_;
  Token current_;
  std::size_t current_line_ = 1;
  std::size_t current_col_ = 1;
};

// Convenience: one parser over `text`, one statement.
ParseResult<ast::Statement> parse_statement(std::string_view text);

// Days from 1970-01-01 to the proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace zelkor::query
