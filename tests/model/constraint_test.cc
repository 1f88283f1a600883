/*
 * Exercises the constraint layer from the bottom up: domain constraints on one value, plain number
 * formatting, check expressions, then the evaluator that runs a whole schema and the result it
 * fills. The lower layers are tested by tables, where a loop runs the rows and compares a value or
 * the exact failure text, with the row's label in the output. Wording and the order in which
 * failures are detected are therefore part of what is tested. The evaluator tests feed in a
 * property map, an optional write set and an optional source, then read back errors, warnings and
 * the evaluator's counters.
 */
#include "model/constraint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "model/constraint_regex.h"
#include "model/expr.h"
#include "model/schema.h"

namespace zelkor::model {
namespace {

using E = CheckExpression;
using Cmp = CheckExpression::CompareOp;
using Ar = CheckExpression::ArithOp;

// A nullopt bound leaves that side open. Nothing here orders the bounds, so a table row can build
// a range whose minimum lies above its maximum.
DomainConstraint range(std::optional<double> min, std::optional<double> max) {
  return {DomainConstraint::Range{min, max}};
}
DomainConstraint pattern(std::string p) { return {DomainConstraint::Pattern{std::move(p)}}; }
DomainConstraint length(std::optional<uint64_t> min, std::optional<uint64_t> max) {
  return {DomainConstraint::Length{min, max}};
}
DomainConstraint one_of(std::vector<Value> v) { return {DomainConstraint::Enum{std::move(v)}}; }
DomainConstraint format(std::string f) { return {DomainConstraint::Format{std::move(f)}}; }

// Fixes the value's kind at the call. The kind matters: I(1) and F(1.0) are different members for
// an enum constraint, yet an ordering comparison accepts the two kinds together.
Value I(int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::floating(v); }
Value T(std::string v) { return Value::text(std::move(v)); }

// Every message of a domain check, and the values that must pass.
TEST(DomainConstraintTest, MessagesAndPasses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    DomainConstraint c;
    Value v;
    const char* want;  // nullptr: passes
  };
  // Rows with a message fix which check speaks first: 5 breaks both bounds of range(10, 0), but
  // only the minimum is reported. Length is measured in bytes, so two letters of two bytes each
  // count as 4. The single NUL byte is built with an explicit size, because a plain C string would
  // end before it. The date rows show that month and day are held to 1-12 and 1-31 separately, so
  // 2024-02-31 passes while 2024-01-32 does not.
  const std::vector<Case> cases = {
      {"int below fractional min", range(1.5, std::nullopt), I(1), "value 1 is below minimum 1.5"},
      {"float above whole max", range(std::nullopt, 5.0), F(5.25), "value 5.25 exceeds maximum 5"},
      {"min checked before max", range(10, 0), I(5), "value 5 is below minimum 10"},
      {"small numbers without exponent", range(0.0000001, std::nullopt), F(0.00000001),
       "value 0.00000001 is below minimum 0.0000001"},
      {"large numbers without exponent", range(std::nullopt, 1e21), F(1e22),
       "value 10000000000000000000000 exceeds maximum 1000000000000000000000"},
      {"range of text", range(0, 1), T("x"), "Range constraint requires numeric value, got Text"},
      {"range of null", range(0, 1), Value(), "Range constraint requires numeric value, got Null"},
      {"NaN passes any range", range(0, 1), F(nan), nullptr},
      {"open range passes", range(std::nullopt, std::nullopt), I(-9), nullptr},
      {"bounds inclusive", range(1, 2), F(2.0), nullptr},
      {"pattern found anywhere", pattern("b+c"), T("aabbbcd"), nullptr},
      {"pattern misses", pattern("^z"), T("abc"), "value 'abc' does not match pattern '^z'"},
      {"pattern of int", pattern("x"), I(3), "Pattern constraint requires Text value, got Int"},
      {"pattern that does not compile", pattern("(ab"),
       T("ab"), "invalid regex pattern '(ab': missing ): (ab"},
      // The engine's text quotes the pattern as written, not the Unicode
      // classes it is compiled with.
      {"broken pattern with a digit class", pattern(R"((\d)"), T("1"),
       R"(invalid regex pattern '(\d': missing ): (\d)"},
      {"broken pattern with a negated class", pattern(R"([\S)"), T("1"),
       R"(invalid regex pattern '[\S': missing ]: [\S)"},
      {"length below", length(3, std::nullopt), T("ab"), "length 2 is below minimum 3"},
      {"length counts utf-8 bytes", length(std::nullopt, 2), T("\xc3\xa9\xc3\xa9"),
       "length 4 exceeds maximum 2"},
      {"length of bytes", length(1, 1), Value::bytes(std::string("\0", 1)), nullptr},
      {"length of list", length(0, 9), Value::list({}), "Length constraint requires Text or Bytes, got List"},
      {"enum member", one_of({I(1), T("a")}), T("a"), nullptr},
      {"enum is kind-strict", one_of({I(1)}), F(1.0), "value is not one of the allowed enum values"},
      {"url", format("url"), T("https://example.org:8080/a?b=c"), nullptr},
      {"url without scheme", format("url"), T("example.org"), "'example.org' is not a valid URL"},
      {"url path stops at any white space", format("url"), T("http://a.b/x\xe2\x80\x83y"),
       "'http://a.b/x\xe2\x80\x83y' is not a valid URL"},
      {"email", format("email"), T("a.b+c@ex-ample.org"), nullptr},
      {"email without tld", format("email"), T("a@b"), "'a@b' is not a valid email"},
      {"email whose last label is one letter", format("email"), T("a@mail.example.c"),
       "'a@mail.example.c' is not a valid email"},
      {"url with a colon and no port", format("url"), T("http://a:"), "'http://a:' is not a valid URL"},
      {"datetime offset without a colon", format("datetime"), T("2024-05-06T07:08:09+0100"),
       "'2024-05-06T07:08:09+0100' is not a valid datetime (ISO 8601)"},
      {"date, day not checked against month", format("date"), T("2024-02-31"), nullptr},
      {"date month 13", format("date"), T("2024-13-01"), "'2024-13-01' is not a valid date (YYYY-MM-DD)"},
      {"date month 0", format("date"), T("2024-00-10"), "'2024-00-10' is not a valid date (YYYY-MM-DD)"},
      {"date day 32", format("date"), T("2024-01-32"), "'2024-01-32' is not a valid date (YYYY-MM-DD)"},
      {"date with trailing newline", format("date"), T("2024-01-02\n"),
       "'2024-01-02\n' is not a valid date (YYYY-MM-DD)"},
      // Fullwidth digits are decimal digits: the year matches; a month in
      // them does not parse as a number.
      {"date with unicode year", format("date"), T("\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-01-05"),
       nullptr},
      {"date with unicode month", format("date"), T("2024-\xef\xbc\x90\xef\xbc\x91-05"),
       "'2024-\xef\xbc\x90\xef\xbc\x91-05' is not a valid date (YYYY-MM-DD)"},
      {"uuid", format("uuid"), T("123e4567-E89B-12d3-a456-426614174000"), nullptr},
      {"uuid too short", format("uuid"), T("123e4567"), "'123e4567' is not a valid UUID"},
      {"datetime", format("datetime"), T("2024-05-06T07:08:09.123+02:00"), nullptr},
      {"datetime zulu", format("datetime"), T("2024-05-06T07:08:09Z"), nullptr},
      {"datetime with blank", format("datetime"), T("2024-05-06 07:08:09"),
       "'2024-05-06 07:08:09' is not a valid datetime (ISO 8601)"},
      {"unknown format", format("ipv4"), T("1.2.3.4"), "unknown format: 'ipv4'"},
      {"format of bool", format("url"), Value::boolean(true), "Format constraint requires Text, got Bool"},
  };
  for (const auto& c : cases) {
    // Success carries nothing that is looked at here; failure carries the message as a string.
    auto r = c.c.validate(c.v);
    if (c.want == nullptr) {
      // The error may be read only when there is one, hence the test of r inside the streamed
      // text.
      EXPECT_TRUE(r.has_value()) << c.label << ": " << (r ? "" : r.error());
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which does not exist if
      // validation passed. A failure here ends the test, so later rows do not run.
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.want) << c.label;
    }
  }
}

