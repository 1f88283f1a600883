/*
 * Holds tokenizing, text gathering, cosine and Jaccard similarity to exact expected results. Most
 * cases are table rows compared with ==, floats included, so a change in rounding is a failure.
 * The batch form of cosine has no table: random vectors go through it and through the one-pair
 * form, which serves as its reference. The tests share no state, and the random one has a fixed
 * seed, so a failing round can be repeated.
 */
#include "model/scoring.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace zelkor::model {
namespace {

// The set is copied out in iteration order, so a row checks folding, removal of duplicates and
// byte order together: "x2 2x 42" must come out as 2x, 42, x2, because digits sort before letters.
TEST(Tokenize, SplitsLowerCasesAndOrders) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only separators", ", _-", {}},
      {"case folds and dedups", "Hello, hello WORLD", {"hello", "world"}},
      {"underscore hyphen apostrophe separate", "snake_case-word it's", {"case", "it", "s", "snake", "word"}},
      {"digits are token characters, byte order", "x2 2x 42", {"2x", "42", "x2"}},
      {"final sigma", "\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},
      {"sigma inside a word", "\u03a3\u0391\u03a3\u0391", {"\u03c3\u03b1\u03c3\u03b1"}},
      {"dotted capital I expands", "\u0130stanbul", {"i\u0307stanbul"}},
      {"sharp s stays", "Stra\u00dfe", {"stra\u00dfe"}},
      {"precomposed letters", "na\u00efve CAF\u00c9", {"caf\u00e9", "na\u00efve"}},
      {"combining mark separates", "e\u0301x", {"e", "x"}},
      {"alphabetic spacing mark joins", "\u0915\u093f", {"\u0915\u093f"}},
      {"letter number", "\u216b", {"\u217b"}},
      {"other number and non-ASCII digits", "\u00bd \u0663", {"\u00bd", "\u0663"}},
      {"CJK run is one token", "\u65e5\u672c\u8a9e", {"\u65e5\u672c\u8a9e"}},
      {"symbols and emoji separate", "a\u20acb\U0001F600c", {"a", "b", "c"}},
      {"control characters separate", "a\tb\nc\x01" "d", {"a", "b", "c", "d"}},
      {"fullwidth letters", "\uff21\uff22", {"\uff41\uff42"}},
      {"titlecase digraph", "\u01c5", {"\u01c6"}},
      {"invalid UTF-8 separates", "ab\xff" "cd\xc3", {"ab", "cd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TokenSet got = tokenize(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.tokens);
  }
}

// Each gathered text is preceded by a space, the first one too. Key "a" comes before "b" although
// it was set later; its list gives y, skips the integer and goes into the map for z. Type name,
// tags and provenance add nothing.
TEST(KoText, GathersTextLeavesInKeyOrderThenSummary) {
  KnowledgeObject ko;
  ko.metadata.type_name = "Doc";
  ko.metadata.tags = {"tag"};
  ko.properties["b"] = Value::text("x");
  ko.properties["a"] = Value::list({Value::text("y"), Value::integer(3), Value::map({{"k", Value::text("z")}})});
  ko.provenance["note"] = Value::text("ignored");
  EXPECT_EQ(ko_text(ko), " y z x");
  SemanticBlock s;
  s.source = "ignored too";
  ko.semantic = s;
  EXPECT_EQ(ko_text(ko), " y z x");
  ko.semantic->summary = "s";
  EXPECT_EQ(ko_text(ko), " y z x s");

  KnowledgeObject no_text;
  no_text.properties["n"] = Value::integer(1);
  no_text.properties["b"] = Value::bytes("bytes");
  EXPECT_EQ(ko_text(no_text), "");
  // An empty text still brings its space, unlike the integer and the bytes, which are passed over
  // whole.
  no_text.properties["e"] = Value::text("");
  EXPECT_EQ(ko_text(no_text), " ");
}

TEST(CollectText, DeepValuesDoNotExhaustTheStack) {
  Value v = Value::text("leaf");
  for (int i = 0; i < 200000; ++i) {
    Value::List l;
    // Moved in, not given in braces: an initializer list would copy the value, and copying the
    // whole nest at each level costs the square of the depth.
    l.push_back(std::move(v));
    v = Value::list(std::move(l));
  }
  std::string out;
  collect_text(v, out);
  EXPECT_EQ(out, " leaf");
  // Unwind without recursing in the destructor either.
  while (auto* l = v.if_list()) {
    // The item has to leave the list before v is assigned, because v owns the list that l points
    // to. Each turn then frees a single level.
    Value inner = std::move(l->front());
    v = std::move(inner);
  }
}

TEST(Cosine, EdgeCases) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> a;
    std::vector<float> b;
    float expected;
  };
  const std::vector<Case> cases = {
      {{3, 4}, {3, 4}, 1.0f},
      {{1, 0}, {0, 1}, 0.0f},
      {{1, 0}, {-1, 0}, -1.0f},
      {{1, 2}, {1, 2, 3}, 0.0f},
      {{}, {}, 0.0f},
      {{0, 0}, {1, 1}, 0.0f},
      {{1, 1}, {0, 0}, 0.0f},
      // 2 / (√2·√2) rounds to one step above 1: clamped, as the exact
      // cosine is.
      {{1, 1}, {1, 1}, 1.0f},
      {{1, 1}, {-1, -1}, -1.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cosine(c.a, c.b), c.expected);
  }
  // A NaN norm is not zero and goes through to the division.
  EXPECT_TRUE(std::isnan(cosine(std::vector<float>{inf, 1}, std::vector<float>{1, 1})));
}

