// Query text. The parser ends with a tree or a diagnostic; a diagnostic
// names a line and column where a token of the text starts, and parsing the
// same text again gives the same tree or the same diagnostic.

#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "query/lexer.h"
#include "query/parser.h"

using namespace zelkor::query;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = Parser(text).parse_statement();
  auto second = Parser(text).parse_statement();
  FUZZ_CHECK(first.has_value() == second.has_value());
  if (first) {
    FUZZ_CHECK(*first == *second);
    return 0;
  }
  FUZZ_CHECK(first.error().format() == second.error().format());
  std::set<std::pair<size_t, size_t>> starts;
  Lexer lexer(text);
  for (;;) {
    const Token t = lexer.next_token();
    starts.emplace(lexer.token_line(), lexer.token_col());
    if (t.kind == TokenKind::Eof) break;
  }
  FUZZ_CHECK(starts.contains({first.error().line, first.error().col}));
  return 0;
}
