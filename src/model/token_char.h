#pragma once
// The one token-character class shared by the similarity token sets of the
// object model and the text engine's simple tokenizer: a token written by one
// must be found by the other, so they cannot each keep a copy.

namespace zelkor::model {

// ASCII letters and digits, and any other code point with the Unicode
// property Alphabetic or the general category Nd, Nl or No. Everything else
// (white space, punctuation including '_', '-' and '\'', symbols, emoji,
// controls, marks that are not Alphabetic) separates tokens.
bool is_token_char(char32_t c);

}  // namespace zelkor::model