TEST(DomainConstraintTest, PatternClassesAreUnicodeAware) {
  EXPECT_TRUE(pattern(R"(^\d+$)").validate(T("\xd9\xa1\xd9\xa2\xd9\xa3")).has_value());  // Arabic-Indic
  // The literal is split before "caf" because a hex escape takes in all hex digits that follow,
  // and c, a and f are hex digits. The white space between the words is U+2003, an em space.
  EXPECT_TRUE(pattern(R"(^\w+\s\w+$)").validate(T("\xc3\xa9t\xc3\xa9\xe2\x80\x83" "caf\xc3\xa9")).has_value());
  // U+3000, the ideographic space, has to match \s inside brackets as well as outside.
  EXPECT_TRUE(pattern(R"(^[\d\s]+$)").validate(T("1\xe3\x80\x80" "2")).has_value());
  // The no-break space U+00A0 counts as white space, so \S+ cannot run from one end of the text to
  // the other.
  EXPECT_FALSE(pattern(R"(^\S+$)").validate(T("a\xc2\xa0" "b")).has_value());
  // Word characters are the alphabetic ones (letter numbers and circled
  // letters included), marks, decimal digits, connector punctuation and the
  // joiners.
  EXPECT_TRUE(pattern(R"(^\w+$)").validate(T("\xe2\x85\xab\xe3\x80\x87\xe2\x92\xb6x\xe2\x80\x8d_")).has_value());
  // Same text as the line above: \W has to be the exact complement of \w, so it finds nothing in a
  // text made only of word characters.
  EXPECT_FALSE(pattern(R"(\W)").validate(T("\xe2\x85\xab\xe3\x80\x87\xe2\x92\xb6x\xe2\x80\x8d_")).has_value());
  EXPECT_FALSE(pattern(R"(^\w+$)").validate(T("a\xe2\x80\x8b" "b")).has_value());  // zero-width space
  // Complemented classes inside brackets are Unicode-aware too.
  EXPECT_TRUE(pattern(R"(^[^\W_]+$)").validate(T("h\xc3\xa9llo1")).has_value());
  // [^\W_] means word characters without the underscore. The letters on both sides match, and the
  // underscore alone breaks the run.
  EXPECT_FALSE(pattern(R"(^[^\W_]+$)").validate(T("a_b")).has_value());
  EXPECT_TRUE(pattern(R"(^[^\S\n]+$)").validate(T("\xc2\xa0 \t\xe3\x80\x80")).has_value());
  // [^\S\n] means white space without the newline. The result also depends on $ matching only at
  // the very end of the text: if it matched before a final newline too, the single blank would be
  // enough.
  EXPECT_FALSE(pattern(R"(^[^\S\n]+$)").validate(T(" \n")).has_value());
  // One four-byte and one two-byte character: the class has to match whole code points beyond
  // ASCII.
  EXPECT_TRUE(pattern(R"(^[\S]+$)").validate(T("\xf0\x9f\x98\x80\xc3\xa9")).has_value());
  // Quoted runs and escaped brackets are left alone.
  EXPECT_TRUE(pattern(R"(^\Q\d\E$)").validate(T("\\d")).has_value());
  // An escaped bracket does not open a class, so \d here stands outside brackets and matches the 7
  // between two literal ones.
  EXPECT_TRUE(pattern(R"(^\[\d\]$)").validate(T("[7]")).has_value());
}

