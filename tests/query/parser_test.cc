/*
 * Checks the parser on hand-written statements: accepted text is compared with expected trees or
 * parts of them, refused text with the complete diagnostic, so that code, message, position and
 * hint are all fixed. Small helpers carry this, one pair returning the tree of a statement that
 * must parse and another function returning the error as a string. Larger groups of inputs sit in
 * tables of text and expected result, walked by a loop that prints the input on a mismatch. The
 * tests share no state, so they can run in any order.
 */
#include "query/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::query {
namespace {

// Uses EXPECT_ because ASSERT_ cannot be used in a function that returns a value. After a failed
// parse it hands back a default statement, so the caller's comparison goes on and the test reports
// the text and its diagnostic instead of reading a missing result.
ast::Statement parse_ok(std::string_view text) {
  auto r = parse_statement(text);
  EXPECT_TRUE(r.has_value()) << text << "\n  -> " << (r ? "" : r.error().format());
  return r ? *r : ast::Statement{};
}

// Checks the alternative before std::get, which would throw on another statement kind. A wrong
// kind is recorded as a failure and an empty MATCH tree is returned, so the tests can read its
// fields without a check of their own.
ast::MatchStatement parse_match_ok(std::string_view text) {
  const ast::Statement s = parse_ok(text);
  EXPECT_TRUE(std::holds_alternative<ast::MatchStatement>(s)) << text;
  return std::holds_alternative<ast::MatchStatement>(s) ? std::get<ast::MatchStatement>(s)
                                                        : ast::MatchStatement{};
}

// The diagnostic text of a statement that must fail, or a marker if it parses.
std::string error_of(std::string_view text) {
  auto r = parse_statement(text);
  // The marker differs from any diagnostic, which starts with a code, so a statement that parses
  // by mistake shows up as a plain mismatch in the tables.
  return r ? std::string("<accepted>") : r.error().format();
}

TEST(Parser, MatchWithComparisonsOrderLimitOffsetAndFields) {
  ast::MatchStatement want;
  want.entity = "Person";
  // Predicates are listed as operator, property, value, and keep the order of the text. The 18 in
  // the statement has no dot but equals 18.0 here, because a whole double and the integer of the
  // same value compare equal.
  want.predicates = {{ast::PredOp::Gte, "age", 18.0}, {ast::PredOp::Eq, "active", true}};
  // The flag beside the field is the descending one; it is true only where DESC was written.
  want.order_by = ast::OrderByClause{{{"age", true}}};
  want.limit = 10;
  want.offset = 20;
  want.projection = ast::ProjectFields{{"name", "age"}};
  EXPECT_EQ(parse_match_ok("MATCH Person WHERE age >= 18 AND active == true ORDER BY age DESC "
                           "LIMIT 10 OFFSET 20 RETURN name, age"),
            want);
}

TEST(Parser, EveryComparisonOperatorAndLiteral) {
  // Pairs operators with literals of all kinds, even where an order makes little sense, as in e >=
  // false and f <= null. The parser records such comparisons as they stand and does not check
  // types.
  const auto m = parse_match_ok(
      "MATCH T WHERE a == \"x\" AND b != 1.5 AND c > 0 WHERE d < 2 AND e >= false AND f <= null "
      "RETURN *");
  const std::vector<ast::Predicate> want = {
      {ast::PredOp::Eq, "a", std::string("x")}, {ast::PredOp::Neq, "b", 1.5},
      {ast::PredOp::Gt, "c", 0.0},              {ast::PredOp::Lt, "d", 2.0},
      {ast::PredOp::Gte, "e", false},           {ast::PredOp::Lte, "f", ast::Null{}},
  };
  EXPECT_EQ(m.predicates, want);
  // WHERE and AND are interchangeable: WHERE may repeat and AND may come
  // first.
  EXPECT_EQ(parse_match_ok("MATCH Person and a == 1 AND b < 2 where c != 3 RETURN *"),
            parse_match_ok("MATCH Person WHERE a == 1 AND b < 2 AND c != 3 RETURN *"));
}

// OR cannot be expressed (every comparison must hold), so it is refused at
// the OR token wherever a comparison may start, in any letter case.
TEST(Parser, OrIsRefusedAtItsToken) {
  // A hint follows the period of the main message and gets no period of its own, while a
  // diagnostic without a hint ends in one.
  const std::string kHint = ". Hint: write each alternative as a separate statement";
  // The column is that of the O in OR: in the first case "MATCH Person WHERE a == 1 " fills 26
  // columns, so OR starts at 27. The message spells the word in capitals even where the text has
  // or or Or. The last case shows that the refusal does not wait for a comparison to follow.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MATCH Person WHERE a == 1 OR b == 2 RETURN *",
       "ZELKOR1016: OR is not supported at line 1, column 27" + kHint},
      {"MATCH P OR a == 1 RETURN *", "ZELKOR1016: OR is not supported at line 1, column 9" + kHint},
      {"MATCH P WHERE a == 1 or b == 2 RETURN *",
       "ZELKOR1016: OR is not supported at line 1, column 22" + kHint},
      {"MATCH P WHERE a == 1\n  Or b == 2 RETURN *",
       "ZELKOR1016: OR is not supported at line 2, column 3" + kHint},
      {"MATCH P LIMIT 3 OR a == 1 RETURN *",
       "ZELKOR1016: OR is not supported at line 1, column 17" + kHint},
      {"MATCH T WHERE a == 1 OR RETURN *",
       "ZELKOR1016: OR is not supported at line 1, column 22" + kHint},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(text), want) << text;
  // Elsewhere OR is an ordinary unwanted keyword.
  EXPECT_EQ(error_of("MATCH T BETWEEN 1 OR 2 RETURN *"),
            "ZELKOR1011: expected And, got OR at line 1, column 19.");
}

