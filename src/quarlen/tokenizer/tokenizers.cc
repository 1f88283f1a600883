/*
 * Produces tokens on demand: advance() on the outermost stream calls inward until a base stream
 * has put the next word into the token record, and the filters then rewrite that record's text in
 * place on the way out. The record and the larger helpers belong to the tokenizers and the streams
 * only refer to them, so a stream must be gone before its tokenizer is destroyed or opens another.
 * Cloning a filter clones what it wraps, down to the base tokenizer.
 */
#include "quarlen/tokenizer/tokenizers.h"

#include <libstemmer.h>

#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "model/token_char.h"

namespace zelkor::quarlen {

namespace {

// The tokenizer has filled the record before this stream exists, so advance() only reports true
// once and then false.
class RawTokenStream : public TokenStream {
 public:
  explicit RawTokenStream(Token& token) : token_(token) {}
  bool advance() override {
    bool first = pending_;
    pending_ = false;
    return first;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  Token& token_;
  bool pending_ = true;
};

// The common walk of the simple and the whitespace stream: `next_char`
// decodes one character at a byte offset, says whether it belongs to a
// token and returns the offset after it.
template <class IsTokenChar>
class CharRunStream : public TokenStream {
 public:
  CharRunStream(std::string_view text, Token& token) : text_(text), token_(token) {}

  // Reads on until a run of token characters ends at a separator or at the end of the text. For
  // "ab, c" the first call stops at the comma and emits bytes 0 to 2, the second skips the space
  // and emits 4 to 5, and the third finds nothing and returns false.
  bool advance() override {
    token_.text.clear();
    token_.position += 1;  // wraps from the largest value to 0
    size_t start = std::string_view::npos;
    while (cursor_ < text_.size()) {
      // The predicate moves cursor_, so the character's own offset is saved first; it may become
      // the token's start or its end.
      size_t at = cursor_;
      bool token_char = IsTokenChar{}(text_, cursor_);
      if (token_char) {
        if (start == std::string_view::npos) start = at;
      } else if (start != std::string_view::npos) {
        return emit(start, at);  // the separator stays consumed
      }
    }
    if (start == std::string_view::npos) return false;
    return emit(start, text_.size());
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  bool emit(size_t from, size_t to) {
    token_.offset_from = from;
    token_.offset_to = to;
    token_.text.append(text_.substr(from, to - from));
    return true;
  }

  std::string_view text_;
  size_t cursor_ = 0;
  Token& token_;
};

struct SimpleChar {
  bool operator()(std::string_view text, size_t& i) const {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // no decoding for ASCII
      ++i;
      return model::is_token_char(c);
    }
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto n = static_cast<int64_t>(text.size());
    auto pos = static_cast<int64_t>(i);
    UChar32 cp;
    // U8_NEXT moves pos forward by at least one byte even over ill-formed input, so the loops that
    // call this come to an end.
    U8_NEXT(s, pos, n, cp);  // cp < 0 for an ill-formed sequence
    i = static_cast<size_t>(pos);
    return cp >= 0 && model::is_token_char(static_cast<char32_t>(cp));
  }
};

struct NonWhitespaceChar {
  // The separators are ASCII bytes, which never occur inside a multi-byte
  // character, so a byte walk gives the same tokens.
  bool operator()(std::string_view text, size_t& i) const {
    char c = text[i++];
    // A byte of a multi-byte character, or one that is not UTF-8, equals none of the five and
    // stays in the token.
    return !(c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ');
  }
};

class SimpleLowerStream : public TokenStream {
 public:
  SimpleLowerStream(std::string_view text, Token& token, std::string& scratch, size_t limit)
      : text_(text), token_(token), scratch_(scratch), limit_(limit) {}