TEST(DomainConstraintTest, HostilePatternsFinish) {
  // Catastrophic for a backtracking engine (exponential in the input
  // length); linear here.
  std::string text(50000, 'a');
  // The final '!' makes the match fail. A backtracking engine would then try every way of
  // splitting the run of a's before giving up.
  text += "!";
  auto r = pattern("(a+)+$").validate(T(text));
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 is a prefix test. Only the start of the message is compared, which keeps
  // the 50001-character value out of the expectation.
  EXPECT_EQ(r.error().rfind("value 'aaaa", 0), 0u);
  // Another ambiguous split, of a's into ones and twos. It is anchored at the start and fails at
  // '!', which is neither b nor c.
  EXPECT_FALSE(pattern("^(a|aa)*(b|c)$").validate(T(text)).has_value());
  EXPECT_FALSE(pattern(R"(^(\w+\s?)*$)").validate(T(text)).has_value());
  // A pattern whose compiled program would be enormous is refused.
  auto big = pattern("((a{1000}){1000}){1000}").validate(T("a"));
  // Unrolled, the nested counts ask for 1000 * 1000 * 1000 copies of one letter. The refusal
  // arrives as an ordinary validation error, not as a crash or an exception.
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().rfind("invalid regex pattern '((a{1000}){1000}){1000}': ", 0), 0u);
  // Too large only once its class is spelt out in Unicode: that is the
  // error given.
  auto wide = pattern(R"(\w{1000})").validate(T("a"));
  ASSERT_FALSE(wide.has_value());
  // The pattern is quoted as the caller wrote it, although the size complaint concerns its much
  // longer expanded form.
  EXPECT_EQ(wide.error(), R"(invalid regex pattern '\w{1000}': pattern too large - compile failed)");
}

