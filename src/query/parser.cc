/*
 * Turns the text of one statement into an `ast::Statement` by recursive descent over the lexer's
 * tokens, or returns a `Diagnostic` with a position. The parser sees one token at a time,
 * `current_`; `advance()` overwrites it, so a payload that is still needed must be moved or copied
 * out first. `parse_statement` picks a routine by the leading keyword, and that routine consumes
 * its keyword and hands clauses to smaller ones. A routine stops at the first token it does not
 * take and leaves it for its caller; what is left at the top must be `Eof`. Dates are converted to
 * Unix milliseconds here, so the tree holds times as numbers only.
 */
#include "query/parser.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zelkor::query {
namespace {

constexpr std::string_view kStatementHint = "try MATCH, CREATE, UPDATE, DELETE, or INGEST";
constexpr std::string_view kClauseHint =
    "expected WHERE, SIMILAR, TRAVERSE, AS_OF, BETWEEN, HISTORICAL, EPISTEMIC, SOURCE, LIMIT, "
    "ORDER, GROUP, JOIN, or RETURN";
constexpr std::string_view kExpression = "expression (string, number, bool, null)";
constexpr std::string_view kEpochMillis = "epoch millis (non-negative integer)";
constexpr std::string_view kIsoInstant =
    R"(ISO instant "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS" (UTC))";

// Below 2^53 each whole number has a double of its own, so a time read as a double is exact. 2^53
// + 1 rounds to 2^53, which is why `parse_time_millis` compares with a strict less-than.
constexpr double kTwoPow53 = 9007199254740992.0;
// The first value past `uint64_t`. Converting a double this large to `uint64_t` is undefined
// behaviour, so `parse_nonneg_int` handles it before the cast.
constexpr double kTwoPow64 = 18446744073709551616.0;

// Keeps empty pieces, so the result has one piece more than there are separators and is never
// empty. "2024--01" gives "2024", "" and "01"; the count of three passes and `parse_unsigned` then
// refuses the empty piece. The pieces are views into `text` and live no longer than it does.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// An optional '+' and one or more ASCII digits, any number of them; absent
// when malformed or beyond 64 bits (out of every accepted range anyway).
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, so that `v * 10` plus a digit up to 9 cannot wrap around
    // to a small number that would pass the range checks.
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Century years are leap only when divisible by 400: 2000 is, 2100 is not.
bool is_leap(std::uint64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS", UTC, as Unix milliseconds.
std::optional<std::uint64_t> parse_iso_instant(std::string_view text) {
  const std::size_t t = text.find('T');
  // Without a 'T', `t` is `npos` and the whole text is taken as the date; the time of day then
  // stays at midnight.
  const std::string_view date = text.substr(0, t);
  const auto ymd = split(date, '-');
  // Only the number of pieces and their values are checked, not their width, so "2024-1-5" reads
  // the same as "2024-01-05".
  if (ymd.size() != 3) return std::nullopt;
  const auto year = parse_unsigned(ymd[0]);
  const auto month = parse_unsigned(ymd[1]);
  const auto day = parse_unsigned(ymd[2]);
  if (!year || !month || !day) return std::nullopt;
  // Must come before the table lookup below, which indexes with `*month - 1`. The lower bound of
  // 1970 also keeps the day count from being negative, which the conversion to unsigned at the end
  // depends on.
  if (*year < 1970 || *year > 9999 || *month < 1 || *month > 12) return std::nullopt;
  static constexpr std::uint64_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint64_t month_days = kMonthDays[*month - 1];
  if (*month == 2 && is_leap(*year)) month_days = 29;
  if (*day < 1 || *day > month_days) return std::nullopt;

  std::uint64_t hour = 0, minute = 0, second = 0;
  if (t != std::string_view::npos) {
    const auto hms = split(text.substr(t + 1), ':');
    // A 'T' with nothing after it gives a single empty piece and is refused here. A trailing zone
    // letter stays attached to the seconds, so "10:00:00Z" fails in `parse_unsigned`.
    if (hms.size() != 3) return std::nullopt;
    const auto h = parse_unsigned(hms[0]);
    const auto m = parse_unsigned(hms[1]);
    const auto s = parse_unsigned(hms[2]);
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
    hour = *h;
    minute = *m;
    second = *s;
  }
  const std::int64_t days = days_from_civil(static_cast<std::int64_t>(*year),
                                            static_cast<unsigned>(*month),
                                            static_cast<unsigned>(*day));
  // For "2024-02-29T01:00:00" `days` is 19782, so the result is 19782 * 86400000 + 3600000 =
  // 1709168400000.
  return static_cast<std::uint64_t>(days) * 86400000 + hour * 3600000 + minute * 60000 +
         second * 1000;
}

// Maps a comparison token to its predicate operator. `parse_comparison` calls it only after
// `is_comparison` has accepted the kind, so the default stands for `Eq`, not for stray tokens.
ast::PredOp pred_op(TokenKind kind) {
  switch (kind) {
    case TokenKind::Neq:
      return ast::PredOp::Neq;
    case TokenKind::Gt:
      return ast::PredOp::Gt;
    case TokenKind::Lt:
      return ast::PredOp::Lt;
    case TokenKind::Gte:
      return ast::PredOp::Gte;
    case TokenKind::Lte:
      return ast::PredOp::Lte;
    default:
      return ast::PredOp::Eq;
  }
}

}  // namespace

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from 1 March,
// which puts the leap day last, so the month offsets do not depend on leap years. Month and day
// are not checked here; `parse_iso_instant` does that before calling.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 falls in
  // era -1 with `yoe` 399, which keeps `yoe` within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month;
  // `(m + 9) % 12` numbers the months from March = 0 to February = 11, and the 153/5 formula gives
  // the days before each of them. 1 March gives 0; 1 January gives (153 * 10 + 2) / 5 = 306.
  const std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves the zero from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 itself: era 4, `yoe` 369, `doe` 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Loads the first token, since the parse methods expect `current_` to hold the token they are to
// look at.
Parser::Parser(std::string_view text) : lexer_(text) { advance(); }

// Position and token are replaced together, so a diagnostic built from `current_` must be made
// before this call if it is to point at that token.
void Parser::advance() {
  current_ = lexer_.next_token();
  current_line_ = lexer_.token_line();
  current_col_ = lexer_.token_col();
}

Diagnostic Parser::unexpected_here() const {
  // A lexical error that already says "unexpected character '$'" is shown
  // as it is, not as "unexpected unexpected ...".
  if (current_.kind == TokenKind::Error && current_.text.starts_with("unexpected ")) {
    return {current_.text, std::nullopt, current_line_, current_col_, kUnexpectedToken};
  }
  return Diagnostic::unexpected(token_name(current_), current_line_, current_col_);
}

Diagnostic Parser::expected_here(std::string_view what) const {
  return Diagnostic::expected(what, token_name(current_), current_line_, current_col_);
}

ParseResult<void> Parser::expect(TokenKind kind) {
  if (!at(kind)) return std::unexpected(expected_here(kind_name(kind)));
  advance();
  return {};
}

// Keywords have token kinds of their own and match in any letter case, so a property called
// `count` or `Order` is refused here. `what` only words the message.
ParseResult<std::string> Parser::expect_ident(std::string_view what) {
  if (!at(TokenKind::Ident)) return std::unexpected(expected_here(what));
  std::string text = std::move(current_.text);
  advance();
  return text;
}

ParseResult<std::string> Parser::expect_string() {
  if (!at(TokenKind::StringLit)) return std::unexpected(expected_here("string literal"));
  std::string text = std::move(current_.text);
  advance();
  return text;
}

// Reads one literal. On failure the offending token stays current, so the diagnostic shows it at
// its own position; the shared `advance()` at the end runs only for an accepted literal.
ParseResult<ast::Expr> Parser::parse_expr() {
  ast::Expr value;
  switch (current_.kind) {
    case TokenKind::StringLit:
      value = std::move(current_.text);
      break;
    case TokenKind::Number:
      // Digits only and within int64: the exact integer. Beyond int64 a
      // number is a double, as every non-integral one is.
      if (current_.integer && *current_.integer <= static_cast<std::uint64_t>(INT64_MAX)) {
        value = ast::Number::integer(static_cast<std::int64_t>(*current_.integer));
      } else {
        value = ast::Number(current_.number);
      }
      break;
    case TokenKind::Ident:
      // Only the lower-case spellings are literals.
      if (current_.text == "true") {
        value = true;
      } else if (current_.text == "false") {
        value = false;
      } else if (current_.text == "null") {
        value = ast::Null{};
      } else {
        return std::unexpected(expected_here(kExpression));
      }
      break;
    default:
      return std::unexpected(expected_here(kExpression));
  }
  advance();
  return value;
}

// Reads a count for LIMIT, OFFSET or DEPTH. Numbers written with digits only take the exact path,
// because the double may have been rounded; the rest are accepted when their double is a whole
// number in range.
ParseResult<std::uint64_t> Parser::parse_nonneg_int(std::string_view what) {
  if (!at(TokenKind::Number)) return std::unexpected(expected_here(what));
  const double v = current_.number;
  const std::optional<std::uint64_t> exact = current_.integer;
  if (exact) {  // digits only: exact up to 2^64 - 1
    advance();
    return *exact;
  }
  const std::string shown = token_name(current_);
  advance();
  // Written as a negated conjunction so that a NaN, for which each comparison is false, is refused
  // too.
  if (!(v >= 0 && v <= kTwoPow64 && std::floor(v) == v)) {
    return std::unexpected(Diagnostic::expected(what, shown, current_line_, current_col_));
  }
  // The digits 18446744073709551616 do not fit 64 bits and arrive here as the double 2^64; the
  // count saturates instead of overflowing the cast.
  if (v == kTwoPow64) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// Accepts epoch milliseconds or an ISO string and reduces both to milliseconds, so the two ends of
// a BETWEEN may be written in different forms.
ParseResult<std::uint64_t> Parser::parse_time_millis() {
  if (at(TokenKind::Number)) {
    const double v = current_.number;
    const std::string shown = token_name(current_);
    advance();
    if (!(v >= 0 && v < kTwoPow53 && std::floor(v) == v)) {
      return std::unexpected(Diagnostic::expected(kEpochMillis, shown, current_line_, current_col_));
    }
    // A separate check from the one above, so that a well-formed but too large time gets a message
    // naming the limit.
    if (v >= static_cast<double>(kTimeMillisLimit)) {
      return std::unexpected(
          Diagnostic::expected(fmt::format("epoch millis below {}", kTimeMillisLimit), shown,
                               current_line_, current_col_));
    }
    return static_cast<std::uint64_t>(v);
  }
  if (at(TokenKind::StringLit)) {
    const std::string shown = token_name(current_);
    // Must run before `advance()`, which replaces the text being read.
    const auto millis = parse_iso_instant(current_.text);
    advance();
    // The latest date accepted (9999-12-31T23:59:59) stays below the limit.
    if (!millis || *millis >= kTimeMillisLimit) {
      return std::unexpected(Diagnostic::expected(kIsoInstant, shown, current_line_, current_col_));
    }
    return *millis;
  }
  return std::unexpected(expected_here("time (epoch millis or ISO string)"));
}

ParseResult<ast::Statement> parse_statement(std::string_view text) {
  return Parser(text).parse_statement();
}

ParseResult<ast::Statement> Parser::parse_statement() {
  ParseResult<ast::Statement> statement;
  switch (current_.kind) {
    case TokenKind::Match:
      statement = parse_match();
      break;
    case TokenKind::Create:
      statement = parse_create();
      break;
    case TokenKind::Update:
      statement = parse_update();
      break;
    case TokenKind::Delete:
      statement = parse_delete();
      break;
    case TokenKind::Ingest:
      statement = parse_ingest();
      break;
    default:
      return std::unexpected(unexpected_here().with_hint(std::string(kStatementHint)));
  }
  // Catches what a statement routine left unread. MATCH ends with its RETURN list, so in `RETURN *
  // LIMIT 5` the LIMIT is reported here. A statement that already failed keeps its own error.
  if (statement && !at(TokenKind::Eof)) return std::unexpected(unexpected_here());
  return statement;
}

// One or more `name == value` pairs separated by commas; a trailing comma is an error, because a
// name must follow it. `create_entity` is set only for CREATE and serves the hint alone.
ParseResult<std::vector<ast::Assignment>> Parser::parse_assignments(
    const std::optional<std::string>& create_entity) {
  std::vector<ast::Assignment> out;
  for (;;) {
    std::string name = ZK_TRY(expect_ident("property name"));
    if (create_entity && !at(TokenKind::Eq)) {
      return std::unexpected(expected_here("==").with_hint(fmt::format(
          "CREATE {} {} == <value>, ... — each property needs a value after ==", *create_entity,
          name)));
    }
    ZK_CHECK(expect(TokenKind::Eq));
    ast::Expr value = ZK_TRY(parse_expr());
    out.emplace_back(std::move(name), std::move(value));
    if (!at(TokenKind::Comma)) return out;
    advance();
  }
}

ParseResult<ast::Statement> Parser::parse_create() {
  advance();
  ast::CreateStatement s;
  s.entity = ZK_TRY(expect_ident("entity name"));
  // Properties are optional. A token that is not an identifier is left for the end-of-statement
  // check, so `CREATE Person 5` is reported at the 5.
  if (at(TokenKind::Ident)) s.properties = ZK_TRY(parse_assignments(s.entity));
  return s;
}

ParseResult<ast::Statement> Parser::parse_update() {
  advance();
  ast::UpdateStatement s;
  s.entity = ZK_TRY(expect_ident("entity name"));
  s.koid = ZK_TRY(expect_string());
  // Passing no entity name gives a missing `==` the plain message, without the CREATE hint.
  if (at(TokenKind::Ident)) s.properties = ZK_TRY(parse_assignments(std::nullopt));
  return s;
}

ParseResult<ast::Statement> Parser::parse_delete() {
  advance();
  ast::DeleteStatement s;
  s.entity = ZK_TRY(expect_ident("entity name"));
  s.koid = ZK_TRY(expect_string());
  return s;
}

// The options may come in any order and repeat. Each EXTRACT takes one word: `EXTRACT TABLES
// EXTRACT ENTITIES` sets both flags, while `EXTRACT TABLES, ENTITIES` stops at the comma and fails
// in `parse_statement`.
ParseResult<ast::Statement> Parser::parse_ingest() {
  advance();
  ast::IngestStatement s;
  s.path = ZK_TRY(expect_string());
  for (;;) {
    if (at(TokenKind::Extract)) {
      advance();
      if (at(TokenKind::Tables)) {
        s.extract_tables = true;
      } else if (at(TokenKind::Entities)) {
        s.extract_entities = true;
      } else {
        return std::unexpected(expected_here("TABLES or ENTITIES"));
      }
      advance();
    } else if (at(TokenKind::Build)) {
      advance();
      ZK_CHECK(expect(TokenKind::Relationships));
      s.build_relationships = true;
    } else {
      // COMMIT may be left out and is not recorded in the statement; when present it ends the
      // options.
      if (at(TokenKind::Commit)) advance();
      return s;
    }
  }
}

// Clauses are taken in any order until RETURN, the only successful way out of the loop. Each pass
// handles one clause and leaves `current_` on the token after it.
ParseResult<ast::Statement> Parser::parse_match() {
  advance();
  ast::MatchStatement m;
  m.entity = ZK_TRY(expect_ident("entity name"));
  // Also serves misplaced and unknown tokens, not just repeats. The checks call it before the
  // keyword is consumed, so the position is that of the offending clause.
  auto duplicate = [this](std::string_view hint) {
    return std::unexpected(unexpected_here().with_hint(std::string(hint)));
  };
  for (;;) {
    switch (current_.kind) {
      case TokenKind::Where:
      case TokenKind::And:
        // Both start one comparison, and every comparison of the statement
        // must hold.
        ZK_CHECK(parse_comparison(m));
        break;
      case TokenKind::Or:
        // Reading OR like AND would silently return only the rows where
        // both sides hold.
        return std::unexpected(Diagnostic::or_unsupported(current_line_, current_col_));
      case TokenKind::Similar:
        // A later SIMILAR or TRAVERSE clause replaces the earlier one.
        m.similar = ZK_TRY(parse_similar());
        break;
      case TokenKind::Traverse:
        m.traverse = ZK_TRY(parse_traverse());
        break;
      case TokenKind::AsOf:
      case TokenKind::Between:
      case TokenKind::Historical:
        // The three temporal forms share one slot, so AS_OF followed by HISTORICAL counts as a
        // duplicate.
        if (m.temporal) return duplicate("duplicate temporal clause");
        m.temporal = ZK_TRY(parse_temporal());
        break;
      case TokenKind::Epistemic:
        if (m.epistemic) return duplicate("duplicate epistemic clause");
        m.epistemic = ZK_TRY(parse_epistemic());
        break;
      case TokenKind::Source:
        if (m.source) return duplicate("duplicate provenance clause");
        advance();
        m.source = ZK_TRY(expect_string());
        break;
      case TokenKind::Left:
      case TokenKind::Join:
        if (m.join) return duplicate("duplicate JOIN clause");
        m.join = ZK_TRY(parse_join());
        break;
      case TokenKind::Group:
        if (m.group_by) return duplicate("duplicate GROUP BY clause");
        m.group_by = ZK_TRY(parse_group_by());
        break;
      case TokenKind::Order:
        if (m.order_by) return duplicate("duplicate ORDER BY clause");
        m.order_by = ZK_TRY(parse_order_by());
        break;
      case TokenKind::Limit:
        if (m.limit) return duplicate("duplicate limit clause");
        advance();
        m.limit = ZK_TRY(parse_nonneg_int("LIMIT count"));
        // OFFSET is taken only directly after the LIMIT count. In `LIMIT 5 ORDER BY a OFFSET 2` it
        // reaches the loop as a clause of its own and is refused.
        if (at(TokenKind::Offset)) {
          advance();
          m.offset = ZK_TRY(parse_nonneg_int("OFFSET count"));
        }
        break;
      case TokenKind::Return:
        advance();
        m.projection = ZK_TRY(parse_projection());
        return m;
      case TokenKind::Offset:
        return duplicate("OFFSET requires LIMIT");
      case TokenKind::Eof:
        return std::unexpected(Diagnostic::unexpected_end(current_line_, current_col_)
                                   .with_hint("add RETURN clause"));
      default:
        return duplicate(kClauseHint);
    }
  }
}

ParseResult<void> Parser::parse_comparison(ast::MatchStatement& m) {
  advance();  // WHERE or AND: the connective is not recorded
  ast::Predicate p;
  p.property = ZK_TRY(expect_ident("property name"));
  if (!is_comparison(current_.kind)) {
    return std::unexpected(
        Diagnostic::invalid_comparison(token_name(current_), current_line_, current_col_));
  }
  // Read before `advance()`, while the operator is still the current token.
  p.op = pred_op(current_.kind);
  advance();
  p.value = ZK_TRY(parse_expr());
  m.predicates.push_back(std::move(p));
  return {};
}

ParseResult<ast::SimilarClause> Parser::parse_similar() {
  advance();
  ZK_CHECK(expect(TokenKind::To));
  ast::SimilarClause c;
  c.text = ZK_TRY(expect_string());
  // Both options may be absent, repeated or given in either order; the first token that starts
  // neither returns control to the clause loop.
  for (;;) {
    if (at(TokenKind::Score)) {
      advance();
      if (!at(TokenKind::Bm25)) return std::unexpected(expected_here("BM25"));
      advance();
      c.bm25 = true;
    } else if (at(TokenKind::Using)) {
      advance();
      if (!at(TokenKind::Embedding)) return std::unexpected(expected_here("EMBEDDING"));
      advance();
      c.embedding = true;
    } else {
      return c;
    }
  }
}

ParseResult<ast::TraverseClause> Parser::parse_traverse() {
  advance();
  ast::TraverseClause c;
  c.relation = ZK_TRY(expect_ident("relation name"));
  if (at(TokenKind::Depth)) {
    advance();
    c.depth = ZK_TRY(parse_nonneg_int("DEPTH count"));
  }
  return c;
}

ParseResult<ast::TemporalClause> Parser::parse_temporal() {
  // Saved because `advance()` replaces the keyword that decides which of the three forms is built.
  const TokenKind kind = current_.kind;
  advance();
  if (kind == TokenKind::Historical) return ast::Historical{};
  const std::uint64_t first = ZK_TRY(parse_time_millis());
  if (kind == TokenKind::AsOf) return ast::AsOf{first};
  // This AND belongs to BETWEEN and is consumed here, so `parse_match` does not mistake it for the
  // start of another comparison.
  ZK_CHECK(expect(TokenKind::And));
  const std::uint64_t second = ZK_TRY(parse_time_millis());
  // The range must not be empty: equal ends such as `BETWEEN 10 AND 10` are refused along with
  // reversed ones.
  if (first >= second) {
    return std::unexpected(Diagnostic::invalid_temporal_range(current_line_, current_col_));
  }
  return ast::Between{first, second};
}

ParseResult<ast::EpistemicClause> Parser::parse_epistemic() {
  advance();
  ast::EpistemicClause c;
  for (;;) {
    // Any identifier is accepted as a status; the names are not checked against a list here.
    c.statuses.push_back(ZK_TRY(expect_ident("epistemic status")));
    if (!at(TokenKind::Comma)) return c;
    advance();
  }
}

// Unlike most clause routines it does not skip its first token blindly, since that may be LEFT or
// JOIN. The sides of `==` are told apart by position alone: the first field is the left one.
ParseResult<ast::JoinClause> Parser::parse_join() {
  ast::JoinClause c;
  if (at(TokenKind::Left)) {
    advance();
    c.left = true;
  }
  ZK_CHECK(expect(TokenKind::Join));
  c.entity = ZK_TRY(expect_ident("JOIN type"));
  ZK_CHECK(expect(TokenKind::On));
  c.left_field = ZK_TRY(expect_ident("left-side field"));
  ZK_CHECK(expect(TokenKind::Eq));
  c.right_field = ZK_TRY(expect_ident("right-side field"));
  return c;
}

// Keys and aggregate calls may be mixed in one list but are stored apart, so their order relative
// to each other is lost: `COUNT(*), city` and `city, COUNT(*)` give the same clause.
ParseResult<ast::GroupByClause> Parser::parse_group_by() {
  advance();
  ZK_CHECK(expect(TokenKind::By));
  ast::GroupByClause c;
  for (;;) {
    if (is_aggregate(current_.kind)) {
      c.aggregates.push_back(ZK_TRY(parse_agg_call()));
    } else if (at(TokenKind::Ident)) {
      // Moved out before the next token is read, because only that token tells a key from a call
      // to an unknown function: `median(x)` is reported by the name `median`.
      std::string name = std::move(current_.text);
      advance();
      if (at(TokenKind::LParen)) {
        return std::unexpected(Diagnostic::expected("aggregate function (COUNT, SUM, AVG, MIN, MAX)",
                                                    fmt::format("'{}'", name), current_line_,
                                                    current_col_));
      }
      c.fields.push_back(std::move(name));
    } else {
      return std::unexpected(expected_here("grouping field or aggregate call"));
    }
    if (!at(TokenKind::Comma)) return c;
    advance();
  }
}

ParseResult<ast::AggCall> Parser::parse_agg_call() {
  ast::AggCall call;
  // Relies on `ast::AggFunc` listing the functions in the same order as the tokens Count..Max,
  // starting at 0: the `Sum` token gives 1. The caller has already checked `is_aggregate`, so the
  // difference is never out of that range.
  call.func = static_cast<ast::AggFunc>(static_cast<int>(current_.kind) -
                                        static_cast<int>(TokenKind::Count));
  advance();
  ZK_CHECK(expect(TokenKind::LParen));
  // `COUNT(*)` leaves `call.field` unset, which is what distinguishes it from `COUNT(name)`.
  if (at(TokenKind::Star)) {
    advance();
    if (call.func != ast::AggFunc::Count) {
      return std::unexpected(Diagnostic::expected("field name", "*", current_line_, current_col_)
                                 .with_hint("only COUNT takes '*'"));
    }
  } else if (at(TokenKind::Ident)) {
    call.field = std::move(current_.text);
    advance();
  } else {
    return std::unexpected(expected_here("field name or *"));
  }
  ZK_CHECK(expect(TokenKind::RParen));
  return call;
}

ParseResult<ast::OrderByClause> Parser::parse_order_by() {
  advance();
  ZK_CHECK(expect(TokenKind::By));
  ast::OrderByClause c;
  for (;;) {
    c.keys.push_back(ZK_TRY(parse_order_key()));
    if (!at(TokenKind::Comma)) return c;
    advance();
  }
}

ParseResult<ast::SortKey> Parser::parse_order_key() {
  ast::SortKey key;
  // COUNT is a keyword, so it cannot arrive as an identifier; any spelling is stored as the
  // lower-case field name `count`. It takes no parentheses here, and the other aggregate keywords
  // are refused.
  if (at(TokenKind::Count)) {
    key.field = "count";
    advance();
  } else if (at(TokenKind::Ident)) {
    key.field = std::move(current_.text);
    advance();
  } else {
    return std::unexpected(expected_here("ORDER BY field"));
  }
  // ASC only spells out the default, so it is consumed without setting anything.
  if (at(TokenKind::Asc)) {
    advance();
  } else if (at(TokenKind::Desc)) {
    advance();
    key.desc = true;
  }
  return key;
}

// Explain and `*` must stand alone: in `RETURN *, name` the comma is left over and fails the
// end-of-statement check. Field names are kept in the order written, repeats included.
ParseResult<ast::Projection> Parser::parse_projection() {
  if (at(TokenKind::Explain)) {
    advance();
    return ast::ProjectExplain{};
  }
  if (at(TokenKind::Star)) {
    advance();
    return ast::ProjectAll{};
  }
  if (!at(TokenKind::Ident)) return std::unexpected(expected_here("*, explain, or field names"));
  ast::ProjectFields p;
  p.fields.push_back(std::move(current_.text));
  advance();
  while (at(TokenKind::Comma)) {
    advance();
    p.fields.push_back(ZK_TRY(expect_ident("field name")));
  }
  return p;
}

}  // namespace zelkor::query
