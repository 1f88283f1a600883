/*
 * Checks token streams from the analyzers down to single steps, then lower-casing, facet prefixes,
 * pre-tokenized JSON and the registry of named analyzers. Most tests are tables whose expected
 * tokens include byte offsets and positions. A stream has to be advanced before its token is read,
 * and it refills one record, so the helpers copy tokens out as they go. Each test lets go of a
 * stream before it takes another from the same analyzer.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarlen/tokenizer/facet_token_stream.h"
#include "quarlen/tokenizer/pre_tokenized.h"
#include "quarlen/tokenizer/registry.h"
#include "quarlen/tokenizer/tokenizers.h"

namespace zelkor::quarlen {
namespace {

using namespace std::string_literals;

std::vector<Token> tokens_of(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Token> out;
  auto stream = analyzer.token_stream(text);
  stream->process([&out](const Token& t) { out.push_back(t); });
  return out;
}

// Fixes the position length at 1; a token with another length has to be spelled out as Token{...}.
Token tok(size_t from, size_t to, size_t position, std::string text) {
  return Token{from, to, position, std::move(text), 1};
}

TEST(Tokenizers, PositionsAndByteOffsets) {
  struct Case {
    const char* what;
    TextAnalyzer analyzer;
    std::string text;
    std::vector<Token> want;
  };
  const std::string long_word(40, 'z');
  std::vector<Case> cases;
  cases.push_back({"default", default_analyzer(), "Hello, World!", {tok(0, 5, 0, "hello"), tok(7, 12, 1, "world")}});
  cases.push_back({"simple offsets count bytes", TextAnalyzer(std::make_unique<SimpleTokenizer>()),
                   "na\u00efve x\u00b2 42",
                   {tok(0, 6, 0, "na\u00efve"), tok(7, 10, 1, "x\u00b2"), tok(11, 13, 2, "42")}});
  // The long word fills bytes 3 to 43 and uses up position 1, so "cd" starts at byte 44 with
  // position 2. Renumbering after the drop would close that gap.
  cases.push_back({"a dropped long token keeps its position", default_analyzer(), "ab " + long_word + " Cd",
                   {tok(0, 2, 0, "ab"), tok(44, 46, 2, "cd")}});
  // The source is three bytes long but the lower-cased text is four, so offsets cannot be worked
  // out from the token's text.
  cases.push_back({"offsets of the source survive lower-casing", default_analyzer(), "\u0130x",
                   {tok(0, 3, 0, "i\u0307x")}});
  cases.push_back({"en_stem", en_stem_analyzer(), "Running cats", {tok(0, 7, 0, "run"), tok(8, 12, 1, "cat")}});
  cases.push_back({"whitespace", whitespace_analyzer(), " a\tb\v ", {tok(1, 2, 0, "a"), tok(3, 5, 1, "b\v")}});
  cases.push_back({"raw empty", raw_analyzer(), "", {tok(0, 0, 0, "")}});
  cases.push_back({"raw", raw_analyzer(), "A b", {tok(0, 3, 0, "A b")}});
  // The literal is split after \xff because "c" and "d" are hex digits and would otherwise be read
  // as part of the escape. The bad byte occupies offset 2, so "cd" starts at 3.
  cases.push_back({"invalid UTF-8 separates", default_analyzer(), "ab\xff" "cd", {tok(0, 2, 0, "ab"), tok(3, 5, 1, "cd")}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tokens_of(c.analyzer, c.text), c.want);
  }
}

// Every step of a stream: the record after each advance, the last (failed)
// one included.
std::vector<Token> steps_of(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Token> out;
  auto stream = analyzer.token_stream(text);
  bool more = true;
  // The body runs at least once, so an empty text still gives one record, that of the failed
  // advance.
  while (more) {
    more = stream->advance();
    out.push_back(stream->token());
  }
  return out;
}

TEST(Tokenizers, DefaultStreamStepsAsTheChainOnRandomTexts) {
  // Pieces that reach every branch: ASCII of both cases, separators,
  // letters beyond ASCII whose lower case changes length (U+0130) or not,
  // non-ASCII separators and marks, ill-formed bytes, and runs about the
  // 40-byte limit.
  const std::vector<std::string> pieces = {
      "a", "Z", "q", "7", " ", " ", "-", "_", "'", ".", "\n", "\t", "\u00e9", "\u00c9", "\u0130", "\u03a3", "\u00df",
      "\u01c5", "\u4e2d", "\u0661", "\u00a0", "\u2003", "\u0301", "\U0001f600", "\xff", "\xc3", "\xe4\xb8",
      std::string(39, 'k'), std::string(40, 'K'), std::string(19, 'x') + "\u00e9" + std::string(19, 'y'),
      std::string(13, 'w') + "\u00c9" + std::string(24, 'v')};
  // The fixed seed repeats the same texts on every run. The mixed runs above are 19 + 2 + 19 = 40
  // and 13 + 2 + 24 = 39 bytes, so both sides of the limit are also met with a two-byte letter
  // inside; neighbouring pieces can join into longer words.
  std::mt19937_64 rng(71);
  TextAnalyzer fused = default_analyzer();
  TextAnalyzer chain = default_analyzer_chain();
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Draws 0 to 23 pieces, so empty texts occur too; n is drawn once, before the loop.
    for (size_t i = 0, n = rng() % 24; i < n; ++i) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(::testing::PrintToString(text));
    // Comparing whole records at every step catches differences in position or leftover text that
    // a list of accepted tokens would hide.
    ASSERT_EQ(steps_of(fused, text), steps_of(chain, text));
  }
}

TEST(Tokenizers, StreamsStartBelowZeroAndReuseOneRecord) {
  TextAnalyzer simple(std::make_unique<SimpleTokenizer>());
  auto empty = simple.token_stream("");
  // The position starts at the largest size_t, so the first advance adds one and wraps round to 0.
  EXPECT_EQ(empty->token().position, std::numeric_limits<size_t>::max());
  EXPECT_FALSE(empty->advance());
  EXPECT_EQ(empty->token().position, 0u);  // the failed step still counted
  empty.reset();

  auto stream = simple.token_stream("one two");
  const Token* first = stream->next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "one");
  // This call overwrites what first points to, which is why "one" had to be checked before it.
  const Token* second = stream->next();
  EXPECT_EQ(first, second);  // the same record, refilled
  EXPECT_EQ(second->text, "two");
  EXPECT_EQ(stream->next(), nullptr);
  stream->token_mut().text = "changed";
  EXPECT_EQ(stream->token().text, "changed");
  stream.reset();

  // A new stream starts fresh on the same tokenizer.
  EXPECT_EQ(tokens_of(simple, "x"), std::vector<Token>{tok(0, 1, 0, "x")});

  TextAnalyzer r = raw_analyzer();
  auto rs = r.token_stream("abc");
  EXPECT_TRUE(rs->advance());
  EXPECT_FALSE(rs->advance());
  // Asking again after the end must keep returning false and not yield the text a second time.
  EXPECT_FALSE(rs->advance());
}

TEST(LowerCase, MapsEachCodePointOnItsOwn) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The result may differ in length from the input: U+0130 grows from two bytes to three, while
  // U+1E9E shrinks from three to two. An ill-formed byte is copied through, and the letter after
  // it is still mapped.
  const Case cases[] = {
      {"ABC", "abc"},
      {"\u03a3\u039f\u03a6\u039f\u03a3", "\u03c3\u03bf\u03c6\u03bf\u03c3"},  // never the final form
      {"\u0130", "i\u0307"},
      {"\u00c0\u00d6\u00de", "\u00e0\u00f6\u00fe"},
      {"\u00b5\u00aa", "\u00b5\u00aa"},  // below U+00C0: ASCII mapping only
      {"\u1e9e", "\u00df"},
      {"\u2c6f", "\u0250"},
      {"\U00010400", "\U00010428"},  // Deseret, four bytes
      {"a\xff" "B", "a\xff" "b"},
  };
  // Starts non-empty and is reused for every case, so the function must replace the old contents
  // rather than append to them.
  std::string out = "stale";
  for (const auto& c : cases) {
    to_lowercase_unicode(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(FacetTokenStream, GrowingPrefixesAtPositionZero) {
  struct Case {
    std::string path;
    std::vector<std::string> texts;
  };
  // Paths are split at zero bytes, so the literals need the s suffix; without it the string would
  // end at the first zero. For a, b, c the stream gives the empty root, "a", then "a" and "b"
  // joined by the zero byte, then the whole path.
  const Case cases[] = {
      {"", {""}},
      {"a", {"", "a"}},
      {"a\0b"s, {"", "a", "a\0b"s}},
      {"a\0b\0c"s, {"", "a", "a\0b"s, "a\0b\0c"s}},
      {"\0x"s, {"", "\0x"s}},  // a separator only counts after the cursor
  };
  for (const auto& c : cases) {
    Token token;
    token.position = 0;
    FacetTokenStream stream(c.path, token);
    std::vector<std::string> got;
    stream.process([&](const Token& t) {
      EXPECT_EQ(t.position, 0u);
      EXPECT_EQ(t.offset_from, 0u);
      EXPECT_EQ(t.offset_to, 0u);
      got.push_back(t.text);
    });
    EXPECT_EQ(got, c.texts);
    // process has already used up the stream, so a further advance must fail.
    EXPECT_FALSE(stream.advance());
  }
}

TEST(PreTokenized, JsonRoundTripAndReplay) {
  // The second token has a position gap, a length of 2 and a quote in its text, so a writer or
  // reader that renumbers, assumes 1 or skips escaping fails.
  PreTokenizedString p{"Hi there", {tok(0, 2, 0, "hi"), Token{3, 8, 5, "THERE\"", 2}}};
  std::string json = p.to_json();
  EXPECT_EQ(json,
            R"({"text":"Hi there","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1},)"
            R"({"offset_from":3,"offset_to":8,"position":5,"text":"THERE\"","position_length":2}]})");
  auto back = PreTokenizedString::from_json(json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);

  // Structs may also be written as arrays, with values in field order: offsets, position, text,
  // length.
  auto positional = PreTokenizedString::from_json(R"(["Hi there", [[0, 2, 0, "hi", 1], [3, 8, 5, "THERE\"", 2]]])");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(*positional, p);

  // Keys may come in any order, the unknown "extra" is skipped, and blanks around the object are
  // accepted.
  auto reordered = PreTokenizedString::from_json(
      R"( {"tokens": [], "extra": [1], "text": ""} )");
  ASSERT_TRUE(reordered) << reordered.error().message;
  EXPECT_TRUE(reordered->tokens.empty());

  PreTokenizedStream stream(p);
  std::vector<Token> replayed;
  stream.process([&](const Token& t) { replayed.push_back(t); });
  // Replay must hand back the stored positions, here 0 and 5, without counting them anew.
  EXPECT_EQ(replayed, p.tokens);
}

TEST(PreTokenized, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The messages are compared in full, so any change of wording in the reader shows up here.
  const Case cases[] = {
      {R"({"text": "a", "tokens": [{"offset_from": 0, "offset_to": 1, "position": 0, "text": "a"}]})",
       "missing field `position_length`"},
      {R"({"tokens": []})", "missing field `text`"},
      {R"({"text": "a"})", "missing field `tokens`"},
      {R"({"text": "a", "text": "b", "tokens": []})", "duplicate field `text`"},
      {R"(["a"])", "invalid length 1, expected struct PreTokenizedString with 2 elements"},
      {R"(["a", [[0, 1, 0, "a"]]])", "invalid length 4, expected struct Token with 5 elements"},
      {R"({"text": "a", "tokens": [{"offset_from": -1, "offset_to": 1, "position": 0, "text": "a", "position_length": 1}]})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"text": 1, "tokens": []})", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct PreTokenizedString"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = PreTokenizedString::from_json(c.json);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.error);
  }
  // Text after a complete value and input cut off midway must both be refused; only the refusal is
  // checked, not the message.
  EXPECT_FALSE(PreTokenizedString::from_json(R"({"text": "", "tokens": []} x)"));
  EXPECT_FALSE(PreTokenizedString::from_json(R"({"text": "", "tokens": [})"));
}

TEST(PreTokenizedDeathTest, TokenBeforeAdvanceStops) {
  PreTokenizedStream stream(PreTokenizedString{"a", {tok(0, 1, 0, "a")}});
  // The expected message is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH((void)stream.token(), "TokenStream not initialized. You should call advance\\(\\) at least once.");
}

TEST(TokenizerManager, RegistersInOrderAndHandsOutClones) {
  TokenizerManager m = TokenizerManager::default_manager();
  for (const char* name : {"raw", "default", "en_stem", "whitespace"}) EXPECT_TRUE(m.get(name)) << name;
  // Names are matched by exact case.
  EXPECT_FALSE(m.get("Default"));
  EXPECT_FALSE(m.get("nosuch"));
  EXPECT_FALSE(TokenizerManager().get("default"));

  // Two clones of one name tokenize independently, interleaved.
  TextAnalyzer a = *m.get("default");
  TextAnalyzer b = *m.get("default");
  auto sa = a.token_stream("one two");
  auto sb = b.token_stream("three four");
  ASSERT_TRUE(sa->advance());
  ASSERT_TRUE(sb->advance());
  EXPECT_EQ(sa->token().text, "one");
  EXPECT_EQ(sb->token().text, "three");
  ASSERT_TRUE(sa->advance());
  EXPECT_EQ(sa->token().text, "two");
  // Stepping one clone's stream must leave the other's record as it was.
  EXPECT_EQ(sb->token().text, "three");
  sa.reset();
  sb.reset();

  // A replacement is seen through every copy of the handle; a clone taken
  // before keeps the old pipeline.
  TokenizerManager copy = m;
  TextAnalyzer before = *m.get("default");
  // Registering through the copy has to change what m finds, since both handles share one table.
  copy.register_analyzer("default", whitespace_analyzer());
  TextAnalyzer after = *m.get("default");
  EXPECT_EQ(tokens_of(after, "Hello, World!").size(), 2u);
  // Both pipelines give two tokens here, so the kept comma and capital are what prove the
  // replacement.
  EXPECT_EQ(tokens_of(after, "Hello, World!")[0].text, "Hello,");
  EXPECT_EQ(tokens_of(before, "Hello, World!")[0].text, "hello");
}

TEST(TokenizerManager, ConcurrentLookupsAndRegistrations) {
  TokenizerManager m = TokenizerManager::default_manager();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the handle, and mutable lets it register through that
    // copy.
    threads.emplace_back([m, t]() mutable {
      for (int i = 0; i < 200; ++i) {
        // Only thread 0 registers, 20 times in its 200 rounds, while all four threads keep looking
        // names up.
        if (t == 0 && i % 10 == 0) m.register_analyzer("extra", raw_analyzer());
        TextAnalyzer a = *m.get(t % 2 ? "en_stem" : "default");
        EXPECT_EQ(tokens_of(a, "Cats running").size(), 2u);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, through the original handle, although the name was registered through a
  // thread's copy.
  EXPECT_TRUE(m.get("extra"));
}

}  // namespace
}  // namespace zelkor::quarlen