// Four threads ask for the same 17 patterns over and over, so first compilations and later lookups
// overlap. The end of the test checks that equal pattern text yields one shared compiled object.
TEST(DomainConstraintTest, ConcurrentCompilationSharesOneCache) {
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The failure counter is shared by reference, so it has to be atomic and has to outlive
    // the threads.
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 200; ++i) {
        // i % 17 repeats each pattern about 12 times per thread. For i = 20 the pattern is
        // ^p3-\d+$, and thread 2 matches it against p3-2.
        auto c = pattern("^p" + std::to_string(i % 17) + "-\\d+$");
        bool ok = c.validate(T("p" + std::to_string(i % 17) + "-" + std::to_string(t))).has_value();
        if (!ok) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so clearing the vector waits for all four. The count read next
  // is final, and no thread can still touch the counter when it goes out of scope.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  auto a = compiled_pattern("^shared$");
  auto b = compiled_pattern("^shared$");
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: two requests for the same text must return the same compiled
  // object.
  EXPECT_EQ(a->get(), b->get());
}

TEST(FormatPlainF64Test, ShortestWithoutExponent) {
  struct Case {
    double v;
    const char* want;
  };
  // Shortest means the fewest digits that still identify the double, so 0.1 prints as 0.1 and not
  // as its long exact expansion. Large values are padded with zeros instead of taking an exponent:
  // 1e21 becomes a 1 and 21 zeros. Negative zero keeps its sign.
  const std::vector<Case> cases = {
      {5.0, "5"},          {0.1, "0.1"},        {1.5, "1.5"},     {-2.25, "-2.25"},
      {123.456, "123.456"}, {1e21, "1000000000000000000000"},     {1e-7, "0.0000001"},
      {0.0, "0"},          {-0.0, "-0"},        {1e16, "10000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_plain_f64(c.v), c.want);
}

// eval_value over a fixed property map: values and failure texts.
TEST(CheckExpressionTest, ValuesAndMessages) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // The names x, y and missing, used by some rows, are left out on purpose: reading one of them is
  // a failure, which shows whether an operand was evaluated and which one came first.
  PropertyMap props = {{"n", I(7)}, {"s", T("ab")}, {"f", F(2.0)}};
  struct Case {
    const char* label;
    E expr;
    // An empty optional marks a row that has to fail, in which case the error text is compared
    // instead.
    std::optional<Value> want;
    const char* error;
  };
  auto L = [](Value v) { return E::lit(std::move(v)); };
  // Integer arithmetic wraps in 64 bits: the largest value times 2 is 2^64 - 2, which reads back
  // as -2. Division is the exception, since the smallest value by -1 fails rather than wraps. A
  // zero divisor is detected before the operand kinds are looked at, so "ab" / 0 reports the zero
  // and not the text. The conditional rows succeed only because the branch not taken, which names
  // a missing property, is never evaluated.
  const std::vector<Case> cases = {
      {"int division truncates", E::arith(Ar::Div, E::prop("n"), L(I(2))), I(3), nullptr},
      {"negative truncates toward zero", E::arith(Ar::Div, L(I(-7)), L(I(2))), I(-3), nullptr},
      {"int by float is float", E::arith(Ar::Div, E::prop("n"), L(F(2.0))), F(3.5), nullptr},
      {"float by int is float", E::arith(Ar::Mul, E::prop("f"), L(I(3))), F(6.0), nullptr},
      {"add wraps", E::arith(Ar::Add, L(I(kMax)), L(I(1))), I(kMin), nullptr},
      {"subtract wraps", E::arith(Ar::Sub, L(I(kMin)), L(I(1))), I(kMax), nullptr},
      {"multiply wraps", E::arith(Ar::Mul, L(I(kMax)), L(I(2))), I(-2), nullptr},
      {"text concatenation", E::arith(Ar::Add, E::prop("s"), L(T("c"))), T("abc"), nullptr},
      {"conditional picks then", E::cond(L(I(1)), L(T("y")), E::prop("missing")), T("y"), nullptr},
      {"conditional picks else", E::cond(L(Value()), E::prop("missing"), L(T("n"))), T("n"), nullptr},
      {"division by int zero", E::arith(Ar::Div, E::prop("n"), L(I(0))), std::nullopt, "division by zero"},
      {"division by negative float zero", E::arith(Ar::Div, E::prop("f"), L(F(-0.0))), std::nullopt,
       "division by zero"},
      {"zero divisor wins over a text dividend", E::arith(Ar::Div, E::prop("s"), L(I(0))), std::nullopt,
       "division by zero"},
      {"smallest int by -1", E::arith(Ar::Div, L(I(kMin)), L(I(-1))), std::nullopt,
       "attempt to divide with overflow"},
      {"cannot add", E::arith(Ar::Add, E::prop("s"), L(I(1))), std::nullopt, "cannot add \"Text\" and \"Int\""},
      {"cannot subtract", E::arith(Ar::Sub, E::prop("s"), E::prop("s")), std::nullopt,
       "cannot subtract \"Text\" and \"Text\""},
      {"cannot multiply", E::arith(Ar::Mul, L(Value()), L(I(1))), std::nullopt,
       "cannot multiply \"Null\" and \"Int\""},
      {"cannot divide", E::arith(Ar::Div, L(Value::boolean(true)), L(I(1))), std::nullopt,
       "cannot divide \"Bool\" and \"Int\""},
      {"left failure first", E::arith(Ar::Add, E::prop("x"), E::prop("y")), std::nullopt,
       "property 'x' not found"},
      {"comparison is not a value", E::compare(Cmp::Eq, L(I(1)), L(I(1))), std::nullopt,
       "expected value expression, got logical or comparison"},
      {"not is not a value", E::not_(L(I(1))), std::nullopt,
       "expected value expression, got logical or comparison"},
  };
  for (const auto& c : cases) {
    auto r = c.expr.eval_value(props);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
      // Compares kind as well as number where the two could differ, and prints the actual value
      // through debug() on a mismatch.
      EXPECT_EQ(*r, *c.want) << c.label << ": got " << r->debug();
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
}

TEST(CheckExpressionTest, TruthAndComparisons) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PropertyMap props = {{"n", I(7)}, {"empty", T("")}, {"nan", F(nan)}};
  auto L = [](Value v) { return E::lit(std::move(v)); };
  struct Case {
    const char* label;
    E expr;
    std::optional<bool> want;
    const char* error;
  };
  // Equality between unlike kinds is an answer, while ordering them is an error: 7 == "7" is
  // false, 7 < "7" fails. Text is ordered by unsigned bytes, so the lead byte 0xC3 sorts after 'z'
  // (0x7A). The short-circuit rows place a missing property on the right, which would fail if it
  // were reached. A failure deep inside comes out with its own text, with nothing added by the
  // surrounding nodes.
  const std::vector<Case> cases = {
      {"int equals text is false", E::compare(Cmp::Eq, E::prop("n"), L(T("7"))), false, nullptr},
      {"int not equal text", E::compare(Cmp::Ne, E::prop("n"), L(T("7"))), true, nullptr},
      {"int less than text fails", E::compare(Cmp::Lt, E::prop("n"), L(T("7"))), std::nullopt,
       "cannot compare Int with Text"},
      {"int against float", E::compare(Cmp::Lt, E::prop("n"), L(F(7.5))), true, nullptr},
      {"signed int order", E::compare(Cmp::Gt, L(I(-1)), L(I(1))), false, nullptr},
      {"NaN orders false", E::compare(Cmp::Le, E::prop("nan"), L(F(1))), false, nullptr},
      {"NaN orders false the other way", E::compare(Cmp::Ge, E::prop("nan"), L(F(1))), false, nullptr},
      {"text byte order", E::compare(Cmp::Gt, L(T("\xc3\xa9")), L(T("z"))), true, nullptr},
      {"ge on equal", E::compare(Cmp::Ge, L(I(3)), L(F(3.0))), true, nullptr},
      {"lists do not order", E::compare(Cmp::Lt, L(Value::list({})), L(Value::list({}))), std::nullopt,
       "cannot compare List with List"},
      {"and short-circuits", E::and_(L(I(0)), E::prop("missing")), false, nullptr},
      {"or short-circuits", E::or_(L(T("x")), E::prop("missing")), true, nullptr},
      {"and reaches right", E::and_(L(I(1)), E::prop("missing")), std::nullopt, "property 'missing' not found"},
      {"not", E::not_(E::prop("empty")), true, nullptr},
      {"NaN is truthy", E::prop("nan"), true, nullptr},
      {"empty map falsy", L(Value::map({})), false, nullptr},
      {"arith truthiness", E::arith(Ar::Sub, E::prop("n"), L(I(7))), false, nullptr},
      {"conditional of logic", E::cond(E::prop("empty"), L(I(1)), E::compare(Cmp::Eq, L(I(1)), L(I(1)))),
       true, nullptr},
      {"innermost failure unchanged", E::not_(E::and_(L(I(1)), E::arith(Ar::Div, L(I(1)), L(I(0))))),
       std::nullopt, "division by zero"},
  };
  for (const auto& c : cases) {
    // Unlike eval_value, evaluate reduces the expression to a bool: comparisons and logic are
    // allowed at the top, and a plain value is judged by its truthiness.
    auto r = c.expr.evaluate(props);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label;
    }
  }
}

