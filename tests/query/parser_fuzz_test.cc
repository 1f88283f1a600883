// Randomized statements and mutations of valid ones: the parser must always
// end with a tree or a well-formed diagnostic positioned at a token of the
// text, and compilation and planning with a plan or a refusal text. ZELKOR_FUZZ_ITERS raises the number of inputs, ZELKOR_FUZZ_SEED
// picks another sequence of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/compiler.h"
#include "query/lexer.h"
#include "query/parser.h"
#include "query/planner.h"

namespace zelkor::query {
namespace {

// Starting points for mutate(), reshape() and the splice step. The lower-case entry ends in a line
// comment, so text appended to it has to start with a newline or it is swallowed by that comment.
const std::vector<std::string> kCorpus = {
    "MATCH Person WHERE age >= 18 AND active == true ORDER BY age DESC LIMIT 10 OFFSET 20 "
    "RETURN name, age",
    "MATCH Person TRAVERSE knows DEPTH 2 RETURN *",
    "MATCH Document SIMILAR TO \"contract terms\" SCORE BM25 USING EMBEDDING LIMIT 5 RETURN *",
    "MATCH Invoice AS_OF 86400000 RETURN *",
    "MATCH Invoice AS_OF \"1970-01-02T00:00:00\" RETURN *",
    "MATCH T BETWEEN \"2024-01-01\" AND 1704412800000 RETURN *",
    "MATCH Claim HISTORICAL EPISTEMIC verified, inferred RETURN EXPLAIN",
    "MATCH Sale LEFT JOIN Customer ON customer_id == id SOURCE \"crm\" RETURN *",
    "MATCH Sale GROUP BY region, COUNT(*), SUM(amount) ORDER BY count DESC RETURN *",
    "match größe where name != \"ä\" and n < 3.5 return a, b // note",
    "CREATE Person age == 41, active == true, nickname == null",
    "UPDATE Person \"00112233445566778899aabbccddeeff\" name == \"Ann\"",
    "DELETE Person \"00112233445566778899aabbccddeeff\"",
    "INGEST \"/tmp/a.pdf\" EXTRACT TABLES EXTRACT ENTITIES BUILD RELATIONSHIPS COMMIT",
};

// Fragments chosen to sit near limits: a lone quote that opens a string, a single =, broken UTF-8
// bytes, a date that does not exist, and numbers such as 2^64, 2^48 and 2^53 - 1. The NUL needs
// the std::string(1, '\0') form because a plain "\0" literal would convert to an empty string.
const std::vector<std::string> kPieces = {
    "MATCH", "WHERE", "AND", "OR", "RETURN", "SIMILAR", "TO", "SCORE", "BM25", "USING",
    "EMBEDDING", "TRAVERSE", "CREATE", "UPDATE", "DELETE", "INGEST", "EXTRACT", "TABLES",
    "ENTITIES", "BUILD", "RELATIONSHIPS", "COMMIT", "EXPLAIN", "AS_OF", "BETWEEN", "HISTORICAL",
    "EPISTEMIC", "SOURCE", "LIMIT", "OFFSET", "DEPTH", "ORDER", "BY", "GROUP", "LEFT", "JOIN",
    "ON", "ASC", "DESC", "COUNT", "SUM", "AVG", "MIN", "MAX", "==", "!=", "<", ">", "<=", ">=",
    "(", ")", ",", ".", "*", "=", "!", "-", "/", "//", "\"", "a", "T", "x_1", "zelkor:catalog",
    "true", "false", "null", "TRUE", "0", "1", "2.5", "7.", "1.2.3", "18446744073709551616",
    "281474976710656", "9007199254740991", "\"s\"", "\"\"", "\"1970-01-02\"", "\"2024-02-29T10:00:00\"",
    "\"2023-02-29\"", "ä", "ſum", "日本", "\u00a0", "\u2028", "\xff", "\xc3", "\r", "\t", "\n",
    std::string(1, '\0'),
};

// The plain space is listed three times, so it is drawn in 3 of 7 cases. The empty entry lets
// neighbours fuse, as "a" and "T" into "aT", and the comment carries its own newline so that it
// does not hide what follows.
const std::vector<std::string> kSeparators = {" ", " ", " ", "\n", "", "\t", " // c\n"};

// Joins 0 to 23 pieces, each followed by a separator. A draw of 0 gives the empty text, which is
// an input worth having too.
std::string random_statement(std::mt19937_64& rng) {
  std::string out;
  const std::size_t n = rng() % 24;
  for (std::size_t i = 0; i < n; ++i) {
    out += kPieces[rng() % kPieces.size()];
    out += kSeparators[rng() % kSeparators.size()];
  }
  return out;
}

// Takes its own copy of the statement, so the corpus entry stays intact. One to three rounds run,
// each on the result of the one before.
std::string mutate(std::string s, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    // The range includes s.size(), so an insertion can also append. Erasing at that position is
    // legal and removes nothing.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // insert a random byte
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      case 2:  // delete a range
        // erase() cuts the count off at the end of the string, so a range that starts near the end
        // needs no check.
        if (!s.empty()) s.erase(at, 1 + rng() % 8);
        break;
      case 3:  // truncate
        s.resize(at);
        break;
      case 4:  // insert a piece of the language
        s.insert(at, " " + kPieces[rng() % kPieces.size()] + " ");
        break;
      case 5: {  // duplicate a range
        if (s.empty()) break;
        const std::size_t from = rng() % s.size();
        // substr() returns a separate string, so inserting it into s does not read from text that
        // is being moved.
        s.insert(at, s.substr(from, 1 + rng() % 12));
        break;
      }
      default:  // splice with another statement
        // Up to 9 leading bytes of the second statement are dropped. Every corpus entry must stay
        // at least 9 bytes long, since substr() throws when its start lies past the end.
        s = s.substr(0, at) + " " + kCorpus[rng() % kCorpus.size()].substr(rng() % 10);
        break;
    }
  }
  return s;
}

