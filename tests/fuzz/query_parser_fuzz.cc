// Query text. The parser ends with a tree or a diagnostic. A tree printed
// back as query text parses to the same tree; a diagnostic names a line and
// column where a token of the text starts, and parsing the same text again
// gives the same diagnostic.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "query/lexer.h"
#include "query/parser.h"

using namespace zelkor::query;

namespace {

// Turns a parsed query back into text and uses that text to test the parser against itself. The
// entry point parses the input once and then takes one of two paths. A tree goes through print,
// which picks the statement kind and builds its text from the small helpers above it, and the
// reparsed result is compared with the first tree. A failure is parsed a second time, and its
// position is looked up among the token starts a separate Lexer reports. The helpers share no
// state, but the text they write must stay within the grammar, since a refused reprint fails the
// check.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};
// Lets Visit{...} take its base types from the lambdas it is given, whose types cannot be written
// out.
template <class... F>
Visit(F...) -> Visit<F...>;

// Strings of the language have no escapes: the parser never yields one
// holding a double quote.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Numbers are written without sign or exponent; a literal too large for a
// double reads as infinity.
std::string number(double v) {
  // The largest double is about 1.8e308, so 1 followed by 400 zeros overflows to infinity again,
  // where to_chars would write the word "inf".
  if (std::isinf(v)) return "1" + std::string(400, '0');
  // Fixed notation without a precision gives the shortest digits that read back to the same
  // double: at most 309 characters for the largest value and under 330 for the tiniest fractions,
  // so 512 is enough.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// An integer is written with its digits, which the lexer reads exactly.
std::string number(const ast::Number& n) {
  // Integers bypass double, which would round those above 2^53: 9007199254740993 would come out
  // ending in 992.
  return std::visit(Visit{[](std::int64_t i) { return std::to_string(i); }, [](double d) { return number(d); }},
                    n.value);
}

std::string expr(const ast::Expr& e) {
  return std::visit(Visit{[](const std::string& s) { return quoted(s); },
                          [](const ast::Number& n) { return number(n); },
                          [](bool b) { return std::string(b ? "true" : "false"); },
                          [](const ast::Null&) { return std::string("null"); }},
                    e);
}

const char* op_text(ast::PredOp op) {
  switch (op) {
    case ast::PredOp::Eq: return "==";
    case ast::PredOp::Neq: return "!=";
    case ast::PredOp::Gt: return ">";
    case ast::PredOp::Lt: return "<";
    case ast::PredOp::Gte: return ">=";
    case ast::PredOp::Lte: return "<=";
  }
  // Reached only by a value that has no case above.
  return "?";
}

std::string agg(const ast::AggCall& c) {
  // Indexed by the enum's numeric value, so the names must keep the order of its enumerators, and
  // a new function needs its name here. A call without a field prints a star, as in COUNT(*).
  static const char* kNames[] = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
  return std::string(kNames[static_cast<int>(c.func)]) + "(" + c.field.value_or("*") + ")";
}

// The callback must return a std::string, because the separator is a plain character pointer. An
// empty list gives an empty string, which the GROUP BY code tests for.
template <class T, class F>
std::string joined(const std::vector<T>& items, F f) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + f(items[i]);
  return out;
}

std::string assignments(const std::vector<ast::Assignment>& props) {
  return joined(props, [](const ast::Assignment& a) { return a.first + " == " + expr(a.second); });
}

std::string print(const ast::MatchStatement& m) {
  std::string out = "MATCH " + m.entity;
  for (size_t i = 0; i < m.predicates.size(); ++i) {
    const auto& p = m.predicates[i];
    // Two predicates print as "WHERE a == 1 AND b > 2".
    out += (i ? " AND " : " WHERE ") + p.property + " " + op_text(p.op) + " " + expr(p.value);
  }
  if (m.similar) {
    out += " SIMILAR TO " + quoted(m.similar->text);
    if (m.similar->bm25) out += " SCORE BM25";
    if (m.similar->embedding) out += " USING EMBEDDING";
  }
  if (m.traverse) {
    out += " TRAVERSE " + m.traverse->relation;
    // An absent depth stays unwritten, since a default written here would appear in the reparsed
    // tree but not in the first.
    if (m.traverse->depth) out += " DEPTH " + std::to_string(*m.traverse->depth);
  }
  if (m.temporal) {
    out += std::visit(
        Visit{[](const ast::AsOf& a) { return " AS_OF " + std::to_string(a.at_ms); },
              [](const ast::Between& b) {
                return " BETWEEN " + std::to_string(b.from_ms) + " AND " + std::to_string(b.to_ms);
              },
              [](const ast::Historical&) { return std::string(" HISTORICAL"); }},
        *m.temporal);
  }
  if (m.epistemic) out += " EPISTEMIC " + joined(m.epistemic->statuses, [](const std::string& s) { return s; });
  if (m.source) out += " SOURCE " + quoted(*m.source);
  if (m.join) {
    out += std::string(m.join->left ? " LEFT" : "") + " JOIN " + m.join->entity + " ON " + m.join->left_field +
           " == " + m.join->right_field;
  }
  if (m.group_by) {
    std::string items = joined(m.group_by->fields, [](const std::string& s) { return s; });
    const std::string calls = joined(m.group_by->aggregates, agg);
    // Fields are written before aggregates, with a comma between only when both exist: "a,
    // COUNT(*)", but just "COUNT(*)" without fields.
    if (!items.empty() && !calls.empty()) items += ", ";
    out += " GROUP BY " + items + calls;
  }
  if (m.order_by) {
    out += " ORDER BY " + joined(m.order_by->keys, [](const ast::SortKey& k) {
             return k.field + (k.desc ? " DESC" : "");
           });
  }
  if (m.limit) out += " LIMIT " + std::to_string(*m.limit);
  if (m.offset) out += " OFFSET " + std::to_string(*m.offset);
  out += " RETURN ";
  out += std::visit(Visit{[](const ast::ProjectAll&) { return std::string("*"); },
                          [](const ast::ProjectExplain&) { return std::string("EXPLAIN"); },
                          [](const ast::ProjectFields& p) {
                            return joined(p.fields, [](const std::string& s) { return s; });
                          }},
                    m.projection);
  return out;
}

std::string print(const ast::Statement& statement) {
  return std::visit(
      Visit{[](const ast::MatchStatement& m) { return print(m); },
            [](const ast::CreateStatement& c) {
              // With no properties the separating space goes too.
              return "CREATE " + c.entity + (c.properties.empty() ? "" : " " + assignments(c.properties));
            },
            [](const ast::UpdateStatement& u) {
              return "UPDATE " + u.entity + " " + quoted(u.koid) +
                     (u.properties.empty() ? "" : " " + assignments(u.properties));
            },
            [](const ast::DeleteStatement& d) { return "DELETE " + d.entity + " " + quoted(d.koid); },
            [](const ast::IngestStatement& i) {
              return "INGEST " + quoted(i.path) + (i.extract_tables ? " EXTRACT TABLES" : "") +
                     (i.extract_entities ? " EXTRACT ENTITIES" : "") +
                     (i.build_relationships ? " BUILD RELATIONSHIPS" : "");
            }},
      statement);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = Parser(text).parse_statement();
  if (first) {
    const std::string printed = print(*first);
    auto again = Parser(printed).parse_statement();
    // Printed before the check below, which ends the run on failure.
    if (!again) std::fprintf(stderr, "printed: %s\n%s\n", printed.c_str(), again.error().format().c_str());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *first);
    return 0;
  }
  auto second = Parser(text).parse_statement();
  // The second error is read only once that parse is known to have failed.
  FUZZ_CHECK(!second && first.error().format() == second.error().format());
  std::set<std::pair<size_t, size_t>> starts;
  Lexer lexer(text);
  for (;;) {
    const Token t = lexer.next_token();
    // Recorded before the Eof test, so a diagnostic at the end of the text also finds its
    // position.
    starts.emplace(lexer.token_line(), lexer.token_col());
    if (t.kind == TokenKind::Eof) break;
  }
  FUZZ_CHECK(starts.contains({first.error().line, first.error().col}));
  return 0;
}