// The literal itself counts as one level, so the loop starts at 1: depth 1 is the bare literal,
// and depth 3 is two negations around it.
E nested_not(size_t depth) {
  E e = E::lit(Value::boolean(true));
  for (size_t i = 1; i < depth; ++i) e = E::not_(std::move(e));
  return e;
}

TEST(CheckExpressionTest, NestingIsBounded) {
  // Both sides of the limit are tried: a tree exactly at the limit evaluates, and one level more
  // is an error.
  EXPECT_TRUE(nested_not(kMaxExprDepth).evaluate({}).has_value());
  auto deep = nested_not(kMaxExprDepth + 1).evaluate({});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "expression nesting deeper than 128");
}

TEST(CheckExpressionTest, CollectRefsInWalkOrder) {
  // This tree is only walked, never evaluated; as a value operand of the addition, the negation
  // would be refused.
  E e = E::cond(E::and_(E::prop("a"), E::prop("b")), E::lit(I(1)),
                E::arith(Ar::Add, E::prop("a"), E::not_(E::prop("c"))));
  // The entry already present shows that names are appended and the vector is not cleared.
  // Duplicates are kept: "a" occurs in the condition and again in the else branch, so it is listed
  // twice.
  std::vector<std::string> refs{"pre"};
  e.collect_refs(refs);
  EXPECT_EQ(refs, (std::vector<std::string>{"pre", "a", "b", "a", "c"}));
}