// Changes that keep most statements valid: other white space and comments
// between tokens, other letter case.
std::string reshape(std::string s, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 4);
  // The emptiness test guards the modulo below, which would otherwise divide by zero.
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    const std::size_t at = rng() % s.size();
    if (s[at] == ' ') {
      // The extra space keeps two tokens apart even when the empty separator is drawn. A space
      // inside a comment is replaced as well: a newline after the // of "// note" turns note into
      // a token, and that statement is then refused.
      s.replace(at, 1, kSeparators[rng() % kSeparators.size()] + " ");
    } else if ((s[at] >= 'a' && s[at] <= 'z') || (s[at] >= 'A' && s[at] <= 'Z')) {
      // Bit 0x20 is the only difference between the cases of an ASCII letter: 'a' is 0x61 and 'A'
      // is 0x41. Names and literals change too, so true may become tRue, which is no longer a
      // literal.
      s[at] = static_cast<char>(s[at] ^ 0x20);
    }
  }
  return s;
}

// Every position at which the lexer starts a token of `text`, Eof included.
std::set<std::pair<std::size_t, std::size_t>> token_starts(const std::string& text) {
  std::set<std::pair<std::size_t, std::size_t>> out;
  Lexer lexer(text);
  for (;;) {
    const Token t = lexer.next_token();
    // The position is read after next_token() and belongs to the token just returned. It is stored
    // before the Eof test because a diagnostic may point at the end of the input.
    out.emplace(lexer.token_line(), lexer.token_col());
    if (t.kind == TokenKind::Eof) return out;
  }
}

