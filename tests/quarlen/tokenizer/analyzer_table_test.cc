// One table of texts through every registered analyzer and through the
// object model's similarity tokens, which share the token characters but
// lower-case a whole piece at once (final sigma) where the engine maps code
// point by code point.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model/scoring.h"
#include "quarlen/tokenizer/registry.h"

namespace zelkor::quarlen {
namespace {

using Texts = std::vector<std::string>;

// Runs one table of texts through four analyzers, default_terms and the model's tokenize, and
// compares each result with a column of expected texts. This helper keeps only token texts, in
// stream order, so positions and offsets are not checked here. The analyzers are made once and
// reused for every row, so state left over from one text would show up in a later one.
Texts run(TextAnalyzer& analyzer, const std::string& text) {
  Texts out;
  auto stream = analyzer.token_stream(text);
  stream->process([&out](const Token& t) { out.push_back(t.text); });
  return out;
}

TEST(AnalyzerTable, EveryPipelineAndTheModelTokens) {
  // The two runs sit on either side of the length limit: 40 bytes are dropped by default and
  // en_stem, 39 are kept. The upper-case B also shows that the kept run is still lower-cased.
  const std::string a40(40, 'a');
  const std::string b39(39, 'B');
  std::string e_acute20;  // 20 two-byte characters: 40 bytes
  for (int i = 0; i < 20; ++i) e_acute20 += "\u00c9";
  // Each U+0130 takes two bytes and its lower case three, so 38 bytes pass the limit although the
  // resulting token has 57.
  std::string dotted19;  // 19 × U+0130: 38 bytes, 57 once lower-cased
  std::string dotted19_lower;
  for (int i = 0; i < 19; ++i) {
    dotted19 += "\u0130";
    dotted19_lower += "i\u0307";
  }
  struct Case {
    const char* what;
    std::string text;
    Texts def;
    // Differs from def only where the stemmer cuts an ending, as in "cats" to "cat" or "strasse"
    // to "strass".
    Texts en_stem;
    // Splits at space, tab, CR, LF and form feed only; case, punctuation and 40-byte words come
    // through unchanged.
    Texts whitespace;
    // A set, so order and repeats are lost: the vertical tab row gives six default tokens but just
    // "a" and "b" here.
    std::set<std::string> model;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, {}, {}, {}},
      {"only separators", " ,_-\t", {}, {}, {",_-"}, {}},
      {"punctuation", "Hello, World!", {"hello", "world"}, {"hello", "world"}, {"Hello,", "World!"}, {"hello", "world"}},
      {"underscore apostrophe", "foo_bar don't", {"foo", "bar", "don", "t"}, {"foo", "bar", "don", "t"},
       {"foo_bar", "don't"}, {"bar", "don", "foo", "t"}},
      {"stemming", "Running cats", {"running", "cats"}, {"run", "cat"}, {"Running", "cats"}, {"cats", "running"}},
      {"diaeresis, superscript, digits", "na\u00efve x\u00b2 42", {"na\u00efve", "x\u00b2", "42"},
       {"na\u00efv", "x\u00b2", "42"}, {"na\u00efve", "x\u00b2", "42"}, {"42", "na\u00efve", "x\u00b2"}},
      {"Turkish dotted capital I", "\u0130stanbul", {"i\u0307stanbul"}, {"i\u0307stanbul"}, {"\u0130stanbul"},
       {"i\u0307stanbul"}},
      {"final capital sigma", "\u03a3\u039f\u03a6\u039f\u03a3", {"\u03c3\u03bf\u03c6\u03bf\u03c3"},
       {"\u03c3\u03bf\u03c6\u03bf\u03c3"}, {"\u03a3\u039f\u03a6\u039f\u03a3"}, {"\u03c3\u03bf\u03c6\u03bf\u03c2"}},
      {"combining mark separates", "e\u0301x", {"e", "x"}, {"e", "x"}, {"e\u0301x"}, {"e", "x"}},
      {"CJK run", "\u65e5\u672c\u8a9e \u4e2d\u6587", {"\u65e5\u672c\u8a9e", "\u4e2d\u6587"},
       {"\u65e5\u672c\u8a9e", "\u4e2d\u6587"}, {"\u65e5\u672c\u8a9e", "\u4e2d\u6587"},
       {"\u4e2d\u6587", "\u65e5\u672c\u8a9e"}},
      {"emoji separates", "a\U0001F600b", {"a", "b"}, {"a", "b"}, {"a\U0001F600b"}, {"a", "b"}},
      {"Roman numerals", "\u216b Chapter", {"\u217b", "chapter"}, {"\u217b", "chapter"}, {"\u216b", "Chapter"},
       {"chapter", "\u217b"}},
      {"40 bytes dropped, 39 kept", "x " + a40 + " " + b39, {"x", std::string(39, 'b')},
       {"x", std::string(39, 'b')}, {"x", a40, b39}, {a40, std::string(39, 'b'), "x"}},
      {"40 bytes of two-byte letters dropped", e_acute20 + " y", {"y"}, {"y"}, {e_acute20, "y"},
       {[&] {
          // The model applies no 40-byte limit, so the word that default drops is expected here in
          // lower case.
          std::string s;
          for (int i = 0; i < 20; ++i) s += "\u00e9";
          return s;
        }(),
        "y"}},
      {"length checked before lower-casing", dotted19, {dotted19_lower}, {dotted19_lower}, {dotted19},
       {dotted19_lower}},
      {"vertical tab and no-break space belong to tokens", "a\vb a\u00a0b a\tb",
       {"a", "b", "a", "b", "a", "b"}, {"a", "b", "a", "b", "a", "b"}, {"a\vb", "a\u00a0b", "a", "b"}, {"a", "b"}},
      {"line breaks", "one\r\ntwo\fthree", {"one", "two", "three"}, {"one", "two", "three"},
       {"one", "two", "three"}, {"one", "three", "two"}},
      {"sharp s and capital letters", "STRASSE Stra\u00dfe", {"strasse", "stra\u00dfe"},
       {"strass", "stra\u00dfe"}, {"STRASSE", "Stra\u00dfe"}, {"strasse", "stra\u00dfe"}},
  };
  TokenizerManager registry = TokenizerManager::default_manager();
  // The lookups are dereferenced unchecked, so default_manager must register all four names.
  TextAnalyzer def = *registry.get("default");
  TextAnalyzer stem = *registry.get("en_stem");
  TextAnalyzer ws = *registry.get("whitespace");
  TextAnalyzer raw = *registry.get("raw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(def, c.text), c.def);
    // default_terms must match the default pipeline in order and repeats too, hence the shared
    // column.
    EXPECT_EQ(default_terms(c.text), c.def);
    EXPECT_EQ(run(stem, c.text), c.en_stem);
    EXPECT_EQ(run(ws, c.text), c.whitespace);
    // Raw yields exactly one token for any row, even a single empty one for the empty text.
    EXPECT_EQ(run(raw, c.text), Texts{c.text});
    EXPECT_EQ(model::tokenize(c.text), c.model);
  }
}

}  // namespace
}  // namespace zelkor::quarlen