// A schema touching every evaluated family, used by the evaluator tests.
Schema sample_schema() {
  Schema s;
  s.type_name = "task";
  // No flag is set for age, while the last flag on name is the one that makes a recorded source
  // necessary. Only name can therefore produce a provenance finding.
  SchemaProperty age{"age", "Int", false, false, false, {range(0, 150)}};
  SchemaProperty name{"name", "Text", false, false, true, {length(1, std::nullopt)}};
  s.properties = {age, name};
  // The last two numbers of an entry are severity and mode. Modes 0 and 1 both report an error,
  // kModeWarn a warning, and kModeOff nothing. "named" reads a property the tests never supply,
  // and "constant" is false whatever the data.
  s.check_constraints = {
      {"adult", E::compare(Cmp::Ge, E::prop("age"), E::lit(I(18))), 0, 1, 0},
      {"named", E::prop("nick"), 0, 2, kModeWarn},
      {"off", E::lit(Value::boolean(false)), 0, 0, kModeOff},
      {"constant", E::lit(Value::boolean(false)), 0, 0, 1},
  };
  s.temporal_constraints = {{"window", "start", "end", 0, 0}};
  // After the relationship type come minimum, maximum, severity and mode.
  s.cardinality_constraints = {{"owners", "owned_by", 1, 2, 1, 0}};
  return s;
}

TEST(ConstraintEvaluatorTest, FullEvaluationReportsEveryFamily) {
  ConstraintEvaluator ev;
  Schema s = sample_schema();
  KOID k = KOID::from_hex("000102030405060708090a0b0c0d0e0f").value();
  // Chosen to break nearly everything at once: age 200 is over 150, name is too short, start 5
  // lies after end 3, and nick is absent. "adult" still passes, as 200 >= 18.
  PropertyMap props = {{"age", I(200)}, {"name", T("")}, {"start", I(5)}, {"end", I(3)}};
  // A null write set means everything is checked, in contrast to an empty one, which checks
  // nothing. The last argument is the source, absent here.
  ConstraintResult r = ev.evaluate_full(s, props, nullptr, k, std::nullopt);
  EXPECT_FALSE(r.passed);
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& e : r.errors) {
    EXPECT_EQ(e.koid, k);
    errors.emplace_back(e.name, e.message);
  }
  // The order is part of the contract: domain, provenance, checks, then temporal, with schema
  // order inside a family.
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                        {"domain.age", "value 200 exceeds maximum 150"},
                        {"domain.name", "length 0 is below minimum 1"},
                        {"provenance.name", "property requires provenance but no source recorded"},
                        {"constant", "check constraint failed"},
                        {"window", "temporal 'window': start > end (window reversed)"},
                    }));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].name, "named");
  // A check that cannot be evaluated is reported under its own mode like one that is false, so
  // this failure stays a warning.
  EXPECT_EQ(r.warnings[0].message, "check constraint error: property 'nick' not found");
  EXPECT_EQ(r.warnings[0].mode, kModeWarn);
  EXPECT_EQ(r.warnings[0].severity, 2);
  // Domain and provenance findings carry mode 0 and severity 0.
  EXPECT_EQ(r.errors[0].mode, 0);
  EXPECT_EQ(r.errors[0].severity, 0);
  // Provenance is not counted. Neither is cardinality, which evaluate_full leaves alone: the
  // sample requires one owner, yet no such error appears above.
  EXPECT_EQ(ev.evaluated(), 2u + 3u + 1u);  // two domains, three checks, one temporal
  EXPECT_EQ(ev.skipped_off(), 1u);
  EXPECT_EQ(ev.skipped_untouched(), 0u);

  // The conversion consumes the result, so it comes after all other checks on r.
  auto k_result = std::move(r).into_kresult();
  ASSERT_FALSE(k_result.has_value());
  // Errors come first, then warnings marked WARN, joined by semicolons behind the error code.
  EXPECT_EQ(k_result.error().to_string(),
            "INVALID_SCHEMA: [domain.age] value 200 exceeds maximum 150; "
            "[domain.name] length 0 is below minimum 1; "
            "[provenance.name] property requires provenance but no source recorded; "
            "[constant] check constraint failed; "
            "[window] temporal 'window': start > end (window reversed); "
            "[WARN:named] check constraint error: property 'nick' not found");
}