// Compiles a statement that parsed and plans it: the result is a plan that
// validates, whose Sort keys survive every Project before the Sort, and that
// the planner leaves as it is; or one of the compiler's own refusals.
void check_compiles(const ast::Statement& statement, const std::string& text) {
  // Carries the same user name as the call that starts from the text, so both routes are asked for
  // the same plan.
  const ir::ScanSubject subject{"query-user", {}, std::nullopt};
  auto plan = compile_statement(statement, subject);
  auto again = compile_with_subject(text, "query-user");
  // Compares plans as well as refusals. A failed ASSERT_ only leaves this helper, which is why the
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop their own loop.
  ASSERT_EQ(plan, again) << text;
  if (!plan) {
    ASSERT_TRUE(plan.error().starts_with("ZELKOR1034: ") || plan.error().starts_with("ZELKOR1035: "))
        << text << "\n  -> " << plan.error();
    return;
  }
  if (plan->kind == ir::StatementKind::Match || plan->kind == ir::StatementKind::Ingest) {
    ASSERT_TRUE(ir::validate_ops(plan->ops).has_value()) << text;
  }
  // Holds the fields of the latest Project met so far. For example, a Project of name followed by
  // a Sort on age fails, since age is gone by then, while a Sort ahead of the first Project is not
  // checked.
  std::vector<std::string> projected;
  bool any_project = false;
  for (const ir::IrOp& op : plan->ops) {
    if (const auto* p = std::get_if<ir::Project>(&op)) {
      projected = p->fields;
      any_project = true;
    }
    if (const auto* s = std::get_if<ir::Sort>(&op); s && any_project) {
      for (const ir::SortKey& key : s->keys) {
        ASSERT_NE(std::ranges::find(projected, key.field), projected.end()) << text;
      }
    }
  }
  const ir::LogicalPlan planned = Planner::optimize(*plan);
  ASSERT_EQ(planned, *plan) << text;
}

// Each test passes its own fallback, so by default they draw different sequences; with the
// variable set, both start from the same seed. The value is read as decimal, so "0x10" counts as
// 0, and an empty one counts as unset.
std::uint64_t fuzz_seed(std::uint64_t fallback) {
  const char* env = std::getenv("ZELKOR_FUZZ_SEED");
  if (env && *env) return std::strtoull(env, nullptr, 10);
  return fallback;
}

// Text that is not a number reads as 0 and, like a negative count, is raised to 1.
long fuzz_iterations() {
  const char* env = std::getenv("ZELKOR_FUZZ_ITERS");
  if (env && *env) return std::max(1L, std::strtol(env, nullptr, 10));
  return 20000;
}

// Parses each input twice, so a result that depends on anything but the text shows up. A refused
// input has its diagnostic checked in detail and must come back unchanged from the compiler; an
// accepted one is compiled, planned and parsed again with text added behind it.
TEST(ParserFuzz, AlwaysATreeOrAWellFormedDiagnostic) {
  const long iterations = fuzz_iterations();
  std::mt19937_64 rng(fuzz_seed(0x5eed2026));
  // The codes allowed for a refused text. A new parser code has to be added here, or the first
  // input that triggers it fails the test.
  const std::set<Code> syntax_codes = {kUnexpectedToken, kExpectedToken, kUnexpectedEnd,
                                       kInvalidComparison, kInvalidTemporalRange,
                                       kOrUnsupported};
  long accepted = 0;
  for (long i = 0; i < iterations; ++i) {
    // Drawn in every round, even when random_statement() ignores it. Moving or skipping this draw
    // changes which inputs a given seed produces.
    const std::string& seed = kCorpus[rng() % kCorpus.size()];
    const std::string text = i % 3 == 0   ? random_statement(rng)
                             : i % 3 == 1 ? mutate(seed, rng)
                                          : reshape(seed, rng);
    auto result = parse_statement(text);
    auto again = parse_statement(text);
    // Has to come before the error comparison below, because again.error() may only be read when
    // the second parse failed as well.
    ASSERT_EQ(result.has_value(), again.has_value()) << text;
    if (!result) {
      const Diagnostic& d = result.error();
      ASSERT_EQ(d, again.error()) << text;
      const std::string shown = d.format();
      ASSERT_TRUE(syntax_codes.contains(d.code)) << text << "\n  -> " << shown;
      ASSERT_FALSE(d.message.empty()) << text;
      ASSERT_TRUE(!d.hint || !d.hint->empty()) << text;
      ASSERT_TRUE(shown.starts_with(code_display(d.code) + ": " + d.message + " at line "))
          << text << "\n  -> " << shown;
      ASSERT_TRUE(token_starts(text).contains({d.line, d.col})) << text << "\n  -> " << shown;
      const auto compiled = compile_with_subject(text, "query-user");
      ASSERT_FALSE(compiled.has_value()) << text;
      // The compiler must hand on the parser's diagnostic character for character, with nothing
      // added in front.
      ASSERT_EQ(compiled.error(), shown) << text;
      continue;
    }
    ASSERT_EQ(*result, *again) << text;
    ASSERT_NO_FATAL_FAILURE(check_compiles(*result, text));
    ++accepted;
    // Whatever follows a complete statement is reported, never dropped;
    // a trailing comment changes nothing.
    std::size_t lines = 1;
    // Adds 1 for each newline byte only. The line number expected below therefore also fixes that
    // a lone \r or a U+2028 does not start a new line.
    for (char c : text) lines += c == '\n';
    auto trailing = parse_statement(text + "\n)");
    ASSERT_FALSE(trailing.has_value()) << text;
    ASSERT_EQ(trailing.error().format(),
              "ZELKOR1010: unexpected ) at line " + std::to_string(lines + 1) + ", column 1.")
        << text;
    auto commented = parse_statement(text + "\n// trailing note");
    ASSERT_TRUE(commented.has_value()) << text;
    ASSERT_EQ(*commented, *result) << text;
  }
  // The mutations keep enough statements valid for the trailing-text check.
  EXPECT_GT(accepted, iterations / 10);
  std::printf("parser fuzz: %ld inputs, %ld accepted\n", iterations, accepted);
}