TEST(Parser, ClausesInAnyOrderAndRepeatableOnes) {
  // Compares two parses with each other. The tree has one slot per clause kind and does not record
  // where a clause stood, so both orders must give equal trees.
  EXPECT_EQ(parse_match_ok("MATCH T LIMIT 5 WHERE a == 1 RETURN *"),
            parse_match_ok("MATCH T WHERE a == 1 LIMIT 5 RETURN *"));

  ast::MatchStatement want;
  want.entity = "Person";
  want.traverse = ast::TraverseClause{"knows", 2};
  want.projection = ast::ProjectAll{};
  EXPECT_EQ(parse_match_ok("MATCH Person TRAVERSE knows DEPTH 2 RETURN *"), want);

  // A later SIMILAR or TRAVERSE replaces the earlier one completely.
  const auto m = parse_match_ok(
      "MATCH D SIMILAR TO \"a\" SCORE BM25 USING EMBEDDING TRAVERSE x DEPTH 3 "
      "SIMILAR TO \"b\" TRAVERSE y RETURN *");
  // Both flags must be false again although the first SIMILAR set them. The same holds for the
  // depth of the second TRAVERSE, which must be absent and not 3. A parser that updated the
  // existing clause in place would fail here.
  EXPECT_EQ(m.similar, (ast::SimilarClause{"b", false, false}));
  EXPECT_EQ(m.traverse, (ast::TraverseClause{"y", std::nullopt}));

  const auto s = parse_match_ok(
      "MATCH Document SIMILAR TO \"contract terms\" SCORE BM25 USING EMBEDDING LIMIT 5 RETURN *");
  EXPECT_EQ(s.similar, (ast::SimilarClause{"contract terms", true, true}));
  EXPECT_EQ(s.limit, 5u);
  // A missing OFFSET stays absent and is not stored as 0, so later stages can tell the two apart.
  EXPECT_EQ(s.offset, std::nullopt);
}

TEST(Parser, TemporalEpistemicSourceJoinGroup) {
  // One day in milliseconds: 24 * 60 * 60 * 1000 = 86400000. The number, the full instant and the
  // bare date must all lead to this value, which also fixes that a bare date means midnight UTC.
  const ast::TemporalClause day = ast::AsOf{86400000};
  EXPECT_EQ(parse_match_ok("MATCH Invoice AS_OF 86400000 RETURN *").temporal, day);
  EXPECT_EQ(parse_match_ok("MATCH Invoice AS_OF \"1970-01-02T00:00:00\" RETURN *").temporal, day);
  EXPECT_EQ(parse_match_ok("MATCH Invoice as_of \"1970-01-02\" RETURN *").temporal, day);
  EXPECT_EQ(parse_match_ok("MATCH T BETWEEN 5 AND 6 RETURN *").temporal,
            ast::TemporalClause(ast::Between{5, 6}));

  ast::MatchStatement claim;
  claim.entity = "Claim";
  claim.temporal = ast::Historical{};
  claim.epistemic = ast::EpistemicClause{{"verified", "inferred"}};
  claim.projection = ast::ProjectExplain{};
  EXPECT_EQ(parse_match_ok("MATCH Claim HISTORICAL EPISTEMIC verified, inferred RETURN EXPLAIN"),
            claim);
  // After RETURN the word explain is a keyword in any letter case, so it does not become a
  // projected field of that name.
  EXPECT_EQ(parse_match_ok("MATCH T RETURN explain").projection,
            ast::Projection(ast::ProjectExplain{}));

  EXPECT_EQ(parse_match_ok("MATCH T SOURCE \"crawler\" RETURN *").source, "crawler");
  EXPECT_EQ(parse_match_ok("MATCH Sale LEFT JOIN Customer ON customer_id == id RETURN *").join,
            (ast::JoinClause{"Customer", "customer_id", "id", true}));
  EXPECT_EQ(parse_match_ok("MATCH Sale JOIN Customer ON a == b RETURN *").join,
            (ast::JoinClause{"Customer", "a", "b", false}));

  // Fields and aggregates share one comma-separated list in the text but go to separate lists in
  // the tree, each in its order of appearance. Lower-case avg must be taken as a function here
  // because a parenthesis follows.
  const auto g = parse_match_ok(
      "MATCH Sale GROUP BY region, COUNT(*), SUM(amount), avg(x), MIN(y), MAX(z) "
      "ORDER BY count DESC, region ASC, total RETURN *");
  const ast::GroupByClause want_group{
      {"region"},
      {{ast::AggFunc::Count, std::nullopt},
       {ast::AggFunc::Sum, "amount"},
       {ast::AggFunc::Avg, "x"},
       {ast::AggFunc::Min, "y"},
       {ast::AggFunc::Max, "z"}}};
  EXPECT_EQ(g.group_by, want_group);
  // The word count comes back as a lower-case field name, although it is also the name of an
  // aggregate. A key without a direction and one with ASC both have the flag false.
  EXPECT_EQ(g.order_by,
            (ast::OrderByClause{{{"count", true}, {"region", false}, {"total", false}}}));
  // A grouping with aggregates only is valid: the field list is empty and COUNT(*) has no field.
  EXPECT_EQ(parse_match_ok("MATCH T GROUP BY COUNT(*) RETURN *").group_by,
            (ast::GroupByClause{{}, {{ast::AggFunc::Count, std::nullopt}}}));
}