// cosines gives every vector the bits cosine gives it, whatever the
// dimension (whole blocks of eight items and rests), the number of vectors
// (groups of eight and rests) and the values: ordinary, far apart in size,
// subnormal, zero of either sign, infinite, NaN.
TEST(Cosine, ManyAtOnceEqualOneAtATime) {
  std::mt19937 rng(76);
  std::normal_distribution<float> normal;
  const float inf = std::numeric_limits<float>::infinity();
  auto value = [&](int kind) -> float {
    // Kind 0 takes the remainder by 1, which is 0, so it draws ordinary values only; the other
    // kinds reach all twelve cases.
    switch (rng() % (kind == 0 ? 1 : 12)) {
      case 0: case 1: case 2: case 3: return normal(rng);
      case 4: return normal(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 120) - 60);
      case 5: return normal(rng) * 1e-42f;  // subnormal
      case 6: return 0.0f;
      case 7: return -0.0f;
      case 8: return rng() % 2 ? inf : -inf;
      case 9: return std::numeric_limits<float>::quiet_NaN();
      // Squares of such values are near 1e38, close to the largest float of about 3.4e38, so sums
      // can overflow to infinity.
      case 10: return normal(rng) * 1e19f;
      default: return std::round(normal(rng) * 2.0f);  // ties
    }
  };
  for (int round = 0; round < 400; ++round) {
    const size_t dim = std::array<size_t, 9>{1, 3, 7, 8, 9, 16, 31, 64, 384}[round % 9];
    const size_t count = rng() % 27;
    const int kind = round % 3;  // 0: ordinary values only
    std::vector<float> q(dim);
    for (float& x : q) x = value(kind);
    std::vector<std::vector<float>> vs(count, std::vector<float>(dim));
    for (auto& v : vs) {
      for (float& x : v) x = value(kind);
      // Copies of the query and of the query one step off: near ties.
      if (rng() % 5 == 0) v = q;
      if (rng() % 5 == 0) v[rng() % dim] = std::nextafter(q[0], inf);
    }
    std::vector<const float*> ptrs;
    for (const auto& v : vs) ptrs.push_back(v.data());
    // -7 lies outside the range of a cosine, so a slot left unwritten stands out.
    std::vector<float> out(count, -7.0f);
    cosines(q, ptrs, out);
    for (size_t j = 0; j < count; ++j) {
      const float want = cosine(q, vs[j]);
      uint32_t a = 0;
      uint32_t b = 0;
      // Bits are compared because == would call a NaN different from itself and 0.0 the same as
      // -0.0.
      std::memcpy(&a, &out[j], 4);
      std::memcpy(&b, &want, 4);
      EXPECT_EQ(a, b) << "round " << round << " dim " << dim << " vector " << j << ": " << out[j] << " vs " << want;
    }
  }
}

// Shared tokens over distinct tokens: the last row shares b and d out of a, b, c, d, e, hence 2/5.
// Two empty sets give 0, where the plain quotient would be 0/0.
TEST(Jaccard, EdgeCases) {
  EXPECT_EQ(jaccard({"a", "b"}, {"b", "c"}), 1.0f / 3.0f);
  EXPECT_EQ(jaccard({"a"}, {"a"}), 1.0f);
  EXPECT_EQ(jaccard({"a"}, {}), 0.0f);
  EXPECT_EQ(jaccard({}, {}), 0.0f);
  EXPECT_EQ(jaccard({"a", "b", "c", "d"}, {"b", "d", "e"}), 2.0f / 5.0f);
}

}  // namespace
}  // namespace zelkor::model