// Valid statements written from a tree chosen at random: clauses in random
// order, keywords in random letter case, any white space and comments between
// tokens. Parsing the text must give back exactly that tree.
class StatementWriter {
 public:
  // Keeps a reference to the caller's generator, which must outlive the writer and moves on with
  // each statement.
  explicit StatementWriter(std::mt19937_64& rng) : rng_(rng) {}

  // The helpers append tokens to text_ while they fill in the tree, so the order of the calls is
  // the order of the text. text_ is cleared first because the previous call moved it out.
  std::pair<std::string, ast::Statement> next() {
    text_.clear();
    ast::Statement s;
    // Values 4 and 5 both reach the default, so a third of the statements are MATCH, the kind with
    // the most clauses.
    switch (pick(6)) {
      case 0:
        s = create();
        break;
      case 1:
        s = update();
        break;
      case 2:
        s = remove();
        break;
      case 3:
        s = ingest();
        break;
      default:
        s = match();
    }
    return {std::move(text_), std::move(s)};
  }

 private:
  std::size_t pick(std::size_t n) { return rng_() % n; }
  bool coin() { return rng_() % 2 == 0; }

  // Puts a separator before each token except the first, so tokens cannot fuse. New token kinds
  // must go through here or keyword() to keep that.
  void word(std::string_view w) {
    // The comment entry contains == and ( to show that its contents are skipped. U+00A0 and U+3000
    // must count as white space just like the ASCII ones.
    static const std::vector<std::string> kSpace = {
        " ", " ", "  ", "\n", "\t", "\r\n", " // note == (\n", "\u00a0", "\u3000"};
    if (!text_.empty()) text_ += kSpace[pick(kSpace.size())];
    text_ += w;
  }

  // Expects upper-case ASCII and lowers each letter by chance; digits and the underscore in words
  // like BM25 and AS_OF pass through.
  void keyword(std::string_view upper) {
    std::string w(upper);
    for (char& c : w) {
      if (c >= 'A' && c <= 'Z' && coin()) c = static_cast<char>(c + 32);
    }
    word(w);
  }