TEST(Parser, CountsAtTheirLimits) {
  // Zero is an ordinary count. It must be stored as a present value of 0, not be taken for a
  // missing clause.
  EXPECT_EQ(parse_match_ok("MATCH T LIMIT 0 RETURN *").limit, 0u);
  EXPECT_EQ(parse_match_ok("MATCH T TRAVERSE r DEPTH 0 RETURN *").traverse->depth, 0u);
  // The number is 2^64, one more than a 64-bit count can hold, and it must come out as the largest
  // count instead of wrapping to 0. This is not a general rule for large numbers: DiagnosticTable
  // has 10^20 refused as a LIMIT.
  EXPECT_EQ(parse_match_ok("MATCH T LIMIT 18446744073709551616 RETURN *").limit, UINT64_MAX);
  EXPECT_EQ(parse_match_ok("MATCH T LIMIT 9007199254740992 RETURN *").limit, 9007199254740992u);
  // This is 2^48 - 1, the largest time accepted as a number; one millisecond more is refused.
  EXPECT_EQ(parse_match_ok("MATCH T AS_OF 281474976710655 RETURN *").temporal,
            ast::TemporalClause(ast::AsOf{281474976710655}));
}

// A digits-only number that fits 64 bits is read exactly where a double
// would round it: as a literal up to 2^63 - 1, as a count up to 2^64 - 1, and
// as it is shown in a diagnostic.
TEST(Parser, DigitsOnlyNumbersAreExact) {
  struct LiteralCase {
    std::string literal;
    ast::Number want;
  };
  // The list walks over the two places where precision changes. 2^53 + 1 = 9007199254740993 has no
  // exact double, so it only survives if the digits are read as an integer. From 2^63 on the value
  // is a double, and 18446744073709551615 is rounded up to 2^64. Written with .0, the first number
  // goes through a double and ends as 9007199254740992.
  const std::vector<LiteralCase> literals = {
      {"9007199254740992", ast::Number::integer(9007199254740992)},
      {"9007199254740993", ast::Number::integer(9007199254740993)},
      {"1234567890123456789", ast::Number::integer(1234567890123456789)},
      {"9223372036854775806", ast::Number::integer(INT64_MAX - 1)},
      {"9223372036854775807", ast::Number::integer(INT64_MAX)},
      // Beyond int64 a number is a double, rounded as any double is.
      {"9223372036854775808", ast::Number(9223372036854775808.0)},
      {"18446744073709551615", ast::Number(18446744073709551616.0)},
      {"100000000000000000000", ast::Number(1e20)},
      // With a dot it is read as a double first.
      {"9007199254740993.0", ast::Number::integer(9007199254740992)},
      {"2.5", ast::Number(2.5)},
  };
  for (const auto& c : literals) {
    const auto m = parse_match_ok("MATCH T WHERE id == " + c.literal + " RETURN *");
    // Must stop the test on failure, because the next line reads the first predicate and would run
    // past the end of an empty list.
    ASSERT_EQ(m.predicates.size(), 1u) << c.literal;
    EXPECT_EQ(m.predicates[0].value, ast::Expr(c.want)) << c.literal;
  }
  // Equality goes by value across the two forms, which lets other tests write 18.0 for a number
  // that was read from digits. The second check makes sure that the fraction is not cut off when
  // the forms are compared.
  EXPECT_EQ(ast::Number(2.0), ast::Number::integer(2));
  EXPECT_NE(ast::Number(2.5), ast::Number::integer(2));

  // Each count here would change if it passed through a double. The OFFSET is 2^63 + 1, beyond a
  // signed 64-bit integer, so counts must be read as unsigned.
  const auto counts = parse_match_ok("MATCH T TRAVERSE r DEPTH 9007199254740993 LIMIT 18446744073709551615 "
                                     "OFFSET 9223372036854775809 RETURN *");
  EXPECT_EQ(counts.traverse->depth, 9007199254740993u);
  EXPECT_EQ(counts.limit, UINT64_MAX);
  EXPECT_EQ(counts.offset, 9223372036854775809u);

  // Two messages apply to times that are too large: values from 2^53 on are called no epoch millis
  // at all, values from 2^48 up to 2^53 - 1 get the message with the bound. The number is shown
  // digit for digit and the position is that of the token after it: 16 digits starting at column
  // 15 put RETURN at column 32.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"MATCH T AS_OF 9007199254740993 RETURN *",
       "ZELKOR1011: expected epoch millis (non-negative integer), got 9007199254740993 at line 1, column 32."},
      // A commit_ts (milliseconds above a 16-bit counter) is no time.
      {"MATCH T AS_OF 115714975342460935 RETURN *",
       "ZELKOR1011: expected epoch millis (non-negative integer), got 115714975342460935 at line 1, column 34."},
      {"MATCH T BETWEEN 1 AND 18446744073709551615 RETURN *",
       "ZELKOR1011: expected epoch millis (non-negative integer), got 18446744073709551615 at line 1, column 44."},
      {"MATCH T AS_OF 281474976710657 RETURN *",
       "ZELKOR1011: expected epoch millis below 281474976710656, got 281474976710657 at line 1, column 31."},
      {"MATCH T GROUP BY 9007199254740993",
       "ZELKOR1011: expected grouping field or aggregate call, got 9007199254740993 at line 1, column 18."},
  };
  for (const auto& [text, want] : refused) EXPECT_EQ(error_of(text), want) << text;
}

