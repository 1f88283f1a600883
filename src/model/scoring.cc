#include "model/scoring.h"

#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "model/token_char.h"
#include "model/utf8.h"

// Scores must not depend on whether the target has fused multiply-add.
#pragma GCC optimize("fp-contract=off")

namespace zelkor::model {

namespace {

std::string lower(std::string_view piece) {
  bool ascii = true;
  for (char c : piece) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(piece);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Whole-piece mapping so context-dependent rules (final sigma) apply. ICU
  // strings hold at most 2^31 units, so a piece beyond kChunk bytes (only
  // ever seen in hostile input) is mapped in chunks cut at characters.
  constexpr size_t kChunk = size_t{1} << 28;
  std::string out;
  while (!piece.empty()) {
    size_t n = piece.size() <= kChunk ? piece.size() : floor_char_boundary(piece, kChunk);
    if (n == 0) n = piece.size();  // no boundary found: cannot happen in valid UTF-8
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(piece.data(), static_cast<int32_t>(n)));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    piece.remove_prefix(n);
  }
  return out;
}

}  // namespace

TokenSet tokenize(std::string_view text) {
  TokenSet out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // 64-bit positions: a text beyond 2 GiB must not wrap to a short one.
  auto n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  int64_t start = -1;  // start of the current piece
  while (i < n) {
    int64_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);  // c < 0 for an ill-formed sequence
    bool token = c >= 0 && is_token_char(static_cast<char32_t>(c));
    if (token) {
      if (start < 0) start = at;
    } else if (start >= 0) {
      out.insert(lower(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start))));
      start = -1;
    }
  }
  if (start >= 0) out.insert(lower(text.substr(static_cast<size_t>(start))));
  return out;
}

void collect_text(const Value& v, std::string& out) {
  // Explicit stack of pending values, visited in order; pushed in reverse so
  // the first child is visited first.
  std::vector<const Value*> stack{&v};
  while (!stack.empty()) {
    const Value* cur = stack.back();
    stack.pop_back();
    if (const auto* t = cur->if_text()) {
      out.push_back(' ');
      out += *t;
    } else if (const auto* l = cur->if_list()) {
      for (auto it = l->rbegin(); it != l->rend(); ++it) stack.push_back(&*it);
    } else if (const auto* m = cur->if_map()) {
      for (auto it = m->rbegin(); it != m->rend(); ++it) stack.push_back(&it->second);
    }
  }
}

std::string ko_text(const KnowledgeObject& ko) {
  std::string out;
  for (const auto& [name, value] : ko.properties) collect_text(value, out);
  if (ko.semantic && ko.semantic->summary) {
    out.push_back(' ');
    out += *ko.semantic->summary;
  }
  return out;
}

float cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f;
  float na = 0.0f;
  float nb = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    // Separate multiply and add, never fused, so every build gives the same
    // scores (see the fp-contract setting above).
    float x = a[i];
    float y = b[i];
    float xy = x * y;
    float xx = x * x;
    float yy = y * y;
    dot += xy;
    na += xx;
    nb += yy;
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  float denom = std::sqrt(na) * std::sqrt(nb);
  // The roundings may carry a vector against itself one step past 1; the
  // exact cosine never leaves [-1, 1], so the clamp only comes closer to it.
  float c = dot / denom;
  if (c > 1.0f) return 1.0f;
  if (c < -1.0f) return -1.0f;
  return c;
}

float jaccard(const TokenSet& a, const TokenSet& b) {
  if (a.empty() || b.empty()) return 0.0f;
  size_t inter = 0;
  size_t uni = 0;
  auto ia = a.begin();
  auto ib = b.begin();
  while (ia != a.end() && ib != b.end()) {
    ++uni;
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++inter;
      ++ia;
      ++ib;
    }
  }
  uni += static_cast<size_t>(std::distance(ia, a.end())) +
         static_cast<size_t>(std::distance(ib, b.end()));
  return static_cast<float>(inter) / static_cast<float>(uni);
}

}  // namespace zelkor::model