  // Several entries resemble keywords or literals, such as matches, Match_1 and true, and must
  // still be read as names. They go through word(), not keyword(), because their letter case is
  // part of the tree.
  std::string name() {
    static const std::vector<std::string> kNames = {"a",  "b1", "name", "zelkor:catalog",
                                                    "Größe", "日本", "_x", "Match_1",
                                                    "AS", "true", "x٣", "matches"};
    std::string n = kNames[pick(kNames.size())];
    word(n);
    return n;
  }

  // The value is written raw between the quotes, so backslashes and line breaks must come back
  // unchanged. No entry may contain a quote, as that would end the literal early.
  std::string string_lit() {
    static const std::vector<std::string> kStrings = {"",  "x", "a b", "line\nbreak",
                                                      "ä \\ // ==", "MATCH"};
    std::string v = kStrings[pick(kStrings.size())];
    word("\"" + v + "\"");
    return v;
  }

  ast::Expr literal() {
    switch (pick(5)) {
      case 0:
        return string_lit();
      case 1: {
        // Gives whole numbers below ten million or the same with up to three decimals, for example
        // 1234567 or 1234.567. The text from format_number() must read back as the identical
        // double.
        const double v = static_cast<double>(rng_() % 10000000) / (coin() ? 1 : 1000);
        word(format_number(v));
        return v;
      }
      case 2:
        // Written with word() because the literals true, false and null are only valid in lower
        // case.
        word("true");
        return true;
      case 3:
        word("false");
        return false;
      default:
        word("null");
        return ast::Null{};
    }
  }

  std::uint64_t count() {
    // Half the counts are below 100, the others range up to 2^53 - 1.
    const std::uint64_t v = coin() ? rng_() % 100 : rng_() % (std::uint64_t{1} << 53);
    word(std::to_string(v));
    return v;
  }