TEST(Parser, OtherStatements) {
  EXPECT_EQ(parse_ok("CREATE Person age == 41, active == true, nickname == null"),
            ast::Statement(ast::CreateStatement{
                "Person", {{"age", 41.0}, {"active", true}, {"nickname", ast::Null{}}}}));
  // A missing property list is valid and gives an empty list; the same holds for UPDATE below.
  EXPECT_EQ(parse_ok("CREATE Person"), ast::Statement(ast::CreateStatement{"Person", {}}));
  // The koid is kept as the string that was written. A short one like 0123 passes, so its form is
  // not a matter for the parser.
  EXPECT_EQ(parse_ok("UPDATE Person \"0123\" name == \"Ann\""),
            ast::Statement(ast::UpdateStatement{"Person", "0123", {{"name", std::string("Ann")}}}));
  EXPECT_EQ(parse_ok("UPDATE Person \"0123\""),
            ast::Statement(ast::UpdateStatement{"Person", "0123", {}}));
  EXPECT_EQ(parse_ok("DELETE Person \"0123\""),
            ast::Statement(ast::DeleteStatement{"Person", "0123"}));
  // The three flags stand for tables, entities and relationships, in that order. COMMIT is
  // accepted but has no field in the tree.
  EXPECT_EQ(parse_ok("INGEST \"/tmp/a.pdf\" EXTRACT TABLES EXTRACT ENTITIES BUILD RELATIONSHIPS "
                     "COMMIT"),
            ast::Statement(ast::IngestStatement{"/tmp/a.pdf", true, true, true}));
  // A repeated option is no error; the flag is just set again.
  EXPECT_EQ(parse_ok("INGEST \"f\" EXTRACT ENTITIES EXTRACT ENTITIES"),
            ast::Statement(ast::IngestStatement{"f", false, true, false}));
  EXPECT_EQ(parse_ok("ingest \"f\""), ast::Statement(ast::IngestStatement{"f", false, false, false}));
}

TEST(Parser, WhiteSpaceAndCommentsAfterAStatementAreFine) {
  // The returned trees are dropped on purpose, as parse_ok itself records a failure when the text
  // is refused.
  parse_ok("MATCH T RETURN * // the end");
  parse_ok("MATCH T RETURN a, b\n\n  // trailing note\n\t ");
  parse_ok("INGEST \"f\" COMMIT  \u3000");
}

// Holds the whole diagnostic and not only its code, so a change of wording, position or hint has
// to be made here as well.
struct ErrorCase {
  std::string text;
  std::string diagnostic;
};

