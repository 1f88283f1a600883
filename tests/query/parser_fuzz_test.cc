// Randomized statements and mutations of valid ones: the parser must always
// end with a tree or a well-formed diagnostic positioned at a token of the
// text. ZELKOR_FUZZ_ITERS raises the number of inputs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/lexer.h"
#include "query/parser.h"

namespace zelkor::query {
namespace {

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
    "match größe where name != \"ä\" or n < 3.5 return a, b // note",
    "CREATE Person age == 41, active == true, nickname == null",
    "UPDATE Person \"00112233445566778899aabbccddeeff\" name == \"Ann\"",
    "DELETE Person \"00112233445566778899aabbccddeeff\"",
    "INGEST \"/tmp/a.pdf\" EXTRACT TABLES EXTRACT ENTITIES BUILD RELATIONSHIPS COMMIT",
};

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

const std::vector<std::string> kSeparators = {" ", " ", " ", "\n", "", "\t", " // c\n"};

std::string random_statement(std::mt19937_64& rng) {
  std::string out;
  const std::size_t n = rng() % 24;
  for (std::size_t i = 0; i < n; ++i) {
    out += kPieces[rng() % kPieces.size()];
    out += kSeparators[rng() % kSeparators.size()];
  }
  return out;
}

std::string mutate(std::string s, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 7) {
      case 0:  // flip a byte
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:  // insert a random byte
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      case 2:  // delete a range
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
        s.insert(at, s.substr(from, 1 + rng() % 12));
        break;
      }
      default:  // splice with another statement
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
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    const std::size_t at = rng() % s.size();
    if (s[at] == ' ') {
      s.replace(at, 1, kSeparators[rng() % kSeparators.size()] + " ");
    } else if ((s[at] >= 'a' && s[at] <= 'z') || (s[at] >= 'A' && s[at] <= 'Z')) {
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
    out.emplace(lexer.token_line(), lexer.token_col());
    if (t.kind == TokenKind::Eof) return out;
  }
}

long fuzz_iterations() {
  const char* env = std::getenv("ZELKOR_FUZZ_ITERS");
  if (env && *env) return std::max(1L, std::strtol(env, nullptr, 10));
  return 20000;
}

TEST(ParserFuzz, AlwaysATreeOrAWellFormedDiagnostic) {
  const long iterations = fuzz_iterations();
  std::mt19937_64 rng(0x5eed2026);
  const std::set<Code> syntax_codes = {kUnexpectedToken, kExpectedToken, kUnexpectedEnd,
                                       kInvalidComparison, kInvalidTemporalRange};
  long accepted = 0;
  for (long i = 0; i < iterations; ++i) {
    const std::string& seed = kCorpus[rng() % kCorpus.size()];
    const std::string text = i % 3 == 0   ? random_statement(rng)
                             : i % 3 == 1 ? mutate(seed, rng)
                                          : reshape(seed, rng);
    auto result = parse_statement(text);
    auto again = parse_statement(text);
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
      continue;
    }
    ASSERT_EQ(*result, *again) << text;
    ++accepted;
    // Whatever follows a complete statement is reported, never dropped;
    // a trailing comment changes nothing.
    std::size_t lines = 1;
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

}  // namespace
}  // namespace zelkor::query