  bool advance() override {
    // Filled once by asking the same function SimpleChar asks, so the fast path and the chain
    // agree on each ASCII character.
    static const std::array<bool, 128> kAsciiTokenChar = [] {
      std::array<bool, 128> t{};
      for (char32_t c = 0; c < 128; ++c) t[c] = model::is_token_char(c);
      return t;
    }();
    const size_t n = text_.size();
    // One turn per word; a word that reaches the limit starts another turn. With a limit of 40,
    // words of 3, 45 and 2 bytes give two tokens, at positions 0 and 2.
    for (;;) {
      token_.text.clear();
      token_.position += 1;  // wraps from the largest value to 0; a dropped token uses its position
      size_t start = std::string_view::npos;
      size_t end = n;
      bool ascii = true;
      while (cursor_ < n) {
        const size_t at = cursor_;
        const auto c = static_cast<unsigned char>(text_[cursor_]);
        bool token_char;
        if (c < 0x80) {
          ++cursor_;
          token_char = kAsciiTokenChar[c];
        } else {
          token_char = SimpleChar{}(text_, cursor_);
          // Only characters inside the word clear the flag. A non-ASCII separator next to an ASCII
          // word leaves it on the short path.
          if (token_char) ascii = false;
        }
        if (token_char) {
          if (start == std::string_view::npos) start = at;
        } else if (start != std::string_view::npos) {
          end = at;  // the separator stays consumed
          break;
        }
      }
      if (start == std::string_view::npos) return false;
      // A dropped token leaves its offsets, as the chain's record does.
      token_.offset_from = start;
      token_.offset_to = end;
      // Measured before lower-casing, which can change the length: U+0130 takes 2 bytes in the
      // text and 3 afterwards. Testing the lowered text would drop other words than the chain
      // does.
      if (end - start >= limit_) continue;
      const std::string_view word = text_.substr(start, end - start);
      if (ascii) {
        token_.text.resize(word.size());
        for (size_t i = 0; i < word.size(); ++i) {
          const char c = word[i];
          token_.text[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
      } else {
        to_lowercase_unicode(word, scratch_);
        // Swapping trades buffers instead of copying, and both keep their capacity for later
        // words. What is left in scratch_ is cleared by the next to_lowercase_unicode call.
        token_.text.swap(scratch_);
      }
      return true;
    }
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  size_t cursor_ = 0;
  Token& token_;
  std::string& scratch_;
  size_t limit_;
};

class RemoveLongFilterStream : public TokenStream {
 public:
  RemoveLongFilterStream(BoxTokenStream inner, size_t limit) : inner_(std::move(inner)), limit_(limit) {}
  bool advance() override {
    while (inner_->advance()) {
      // The limit is exclusive: with 40, a text of 39 bytes passes and one of 40 is skipped.
      if (inner_->token().text.size() < limit_) return true;
    }
    return false;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  BoxTokenStream inner_;
  size_t limit_;
};

class LowerCaserTokenStream : public TokenStream {
 public:
  LowerCaserTokenStream(BoxTokenStream inner, std::string& scratch) : inner_(std::move(inner)), scratch_(scratch) {}
  // Changes the text alone. The offsets still describe the original bytes, so offset_to -
  // offset_from need not equal the size of the text.
  bool advance() override {
    if (!inner_->advance()) return false;
    std::string& text = inner_->token_mut().text;
    bool ascii = true;
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    // For pure ASCII this gives what to_lowercase_unicode would, without decoding or the second
    // buffer.
    if (ascii) {
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    } else {
      to_lowercase_unicode(text, scratch_);
      text.swap(scratch_);
    }
    return true;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  BoxTokenStream inner_;
  std::string& scratch_;
};

class StemmerTokenStream : public TokenStream {
 public:
  StemmerTokenStream(BoxTokenStream inner, sb_stemmer* stemmer) : inner_(std::move(inner)), stemmer_(stemmer) {}
  bool advance() override {
    if (!inner_->advance()) return false;
    std::string& text = inner_->token_mut().text;
    if (text.size() > static_cast<size_t>(INT32_MAX)) return true;  // beyond the stemmer's int sizes
    const sb_symbol* stem =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(text.data()), static_cast<int>(text.size()));
    // Null only when the stemmer runs out of memory: keep the word.
    if (stem != nullptr) {
      // The stem sits in memory owned by the stemmer and is overwritten by its next call, so it is
      // copied out. The length is that of the latest stem and has to be read after the stemming
      // call.
      buffer_.assign(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer_)));
      text.swap(buffer_);
    }
    return true;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  BoxTokenStream inner_;
  sb_stemmer* stemmer_;
  std::string buffer_;
};

}  // namespace

BoxTokenStream RawTokenizer::box_token_stream(std::string_view text) {
  token_.reset();
  token_.text.assign(text);
  token_.offset_to = text.size();
  // Set directly because RawTokenStream, unlike the other base streams, does not step the
  // position.
  token_.position = 0;
  return std::make_unique<RawTokenStream>(token_);
}

// The copy takes the current record along, which does not affect later streams: box_token_stream
// resets it first.
std::unique_ptr<BoxableTokenizer> RawTokenizer::box_clone() const { return std::make_unique<RawTokenizer>(*this); }

BoxTokenStream SimpleTokenizer::box_token_stream(std::string_view text) {
  token_.reset();
  return std::make_unique<CharRunStream<SimpleChar>>(text, token_);
}

std::unique_ptr<BoxableTokenizer> SimpleTokenizer::box_clone() const {
  return std::make_unique<SimpleTokenizer>(*this);
}

BoxTokenStream SimpleLowerTokenizer::box_token_stream(std::string_view text) {
  token_.reset();
  return std::make_unique<SimpleLowerStream>(text, token_, scratch_, limit_);
}
// Built from the limit alone, so the clone starts with an empty record and scratch buffer.
std::unique_ptr<BoxableTokenizer> SimpleLowerTokenizer::box_clone() const {
  return std::make_unique<SimpleLowerTokenizer>(limit_);
}

BoxTokenStream WhitespaceTokenizer::box_token_stream(std::string_view text) {
  token_.reset();
  return std::make_unique<CharRunStream<NonWhitespaceChar>>(text, token_);
}

std::unique_ptr<BoxableTokenizer> WhitespaceTokenizer::box_clone() const {
  return std::make_unique<WhitespaceTokenizer>(*this);
}

// No reset is needed in a filter: opening the inner stream reaches the base tokenizer, which
// resets the record they share.
BoxTokenStream RemoveLongFilterWrapper::box_token_stream(std::string_view text) {
  return std::make_unique<RemoveLongFilterStream>(inner_->box_token_stream(text), limit_);
}

std::unique_ptr<BoxableTokenizer> RemoveLongFilterWrapper::box_clone() const {
  return std::make_unique<RemoveLongFilterWrapper>(inner_->box_clone(), limit_);
}

BoxTokenStream LowerCaserFilter::box_token_stream(std::string_view text) {
  return std::make_unique<LowerCaserTokenStream>(inner_->box_token_stream(text), scratch_);
}

std::unique_ptr<BoxableTokenizer> LowerCaserFilter::box_clone() const {
  return std::make_unique<LowerCaserFilter>(inner_->box_clone());
}

void StemmerFilter::StemmerDeleter::operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }

StemmerFilter::StemmerFilter(std::unique_ptr<BoxableTokenizer> inner)
    : inner_(std::move(inner)), stemmer_(sb_stemmer_new("english", "UTF_8")) {
  // Fails only when memory runs out; nothing sensible can go on without it.
  if (!stemmer_) std::abort();
}

StemmerFilter::~StemmerFilter() = default;

BoxTokenStream StemmerFilter::box_token_stream(std::string_view text) {
  return std::make_unique<StemmerTokenStream>(inner_->box_token_stream(text), stemmer_.get());
}

// Goes through the constructor, which creates a new sb_stemmer, so a clone can stem on another
// thread.
std::unique_ptr<BoxableTokenizer> StemmerFilter::box_clone() const {
  return std::make_unique<StemmerFilter>(inner_->box_clone());
}

// `out` must not hold the bytes that `text` views, since it is cleared before they are read.
// Callers pass a scratch string and swap it with the token text afterwards.
void to_lowercase_unicode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(std::max<size_t>(50, text.size()));
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < n) {
    int64_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // U8_NEXT has already moved i past the ill-formed bytes, so the range from at to i covers
      // exactly what is to be kept.
      out.append(text.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
    } else if (c < 0xC0) {
      // Below U+00C0 only A to Z have a lower-case form; anything else keeps its own bytes, of
      // which there are two from U+0080 on.
      if (c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c - 'A' + 'a'));
      } else {
        out.append(text.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
      }
    } else {
      // The full mapping of this one code point as a string of its own, in
      // the root locale: no neighbour can select a contextual form.
      UChar src[2];
      int32_t len = 0;
      // A code point from U+10000 up takes two UTF-16 units, hence the size of src; len becomes 1
      // or 2.
      U16_APPEND_UNSAFE(src, len, c);
      UChar dst[8];
      UErrorCode err = U_ZERO_ERROR;
      int32_t m = u_strToLower(dst, 8, src, len, "", &err);
      // Warnings do not count as failures, for example when the result leaves no room for a
      // terminator. The loop below is bounded by m and needs none.
      if (U_FAILURE(err)) {
        out.append(text.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
        continue;
      }
      // Converts the UTF-16 result back to UTF-8. For U+0130 m is 2, and the units 0069 and 0307
      // are appended as 1 and 2 bytes.
      for (int32_t k = 0; k < m;) {
        UChar32 lc;
        U16_NEXT_UNSAFE(dst, k, lc);
        char buf[4];
        int32_t bl = 0;
        U8_APPEND_UNSAFE(buf, bl, lc);
        out.append(buf, static_cast<size_t>(bl));
      }
    }
  }
}

}  // namespace zelkor::quarlen