// Rows are grouped by the part of the grammar they break. The quoting in the messages depends on
// the token: keywords and symbols appear bare, other words in single quotes, strings in double
// quotes, and numbers by value, so 1.50 is shown as 1.5. Where end of input is reported, the
// position is just past the text, after any trailing white space and comments.
TEST(Parser, DiagnosticTable) {
  // Shared by the rows in which a clause was expected but another token came. A clause added to
  // the grammar changes this hint.
  const std::string kClauses =
      "Hint: expected WHERE, SIMILAR, TRAVERSE, AS_OF, BETWEEN, HISTORICAL, EPISTEMIC, SOURCE, "
      "LIMIT, ORDER, GROUP, JOIN, or RETURN";
  // A raw string, so the quotes of the date pattern need no backslashes. It stops right before the
  // rejected text, which each row adds with its quotes.
  const std::string kIso = R"(ZELKOR1011: expected ISO instant "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS" (UTC), got )";
  // A number is consumed before it is checked, so a bad count or time is reported at the following
  // token: in LIMIT 2.5 the number starts at column 15 and the error is at 19. Text of the wrong
  // kind is reported at its own start. The row with the NUL passes the length 17 explicitly, since
  // the string would otherwise end before that byte.
  const std::vector<ErrorCase> cases = {
      // Statement level.
      {"", "ZELKOR1010: unexpected end of input at line 1, column 1. Hint: try MATCH, CREATE, "
           "UPDATE, DELETE, or INGEST"},
      {"  // nothing\n", "ZELKOR1010: unexpected end of input at line 2, column 1. Hint: try "
                         "MATCH, CREATE, UPDATE, DELETE, or INGEST"},
      {"SELECT * FROM t", "ZELKOR1010: unexpected 'SELECT' at line 1, column 1. Hint: try MATCH, "
                          "CREATE, UPDATE, DELETE, or INGEST"},
      {"MATCH", "ZELKOR1011: expected entity name, got end of input at line 1, column 6."},
      {"MATCH Order RETURN *", "ZELKOR1011: expected entity name, got ORDER at line 1, column 7."},
      {"MATCH \"abc", "ZELKOR1011: expected entity name, got unterminated string at line 1, column 7."},
      {"CREATE", "ZELKOR1011: expected entity name, got end of input at line 1, column 7."},
      {"CREATE P a 1", "ZELKOR1011: expected ==, got 1 at line 1, column 12. Hint: CREATE P a == "
                       "<value>, ... — each property needs a value after =="},
      {"CREATE P a = 1", "ZELKOR1011: expected ==, got expected '==' at line 1, column 12. Hint: "
                         "CREATE P a == <value>, ... — each property needs a value after =="},
      {"CREATE P a == 1,", "ZELKOR1011: expected property name, got end of input at line 1, column 17."},
      {"CREATE P a == x", "ZELKOR1011: expected expression (string, number, bool, null), got 'x' "
                          "at line 1, column 15."},
      {"UPDATE P \"k\" a 1", "ZELKOR1011: expected Eq, got 1 at line 1, column 16."},
      {"UPDATE P k", "ZELKOR1011: expected string literal, got 'k' at line 1, column 10."},
      {"UPDATE P \"k\" a == 1, == 2", "ZELKOR1011: expected property name, got == at line 1, column 22."},
      {"UPDATE", "ZELKOR1011: expected entity name, got end of input at line 1, column 7."},
      {"DELETE 5 \"k\"", "ZELKOR1011: expected entity name, got 5 at line 1, column 8."},
      {"DELETE P", "ZELKOR1011: expected string literal, got end of input at line 1, column 9."},
      {"INGEST x", "ZELKOR1011: expected string literal, got 'x' at line 1, column 8."},
      {"INGEST \"f\" EXTRACT x", "ZELKOR1011: expected TABLES or ENTITIES, got 'x' at line 1, column 20."},
      {"INGEST \"f\" BUILD TABLES", "ZELKOR1011: expected Relationships, got TABLES at line 1, column 18."},
      // Text after a complete statement.
      {"MATCH T RETURN * WHERE a == 1", "ZELKOR1010: unexpected WHERE at line 1, column 18."},
      {"MATCH T RETURN * junk", "ZELKOR1010: unexpected 'junk' at line 1, column 18."},
      {"MATCH T RETURN *;", "ZELKOR1010: unexpected character ';' at line 1, column 17."},
      {std::string("MATCH T RETURN *\0", 17), "ZELKOR1010: unexpected character U+0000 at line 1, column 17."},
      {"MATCH T RETURN a b", "ZELKOR1010: unexpected 'b' at line 1, column 18."},
      {"MATCH T RETURN * \"open", "ZELKOR1010: unexpected unterminated string at line 1, column 18."},
      {"CREATE P a == 1 b == 2", "ZELKOR1010: unexpected 'b' at line 1, column 17."},
      {"CREATE P 5", "ZELKOR1010: unexpected 5 at line 1, column 10."},
      {"DELETE T \"k\" \"more\" words", "ZELKOR1010: unexpected \"more\" at line 1, column 14."},
      {"INGEST \"f\" ,", "ZELKOR1010: unexpected , at line 1, column 12."},
      {"INGEST \"f\" COMMIT EXTRACT TABLES", "ZELKOR1010: unexpected EXTRACT at line 1, column 19."},
      {"MATCH T RETURN *\n// ok\n  )", "ZELKOR1010: unexpected ) at line 3, column 3."},
      // Clause loop.
      {"MATCH Person", "ZELKOR1012: query ended unexpectedly at line 1, column 13. Hint: add RETURN clause"},
      {"MATCH Person WHERE a == 1 // no return\n",
       "ZELKOR1012: query ended unexpectedly at line 2, column 1. Hint: add RETURN clause"},
      {"MATCH T FOO RETURN *", "ZELKOR1010: unexpected 'FOO' at line 1, column 9. " + kClauses},
      {"MATCH T ASC RETURN *", "ZELKOR1010: unexpected ASC at line 1, column 9. " + kClauses},
      {"MATCH T OFFSET 5 LIMIT 10 RETURN *",
       "ZELKOR1010: unexpected OFFSET at line 1, column 9. Hint: OFFSET requires LIMIT"},
      {"MATCH T LIMIT 10 WHERE a == 1 OFFSET 5 RETURN *",
       "ZELKOR1010: unexpected OFFSET at line 1, column 31. Hint: OFFSET requires LIMIT"},
      {"MATCH T AS_OF 1 AS_OF 2 RETURN *",
       "ZELKOR1010: unexpected AS_OF at line 1, column 17. Hint: duplicate temporal clause"},
      {"MATCH T HISTORICAL BETWEEN 1 AND 2 RETURN *",
       "ZELKOR1010: unexpected BETWEEN at line 1, column 20. Hint: duplicate temporal clause"},
      {"MATCH T EPISTEMIC a EPISTEMIC b RETURN *",
       "ZELKOR1010: unexpected EPISTEMIC at line 1, column 21. Hint: duplicate epistemic clause"},
      {"MATCH T SOURCE \"a\" SOURCE \"b\" RETURN *",
       "ZELKOR1010: unexpected SOURCE at line 1, column 20. Hint: duplicate provenance clause"},
      {"MATCH T JOIN U ON a == b LEFT JOIN V ON c == d RETURN *",
       "ZELKOR1010: unexpected LEFT at line 1, column 26. Hint: duplicate JOIN clause"},
      {"MATCH T LEFT JOIN U ON a == b JOIN V ON c == d RETURN *",
       "ZELKOR1010: unexpected JOIN at line 1, column 31. Hint: duplicate JOIN clause"},
      {"MATCH T WHERE a == 1 AND RETURN *",
       "ZELKOR1011: expected property name, got RETURN at line 1, column 26."},
      {"MATCH T AND a IN 1 RETURN *",
       "ZELKOR1013: 'IN' is not a valid comparison operator at line 1, column 15. Hint: use == "
       "!= < > <= >="},
      {"MATCH T GROUP BY a GROUP BY b RETURN *",
       "ZELKOR1010: unexpected GROUP at line 1, column 20. Hint: duplicate GROUP BY clause"},
      {"MATCH T ORDER BY a ORDER BY b RETURN *",
       "ZELKOR1010: unexpected ORDER at line 1, column 20. Hint: duplicate ORDER BY clause"},
      {"MATCH T LIMIT 1 LIMIT 2 RETURN *",
       "ZELKOR1010: unexpected LIMIT at line 1, column 17. Hint: duplicate limit clause"},
      // Comparisons.
      {"MATCH T WHERE RETURN *", "ZELKOR1011: expected property name, got RETURN at line 1, column 15."},
      {"MATCH Person WHERE a = 1 RETURN *",
       "ZELKOR1013: expected '==' is not a valid comparison operator at line 1, column 22. Hint: "
       "use == != < > <= >="},
      {"MATCH T WHERE a RETURN *",
       "ZELKOR1013: RETURN is not a valid comparison operator at line 1, column 17. Hint: use == "
       "!= < > <= >="},
      {"MATCH T WHERE a == RETURN *", "ZELKOR1011: expected expression (string, number, bool, "
                                      "null), got RETURN at line 1, column 20."},
      {"MATCH T WHERE flag == TRUE RETURN *", "ZELKOR1011: expected expression (string, number, "
                                              "bool, null), got 'TRUE' at line 1, column 23."},
      {"MATCH T WHERE n == -1 RETURN *", "ZELKOR1011: expected expression (string, number, bool, "
                                         "null), got unexpected character '-' at line 1, column 20."},
      // SIMILAR and TRAVERSE.
      {"MATCH T SIMILAR \"x\" RETURN *", "ZELKOR1011: expected To, got \"x\" at line 1, column 17."},
      {"MATCH T SIMILAR TO x RETURN *", "ZELKOR1011: expected string literal, got 'x' at line 1, column 20."},
      {"MATCH T SIMILAR TO \"x\" SCORE TF RETURN *",
       "ZELKOR1011: expected BM25, got 'TF' at line 1, column 30."},
      {"MATCH T SIMILAR TO \"x\" USING BM25 RETURN *",
       "ZELKOR1011: expected EMBEDDING, got BM25 at line 1, column 30."},
      {"MATCH T TRAVERSE RETURN *", "ZELKOR1011: expected relation name, got RETURN at line 1, column 18."},
      {"MATCH T TRAVERSE r DEPTH x RETURN *", "ZELKOR1011: expected DEPTH count, got 'x' at line 1, column 26."},
      {"MATCH T TRAVERSE r DEPTH 1.5 RETURN *",
       "ZELKOR1011: expected DEPTH count, got 1.5 at line 1, column 30."},
      {"MATCH T LIMIT 5 OFFSET \"1\"", "ZELKOR1011: expected OFFSET count, got \"1\" at line 1, column 24."},
      // Counts: a number that is no count is reported at the token after it.
      {"MATCH T LIMIT 2.5 RETURN *", "ZELKOR1011: expected LIMIT count, got 2.5 at line 1, column 19."},
      {"MATCH T LIMIT \"5\" RETURN *", "ZELKOR1011: expected LIMIT count, got \"5\" at line 1, column 15."},
      {"MATCH T LIMIT -1 RETURN *",
       "ZELKOR1011: expected LIMIT count, got unexpected character '-' at line 1, column 15."},
      {"MATCH T LIMIT 100000000000000000000 RETURN *",
       "ZELKOR1011: expected LIMIT count, got 100000000000000000000 at line 1, column 37."},
      {"MATCH T LIMIT 5 OFFSET 1.50", "ZELKOR1011: expected OFFSET count, got 1.5 at line 1, column 28."},
      // Times.
      {"MATCH T AS_OF x RETURN *",
       "ZELKOR1011: expected time (epoch millis or ISO string), got 'x' at line 1, column 15."},
      {"MATCH T AS_OF 1.5 RETURN *",
       "ZELKOR1011: expected epoch millis (non-negative integer), got 1.5 at line 1, column 19."},
      {"MATCH T AS_OF 9007199254740992 RETURN *",
       "ZELKOR1011: expected epoch millis (non-negative integer), got 9007199254740992 at line 1, "
       "column 32."},
      // Milliseconds that would wrap when shifted into hybrid-clock stamps.
      {"MATCH T AS_OF 281474976710656 RETURN *",
       "ZELKOR1011: expected epoch millis below 281474976710656, got 281474976710656 at line 1, "
       "column 31."},
      {"MATCH T AS_OF 9007199254740991 RETURN *",
       "ZELKOR1011: expected epoch millis below 281474976710656, got 9007199254740991 at line 1, "
       "column 32."},
      {"MATCH T BETWEEN 1 AND 281474976710656 RETURN *",
       "ZELKOR1011: expected epoch millis below 281474976710656, got 281474976710656 at line 1, "
       "column 39."},
      {"MATCH T AS_OF \"2023-02-29\" RETURN *", kIso + "\"2023-02-29\" at line 1, column 28."},
      {"MATCH T BETWEEN 1 2 RETURN *", "ZELKOR1011: expected And, got 2 at line 1, column 19."},
      {"MATCH T BETWEEN 5 AND 5 RETURN *",
       "ZELKOR1015: BETWEEN requires a strictly increasing range (from < to) at line 1, column 25."},
      {"MATCH T BETWEEN \"2024-01-02\" AND \"2024-01-01\"",
       "ZELKOR1015: BETWEEN requires a strictly increasing range (from < to) at line 1, column 46."},
      // EPISTEMIC, SOURCE, JOIN.
      {"MATCH T EPISTEMIC RETURN *", "ZELKOR1011: expected epistemic status, got RETURN at line 1, column 19."},
      {"MATCH T EPISTEMIC a, RETURN *", "ZELKOR1011: expected epistemic status, got RETURN at line 1, column 22."},
      {"MATCH T SOURCE x RETURN *", "ZELKOR1011: expected string literal, got 'x' at line 1, column 16."},
      {"MATCH T LEFT x", "ZELKOR1011: expected Join, got 'x' at line 1, column 14."},
      {"MATCH T JOIN RETURN *", "ZELKOR1011: expected JOIN type, got RETURN at line 1, column 14."},
      {"MATCH T JOIN U a == b RETURN *", "ZELKOR1011: expected On, got 'a' at line 1, column 16."},
      {"MATCH T JOIN U ON == b", "ZELKOR1011: expected left-side field, got == at line 1, column 19."},
      {"MATCH T JOIN U ON a b", "ZELKOR1011: expected Eq, got 'b' at line 1, column 21."},
      {"MATCH T JOIN U ON a == 5", "ZELKOR1011: expected right-side field, got 5 at line 1, column 24."},
      // ORDER BY and GROUP BY.
      {"MATCH T ORDER x", "ZELKOR1011: expected By, got 'x' at line 1, column 15."},
      {"MATCH T GROUP a", "ZELKOR1011: expected By, got 'a' at line 1, column 15."},
      {"MATCH T ORDER BY 5", "ZELKOR1011: expected ORDER BY field, got 5 at line 1, column 18."},
      {"MATCH T ORDER BY a, RETURN *", "ZELKOR1011: expected ORDER BY field, got RETURN at line 1, column 21."},
      {"MATCH T GROUP BY 5", "ZELKOR1011: expected grouping field or aggregate call, got 5 at line 1, column 18."},
      {"MATCH T GROUP BY COUNT x", "ZELKOR1011: expected LParen, got 'x' at line 1, column 24."},
      {"MATCH T GROUP BY SUM(*) RETURN *",
       "ZELKOR1011: expected field name, got * at line 1, column 23. Hint: only COUNT takes '*'"},
      {"MATCH T GROUP BY SUM(5)", "ZELKOR1011: expected field name or *, got 5 at line 1, column 22."},
      {"MATCH T GROUP BY SUM(a RETURN *", "ZELKOR1011: expected RParen, got RETURN at line 1, column 24."},
      {"MATCH T GROUP BY region( RETURN *",
       "ZELKOR1011: expected aggregate function (COUNT, SUM, AVG, MIN, MAX), got 'region' at line "
       "1, column 24."},
      // RETURN.
      {"MATCH T RETURN", "ZELKOR1011: expected *, explain, or field names, got end of input at line 1, column 15."},
      {"MATCH T RETURN a,", "ZELKOR1011: expected field name, got end of input at line 1, column 18."},
      {"MATCH T\nWHERE a == 1\n  RETURN",
       "ZELKOR1011: expected *, explain, or field names, got end of input at line 3, column 9."},
      // Columns count code points, not bytes.
      {"MATCH Größe WHERE ä = 1 RETURN *",
       "ZELKOR1013: expected '==' is not a valid comparison operator at line 1, column 21. Hint: "
       "use == != < > <= >="},
      {"MATCH 日本 WHERE 名前 == 1 RETURN * ;",
       "ZELKOR1010: unexpected character ';' at line 1, column 33."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.diagnostic) << "statement: " << c.text;
}

TEST(Parser, DateForms) {
  struct DateCase {
    std::string text;
    // Counts milliseconds from 1970-01-01 in UTC.
    std::optional<std::uint64_t> millis;  // absent: refused
  };
  // The accepted rows show how lenient the fields are: single digits, a plus sign and leading
  // zeros all pass, so 2024-1-5 equals +2024-+01-+05. The refused rows fix the limits: years 1970
  // to 9999, days that exist in the month, a capital T, and all three parts of the time with no
  // zone or fraction. 2000 is a leap year and 2100 is not, because a century must be divisible by
  // 400.
  const std::vector<DateCase> cases = {
      {"1970-01-01", 0},
      {"1970-01-02", 86400000},
      {"1970-01-02T00:00:00", 86400000},
      {"2024-02-29", 1709164800000},
      {"2024-1-5", 1704412800000},
      {"+2024-+01-+05", 1704412800000},
      {"0002024-0001-00005", 1704412800000},
      {"2024-01-01T23:59:59", 1704153599000},
      {"2000-02-29T12:30:45", 951827445000},
      {"9999-12-31T23:59:59", 253402300799000},
      {"1969-12-31", std::nullopt},
      {"10000-01-01", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2100-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-01", std::nullopt},
      {"2024-01-01-01", std::nullopt},
      {"", std::nullopt},
      {"2024--01-01", std::nullopt},
      {"2024-01-01T24:00:00", std::nullopt},
      {"2024-01-01T10:60:00", std::nullopt},
      {"2024-01-01T10:00:60", std::nullopt},
      {"2024-01-01T10:00", std::nullopt},
      {"2024-01-01T", std::nullopt},
      {"2024-01-01T10:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00.5", std::nullopt},
      {"2024-01-01t10:00:00", std::nullopt},
      {"2024-01-01 10:00:00", std::nullopt},
      {"2024-01-01T-1:00:00", std::nullopt},
      {"2024-01-0a", std::nullopt},
      {"99999999999999999999999-01-01", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string statement = "MATCH T AS_OF \"" + c.text + "\" RETURN *";
    auto r = parse_statement(statement);
    if (c.millis) {
      // Ends the test at the first date that is wrongly refused, since the next line reads the
      // parsed statement.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().format();
      EXPECT_EQ(std::get<ast::MatchStatement>(*r).temporal,
                ast::TemporalClause(ast::AsOf{*c.millis}))
          << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // The opening quote is at column 15, so the literal takes size + 2 columns and, after a
      // space, RETURN starts at 18 + size. For 2023-02-29 that is column 28. Counting bytes works
      // here because the dates in the table are plain ASCII.
      EXPECT_EQ(r.error().format(),
                R"(ZELKOR1011: expected ISO instant "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS" (UTC), got ")" +
                    c.text + "\" at line 1, column " + std::to_string(18 + c.text.size()) + ".")
          << c.text;
    }
  }
}

// Days are counted from 1970-01-01, which is day 0. For 2000-03-01 the sum is 30 * 365 = 10950,
// plus 7 leap days from 1972 to 1996, plus 31 + 29 for January and the leap February, which makes
// 11017.
TEST(Parser, DaysFromCivil) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1970, 2, 1), 31);
  EXPECT_EQ(days_from_civil(1971, 1, 1), 365);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // Dates before the epoch must give negative results. The function is tested over a wider range
  // than AS_OF accepts, down to year 0, so it may not rely on the parser's limit of 1970.
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
}