  // A time and how it is written: epoch milliseconds, or a date string whose
  // value comes from the C library.
  std::pair<std::uint64_t, std::string> time() {
    if (coin()) {
      // Stays below 2^48, the first millisecond value the parser refuses.
      const std::uint64_t v = rng_() % (std::uint64_t{1} << 48);
      return {v, std::to_string(v)};
    }
    std::tm tm{};
    // Covers the years 1970 to 9999, the range the parser accepts; tm_year counts from 1900.
    tm.tm_year = static_cast<int>(1970 + pick(8030)) - 1900;
    tm.tm_mon = static_cast<int>(pick(12));
    // Stops at 28 so that the day exists in every month.
    tm.tm_mday = static_cast<int>(1 + pick(28));
    const bool with_time = coin();
    if (with_time) {
      tm.tm_hour = static_cast<int>(pick(24));
      tm.tm_min = static_cast<int>(pick(60));
      tm.tm_sec = static_cast<int>(pick(60));
    }
    const int year = tm.tm_year + 1900;
    const int month = tm.tm_mon + 1;
    const int day = tm.tm_mday;
    std::string text = "\"" + std::to_string(year) + "-" + two(month) + "-" + two(day);
    if (with_time) text += "T" + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec);
    text += "\"";
    // timegm() reads the fields as UTC, which gives a value computed independently of the parser's
    // own date arithmetic. The text already has its quotes, so callers pass it to word().
    return {static_cast<std::uint64_t>(timegm(&tm)) * 1000, text};
  }

  std::vector<ast::Assignment> assignments() {
    std::vector<ast::Assignment> out;
    if (coin()) return out;
    do {
      if (!out.empty()) word(",");
      std::string n = name();
      word("==");
      out.emplace_back(std::move(n), literal());
    } while (coin());
    return out;
  }

  ast::CreateStatement create() {
    keyword("CREATE");
    ast::CreateStatement s;
    s.entity = name();
    s.properties = assignments();
    return s;
  }

  ast::UpdateStatement update() {
    keyword("UPDATE");
    ast::UpdateStatement s;
    s.entity = name();
    s.koid = string_lit();
    s.properties = assignments();
    return s;
  }

  ast::DeleteStatement remove() {
    keyword("DELETE");
    ast::DeleteStatement s;
    s.entity = name();
    s.koid = string_lit();
    return s;
  }

  ast::IngestStatement ingest() {
    keyword("INGEST");
    ast::IngestStatement s;
    s.path = string_lit();
    // Options may repeat and come in any order; the tree only records that each was seen.
    for (int o = static_cast<int>(pick(5)); o > 0; --o) {
      switch (pick(3)) {
        case 0:
          keyword("EXTRACT");
          keyword("TABLES");
          s.extract_tables = true;
          break;
        case 1:
          keyword("EXTRACT");
          keyword("ENTITIES");
          s.extract_entities = true;
          break;
        default:
          keyword("BUILD");
          keyword("RELATIONSHIPS");
          s.build_relationships = true;
      }
    }
    // COMMIT leaves no trace in the tree. It must come last, since an option after it is refused.
    if (coin()) keyword("COMMIT");
    return s;
  }

  ast::MatchStatement match() {
    ast::MatchStatement m;
    keyword("MATCH");
    m.entity = name();
    // Clause 0 (a comparison), 1 (SIMILAR) and 2 (TRAVERSE) may repeat.
    std::vector<int> clauses;
    // Numbers 3 to 9 may appear only once, because the parser refuses a second clause of those
    // kinds.
    for (int c = 0; c < 10; ++c) {
      if (coin()) clauses.push_back(c);
    }
    for (int extra = static_cast<int>(pick(3)); extra > 0; --extra) clauses.push_back(0);
    if (coin()) clauses.push_back(1);
    if (coin()) clauses.push_back(2);
    std::shuffle(clauses.begin(), clauses.end(), rng_);
    // Writes each clause and records it in the same step, so predicates end up in the order of the
    // text and a later SIMILAR or TRAVERSE overwrites the earlier one.
    for (int c : clauses) clause(c, m);
    keyword("RETURN");
    switch (pick(3)) {
      case 0:
        word("*");
        m.projection = ast::ProjectAll{};
        break;
      case 1:
        keyword("EXPLAIN");
        m.projection = ast::ProjectExplain{};
        break;
      default: {
        ast::ProjectFields f;
        do {
          if (!f.fields.empty()) word(",");
          f.fields.push_back(name());
        } while (coin());
        m.projection = f;
      }
    }
    return m;
  }

  void clause(int c, ast::MatchStatement& m) {
    static const std::vector<std::pair<std::string, ast::PredOp>> kOps = {
        {"==", ast::PredOp::Eq}, {"!=", ast::PredOp::Neq}, {">", ast::PredOp::Gt},
        {"<", ast::PredOp::Lt},  {">=", ast::PredOp::Gte}, {"<=", ast::PredOp::Lte}};
    switch (c) {
      case 0: {
        static const std::vector<std::string> kWords = {"WHERE", "AND"};
        keyword(kWords[pick(kWords.size())]);
        ast::Predicate p;
        p.property = name();
        const auto& [op, kind] = kOps[pick(kOps.size())];
        word(op);
        p.op = kind;
        p.value = literal();
        m.predicates.push_back(std::move(p));
        return;
      }
      case 1: {
        keyword("SIMILAR");
        keyword("TO");
        ast::SimilarClause s;
        s.text = string_lit();
        for (int o = static_cast<int>(pick(4)); o > 0; --o) {
          if (coin()) {
            keyword("SCORE");
            keyword("BM25");
            s.bm25 = true;
          } else {
            keyword("USING");
            keyword("EMBEDDING");
            s.embedding = true;
          }
        }
        // Replaces the whole clause, so options of an earlier SIMILAR do not linger.
        m.similar = s;
        return;
      }
      case 2: {
        keyword("TRAVERSE");
        ast::TraverseClause t;
        t.relation = name();
        if (coin()) {
          keyword("DEPTH");
          t.depth = count();
        }
        m.traverse = t;
        return;
      }
      case 3:
        switch (pick(3)) {
          case 0: {
            keyword("AS_OF");
            auto [at, text] = time();
            word(text);
            m.temporal = ast::AsOf{at};
            return;
          }
          case 1: {
            auto from = time();
            auto to = time();
            while (to.first == from.first) to = time();
            // time() writes nothing itself, so the pair can be redrawn and swapped before it
            // reaches the text. Drawing 9 and then 4 yields BETWEEN 4 AND 9, each value keeping
            // its own spelling.
            if (from.first > to.first) std::swap(from, to);
            keyword("BETWEEN");
            word(from.second);
            keyword("AND");
            word(to.second);
            m.temporal = ast::Between{from.first, to.first};
            return;
          }
          default:
            keyword("HISTORICAL");
            m.temporal = ast::Historical{};
            return;
        }
      case 4: {
        keyword("EPISTEMIC");
        ast::EpistemicClause e;
        do {
          if (!e.statuses.empty()) word(",");
          e.statuses.push_back(name());
        } while (coin());
        m.epistemic = e;
        return;
      }
      case 5:
        keyword("SOURCE");
        m.source = string_lit();
        return;
      case 6: {
        ast::JoinClause j;
        if (coin()) {
          keyword("LEFT");
          j.left = true;
        }
        keyword("JOIN");
        j.entity = name();
        keyword("ON");
        j.left_field = name();
        word("==");
        j.right_field = name();
        m.join = j;
        return;
      }
      case 7: {
        keyword("GROUP");
        keyword("BY");
        ast::GroupByClause g;
        do {
          // Looks at both lists, as the item before may have been a field or an aggregate.
          if (!g.fields.empty() || !g.aggregates.empty()) word(",");
          if (coin()) {
            g.fields.push_back(name());
            // In a do-while loop, continue jumps to the condition, so the coin still decides
            // whether another item follows.
            continue;
          }
          // The index is cast to ast::AggFunc, so this order must match the enumerators. Index 0
          // is COUNT, the only one that may take *.
          static const std::vector<std::string> kFuncs = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
          const std::size_t f = pick(kFuncs.size());
          keyword(kFuncs[f]);
          word("(");
          ast::AggCall call{static_cast<ast::AggFunc>(f), std::nullopt};
          if (f == 0 && coin()) {
            word("*");
          } else {
            call.field = name();
          }
          word(")");
          g.aggregates.push_back(call);
        } while (coin());
        m.group_by = g;
        return;
      }
      case 8: {
        keyword("ORDER");
        keyword("BY");
        ast::OrderByClause o;
        do {
          if (!o.keys.empty()) word(",");
          ast::SortKey k;
          if (pick(4) == 0) {
            // COUNT is a keyword, yet ORDER BY accepts it as a field; whatever its letter case,
            // the tree holds "count".
            keyword("COUNT");
            k.field = "count";
          } else {
            k.field = name();
          }
          // Value 0 writes no direction, which must read the same as ASC.
          const std::size_t dir = pick(3);
          if (dir == 1) keyword("ASC");
          if (dir == 2) {
            keyword("DESC");
            k.desc = true;
          }
          o.keys.push_back(k);
        } while (coin());
        m.order_by = o;
        return;
      }
      default:
        keyword("LIMIT");
        m.limit = count();
        // OFFSET is written only directly after LIMIT, the one place where the parser takes it.
        if (coin()) {
          keyword("OFFSET");
          m.offset = count();
        }
        return;
    }
  }

  static std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

  std::mt19937_64& rng_;
  std::string text_;
};

TEST(ParserFuzz, WrittenTreesReadBack) {
  // Runs a quarter of the inputs, 5000 by default.
  const long iterations = fuzz_iterations() / 4;
  std::mt19937_64 rng(fuzz_seed(0x7ee5));
  StatementWriter writer(rng);
  for (long i = 0; i < iterations; ++i) {
    auto [text, want] = writer.next();
    auto got = parse_statement(text);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // parsed result.
    ASSERT_TRUE(got.has_value()) << text << "\n  -> " << got.error().format();
    ASSERT_EQ(*got, want) << text;
    ASSERT_NO_FATAL_FAILURE(check_compiles(want, text));
  }
}

}  // namespace
}  // namespace zelkor::query
