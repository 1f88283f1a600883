#pragma once
// Tokens, token streams, tokenizers and analyzers: how the text engine turns
// the text of a field into the pieces it indexes.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace zelkor::quarlen {

struct Token {
  size_t offset_from = 0;  // byte offset in the analysed text of the first byte
  size_t offset_to = 0;    // one past the last byte; filters do not change offsets
  // The first token of a stream gets position 0: a stream starts at the
  // largest value and its first step adds 1 with wrap-around.
  size_t position = std::numeric_limits<size_t>::max();
  std::string text;  // the term text after all filters
  size_t position_length = 1;

  // The state every stream opens with; keeps the text's buffer.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<size_t>::max();
    text.clear();
    position_length = 1;
  }
  friend bool operator==(const Token&, const Token&) = default;
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;
  // Moves to the next token; false once the stream is exhausted.
  virtual bool advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // advance(), then the current token, or null when there is none.
  const Token* next() { return advance() ? &token() : nullptr; }
  // Hands every remaining token to `sink`.
  template <class Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }
};

using BoxTokenStream = std::unique_ptr<TokenStream>;

// A tokenizer owns one token record (and the buffers of its filters) that
// every stream it opens borrows: one stream at a time per tokenizer, dropped
// before the next is opened; concurrent work uses clones.
class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  // Resets the token record and opens a stream over `text`, which must
  // outlive the stream.
  virtual BoxTokenStream box_token_stream(std::string_view text) = 0;
  // An independent copy with its own record and buffers.
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

// One tokenizer, possibly wrapped in filters. Copying clones the tokenizer.
class TextAnalyzer {
 public:
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
  TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // See BoxableTokenizer::box_token_stream.
  BoxTokenStream token_stream(std::string_view text) { return tokenizer_->box_token_stream(text); }

 private:
  std::unique_ptr<BoxableTokenizer> tokenizer_;
};

}  // namespace zelkor::quarlen