// The grammar has no nesting, so no input can drive the parser into deep
// recursion: piles of brackets and very long clause lists end normally.
TEST(Parser, DeepNestingAndLongStatementsEndNormally) {
  // The parser must stop at the first bracket that does not fit, whatever the number behind it.
  // The columns show this: each error is at the first bracket of the pile, not at its end.
  const std::string parens(200000, '(');
  EXPECT_EQ(error_of("MATCH T WHERE a == " + parens),
            "ZELKOR1011: expected expression (string, number, bool, null), got ( at line 1, column 20.");
  EXPECT_EQ(error_of("MATCH T GROUP BY COUNT(" + parens),
            "ZELKOR1011: expected field name or *, got ( at line 1, column 24.");
  EXPECT_EQ(error_of("MATCH T RETURN *" + std::string(100000, ')')),
            "ZELKOR1010: unexpected ) at line 1, column 17.");

  // Builds one statement with 50000 comparisons, each introduced by AND, which is allowed without
  // a WHERE before it. All of them must be kept, so the clause loop has no hidden limit below that
  // number.
  std::string many = "MATCH T";
  for (int i = 0; i < 50000; ++i) many += " AND a == 1";
  many += " RETURN *";
  EXPECT_EQ(parse_match_ok(many).predicates.size(), 50000u);
}

TEST(Parser, TreesAreDeepCopies) {
  const auto a = parse_match_ok("MATCH T WHERE a == \"x\" GROUP BY SUM(b) RETURN c");
  // The copy is changed in a string value and in a nested aggregate, and the original must keep
  // both. This would fail if copies shared parts of the tree, for instance through a shared
  // pointer.
  auto b = a;
  std::get<std::string>(b.predicates[0].value) = "y";
  b.group_by->aggregates[0].field = "z";
  EXPECT_EQ(std::get<std::string>(a.predicates[0].value), "x");
  EXPECT_EQ(a.group_by->aggregates[0].field, "b");
}

}  // namespace
}  // namespace zelkor::query
