#pragma once
// Text whose tokens the caller computed: replayed as stored, no filter.

#include <string>
#include <string_view>
#include <vector>

#include "quarlen/schema/json_read.h"
#include "quarlen/tokenizer/token.h"

namespace zelkor::quarlen {

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;  // in stream order

  // Compact JSON: {"text":..,"tokens":[{"offset_from":..,"offset_to":..,
  // "position":..,"text":..,"position_length":..}]}.
  std::string to_json() const;
  // The object form, or the members' values as a positional array; every
  // member required, repeated members refused, unknown ones skipped.
  static JsonResult<PreTokenizedString> from_json(std::string_view text);

  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

class PreTokenizedStream : public TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString value) : value_(std::move(value)) {}

  bool advance() override;
  // Only after an advance() that returned true; otherwise the program stops
  // with "TokenStream not initialized. You should call advance() at least once.".
  const Token& token() const override;
  Token& token_mut() override;

 private:
  PreTokenizedString value_;
  size_t current_ = static_cast<size_t>(-1);  // one before the first token
};

}  // namespace zelkor::quarlen