TEST(ConstraintEvaluatorTest, WriteSetLimitsWhatIsChecked) {
  Schema s = sample_schema();
  PropertyMap props = {{"age", I(200)}, {"name", T("")}, {"start", I(5)}, {"end", I(3)}};
  {
    ConstraintEvaluator ev;
    WriteSet none;
    ConstraintResult r = ev.evaluate_full(s, props, &none, std::nullopt, std::nullopt);
    EXPECT_TRUE(r.passed);
    EXPECT_TRUE(r.errors.empty() && r.warnings.empty());
    // An empty write set returns before any counting: even the check that is switched off is not
    // recorded as skipped.
    EXPECT_EQ(ev.evaluated() + ev.skipped_off() + ev.skipped_untouched(), 0u);
  }
  {
    // Only "end" is written: no domain check, but provenance still applies;
    // checks without a reference to "end" (also the constant one) are
    // skipped; the temporal window is touched.
    ConstraintEvaluator ev;
    WriteSet ws{"end"};
    ConstraintResult r = ev.evaluate_full(s, props, &ws, std::nullopt, "");
    std::vector<std::string> names;
    for (const auto& e : r.errors) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"provenance.name", "window"}));
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(ev.evaluated(), 1u);
    EXPECT_EQ(ev.skipped_off(), 1u);
    // These are "adult", "named" and "constant". "off" is missing from the count because its mode
    // is looked at before its references, and the domain constraints passed over are not counted
    // either.
    EXPECT_EQ(ev.skipped_untouched(), 3u);
  }
  {
    // A recorded source satisfies provenance.
    ConstraintEvaluator ev;
    WriteSet ws{"name"};
    // Passes although "constant" is always false: it refers to no written property, so it is
    // skipped. With a null write set the same call would report it.
    ConstraintResult r = ev.evaluate_full(s, {{"name", T("x")}}, &ws, std::nullopt, "import.csv");
    EXPECT_TRUE(r.passed);
  }
}

TEST(ConstraintEvaluatorTest, TemporalWindows) {
  // Runs one window from a to b in error mode and returns the first error text, or an empty string
  // if there is none. Warnings would not show up here, so the warning case below is built
  // separately.
  auto run = [](Value from, Value to) {
    Schema s;
    s.temporal_constraints = {{"w", "a", "b", 0, 0}};
    PropertyMap props;
    props["a"] = std::move(from);
    props["b"] = std::move(to);
    ConstraintEvaluator ev;
    ConstraintResult r = ev.evaluate_full(s, props, nullptr, std::nullopt, "src");
    return r.errors.empty() ? std::string() : r.errors[0].message;
  };
  // Equal bounds form a valid window; only a start strictly after the end is reversed.
  EXPECT_EQ(run(I(1), I(1)), "");
  EXPECT_EQ(run(I(-1), I(1)), "");
  EXPECT_EQ(run(I(2), I(-1)), "temporal 'w': a > b (window reversed)");
  EXPECT_EQ(run(T("2024-02"), T("2024-10")), "");
  EXPECT_EQ(run(T("\xc3\xa9"), T("z")), "temporal 'w': a > b (window reversed)");
  // The kinds must agree even where the numbers are in order: 1 and 2.0 would be a proper window,
  // but Int with Float is refused.
  EXPECT_EQ(run(I(1), F(2.0)), "temporal 'w': window bounds must both be Int or both be Text, got Int and Float");
  // A null bound is treated like an absent one, and the kind of the other bound is then not
  // examined.
  EXPECT_EQ(run(I(1), Value()), "");
  EXPECT_EQ(run(Value(), T("x")), "");

  Schema s;
  s.temporal_constraints = {{"w", "a", "b", 0, kModeWarn}};
  ConstraintEvaluator ev;
  ConstraintResult r = ev.evaluate_full(s, {{"a", I(9)}, {"b", I(1)}}, nullptr, std::nullopt, "src");
  // A finding in warning mode leaves passed true; only errors clear it.
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.warnings.size(), 1u);
  // One bound absent passes.
  r = ev.evaluate_full(s, {{"a", I(9)}}, nullptr, std::nullopt, "src");
  EXPECT_TRUE(r.warnings.size() == 0 && r.passed);
}

