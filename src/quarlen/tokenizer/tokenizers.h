#pragma once
// The tokenizers and filters of the registry's four pipelines.
//
//   "raw"         RawTokenizer
//   "default"     SimpleTokenizer -> RemoveLongFilterWrapper(40) -> LowerCaserFilter,
//                 run as one SimpleLowerTokenizer(40)
//   "en_stem"     the "default" pipeline -> StemmerFilter(English)
//   "whitespace"  WhitespaceTokenizer

#include <memory>
#include <string>
#include <string_view>

#include "quarlen/tokenizer/token.h"

struct sb_stemmer;

namespace zelkor::quarlen {

// The whole text as one token at position 0 (an empty text gives one empty
// token).
class RawTokenizer : public BoxableTokenizer {
 public:
  BoxTokenStream box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

// Tokens are runs of token characters (model::is_token_char); everything
// else separates. Bytes that are not UTF-8 separate too.
class SimpleTokenizer : public BoxableTokenizer {
 public:
  BoxTokenStream box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

// Splits at the five ASCII separators tab, line feed, form feed, carriage
// return and space only; every other character belongs to a token.
class WhitespaceTokenizer : public BoxableTokenizer {
 public:
  BoxTokenStream box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
};

// Drops tokens of `limit` bytes or more; a dropped token still used up its
// position. Runs on the text before lower-casing and stemming.
class RemoveLongFilterWrapper : public BoxableTokenizer {
 public:
  RemoveLongFilterWrapper(std::unique_ptr<BoxableTokenizer> inner, size_t limit)
      : inner_(std::move(inner)), limit_(limit) {}
  BoxTokenStream box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
  size_t limit_;
};

// Lower-cases each token code point by code point (to_lowercase_unicode).
class LowerCaserFilter : public BoxableTokenizer {
 public:
  explicit LowerCaserFilter(std::unique_ptr<BoxableTokenizer> inner) : inner_(std::move(inner)) {}
  BoxTokenStream box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  std::unique_ptr<BoxableTokenizer> inner_;
  std::string scratch_;  // exchanged with the token text, never copied
};

// SimpleTokenizer -> RemoveLongFilterWrapper(limit) -> LowerCaserFilter in
// one stream, with the same tokens: the chain costs three virtual calls and
// two copies per token, and a call per character, which an indexer feeding
// it large texts pays on every word. The chain stays the reference it is
// tested against.
class SimpleLowerTokenizer : public BoxableTokenizer {
 public:
  explicit SimpleLowerTokenizer(size_t limit) : limit_(limit) {}
  BoxTokenStream box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  Token token_;
  std::string scratch_;
  size_t limit_;
};

// Replaces each token by its English Snowball stem.
class StemmerFilter : public BoxableTokenizer {
 public:
  explicit StemmerFilter(std::unique_ptr<BoxableTokenizer> inner);
  ~StemmerFilter() override;
  BoxTokenStream box_token_stream(std::string_view text) override;
  std::unique_ptr<BoxableTokenizer> box_clone() const override;

 private:
  struct StemmerDeleter {
    void operator()(sb_stemmer* s) const;
  };
  std::unique_ptr<BoxableTokenizer> inner_;
  std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer_;  // not thread-safe: one per filter
};

// Writes the lower-case form of `text` into `out` (cleared first): below
// U+00C0 the ASCII mapping, above it each code point's full Unicode
// lower-case mapping on its own, without context: a capital sigma always
// becomes σ, never ς, and U+0130 becomes i and U+0307. Bytes that are not
// UTF-8 are copied unchanged.
void to_lowercase_unicode(std::string_view text, std::string& out);

}  // namespace zelkor::quarlen
