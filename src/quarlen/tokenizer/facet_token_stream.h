#pragma once
// The tokens of one facet value: the root (empty text), then every growing
// prefix of the encoded path, all at position 0 with offsets 0. The path
// a/b/c gives "", "a", "a\0b", "a\0b\0c".

#include <string_view>

#include "quarlen/tokenizer/token.h"

namespace zelkor::quarlen {

class FacetTokenStream : public TokenStream {
 public:
  // `token` is the creator's record, reset to: text empty, offsets 0,
  // position 0, position_length 1. Both arguments outlive the stream.
  FacetTokenStream(std::string_view encoded_path, Token& token) : path_(encoded_path), token_(token) {}

  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  enum class State { RootFacetNotEmitted, UpToPosition, Terminated };
  State state_ = State::RootFacetNotEmitted;
  size_t cursor_ = 0;
  std::string_view path_;
  Token& token_;
};

}  // namespace zelkor::quarlen