TEST(ConstraintEvaluatorTest, CardinalityCountsOutboundOfTheType) {
  Schema s;
  // nullopt drops that limit. "off" asks for at least 5 relationships, which no call here
  // supplies, so it would show up if its mode were ignored.
  s.cardinality_constraints = {{"owners", "owned_by", 1, 2, 1, 0},
                               {"tags", "tagged", std::nullopt, 0, 0, kModeWarn},
                               {"off", "owned_by", 5, std::nullopt, 0, kModeOff}};
  KOID t{};
  auto rel = [&t](std::string type, Direction d) { return RelationshipRef{std::move(type), t, d}; };
  // One evaluator serves both calls below, so its counters hold the sum of the two.
  ConstraintEvaluator ev;

  // The only relationship has the right type but points inward, so the count is 0 and the minimum
  // of 1 is missed. "tags" also counts 0 and stays within its maximum of 0.
  ConstraintResult r = ev.evaluate_cardinality(s, {rel("owned_by", Direction::Inbound)}, std::nullopt);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "cardinality 'owners': 0 outbound 'owned_by' relationships, minimum 1");
  EXPECT_EQ(r.errors[0].severity, 1);

  // Three of the five entries count for "owners". Type names are compared with case, so "Owned_by"
  // is left out; otherwise the message would say 4.
  r = ev.evaluate_cardinality(s,
                              {rel("owned_by", Direction::Outbound), rel("owned_by", Direction::Outbound),
                               rel("owned_by", Direction::Outbound), rel("Owned_by", Direction::Outbound),
                               rel("tagged", Direction::Outbound)},
                              std::nullopt);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "cardinality 'owners': 3 outbound 'owned_by' relationships, maximum 2");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].message, "cardinality 'tags': 1 outbound 'tagged' relationships, maximum 0");
  EXPECT_EQ(ev.skipped_off(), 2u);
  // Two active constraints in each of two calls. The inactive one is counted once per call in
  // skipped_off instead.
  EXPECT_EQ(ev.evaluated(), 4u);
}

TEST(ConstraintResultTest, DispatchMergeAndText) {
  ConstraintResult a;
  // Mode and severity come from the first two arguments and are written onto the violation; the
  // mode also decides whether it lands in errors or warnings.
  dispatch(1, 2, ConstraintViolation::error("a", "m"), a);
  ConstraintResult b;
  dispatch(kModeWarn, 1, ConstraintViolation::error("b", "n"), b);
  dispatch(kModeOff, 0, ConstraintViolation::error("dropped", "x"), b);
  // A mode that is not recognised is dropped silently, just like one that is off.
  dispatch(9, 0, ConstraintViolation::error("dropped", "x"), b);
  EXPECT_TRUE(b.passed);
  ASSERT_EQ(b.warnings.size(), 1u);
  EXPECT_EQ(b.warnings[0].severity, 1);
  EXPECT_EQ(b.warnings[0].mode, kModeWarn);

  // Works on a copy, because the conversion consumes its object and b is still needed for the
  // merge.
  ConstraintResult warn_only = b;
  EXPECT_TRUE(std::move(warn_only).into_kresult().has_value());

  // Merging a passing result into a failing one must not reset the failure. The findings of b are
  // added to those of a.
  a.merge(b);
  EXPECT_FALSE(a.passed);
  auto r = std::move(a).into_kresult();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidSchema);
  EXPECT_EQ(r.error().message(), "[a] m; [WARN:b] n");
}

}  // namespace
}  // namespace zelkor::model
