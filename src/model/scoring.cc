#include "model/scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace {

// The last step of cosine, from its three sums.
float cosine_of_sums(float dot, float na, float nb) {
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  float denom = std::sqrt(na) * std::sqrt(nb);
  // The roundings may carry a vector against itself one step past 1; the
  // exact cosine never leaves [-1, 1], so the clamp only comes closer to it.
  float c = dot / denom;
  if (c > 1.0f) return 1.0f;
  if (c < -1.0f) return -1.0f;
  // One NaN, whichever operand's sign and payload the sums carried.
  if (std::isnan(c)) return std::numeric_limits<float>::quiet_NaN();
  return c;
}

#if defined(__x86_64__)
// Eight vectors at a time, one per lane: each lane multiplies and adds, in
// index order, exactly what cosine does for its vector (single-precision
// operations round alike in a lane and alone), so the bits agree. Blocks of
// eight items are loaded from the eight vectors and transposed, so that one
// register holds item i of every vector.
[[gnu::target("avx"), gnu::always_inline]] inline void cosine_step(__m256& dot, __m256& nb, float x, __m256 y) {
  dot = _mm256_add_ps(dot, _mm256_mul_ps(_mm256_set1_ps(x), y));
  nb = _mm256_add_ps(nb, _mm256_mul_ps(y, y));
}

[[gnu::target("avx")]] void cosines_avx(std::span<const float> q, float na, const float* const* vs, float* out) {
  const size_t n = q.size();
  __m256 dot = _mm256_setzero_ps();
  __m256 nb = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 r0 = _mm256_loadu_ps(vs[0] + i), r1 = _mm256_loadu_ps(vs[1] + i);
    const __m256 r2 = _mm256_loadu_ps(vs[2] + i), r3 = _mm256_loadu_ps(vs[3] + i);
    const __m256 r4 = _mm256_loadu_ps(vs[4] + i), r5 = _mm256_loadu_ps(vs[5] + i);
    const __m256 r6 = _mm256_loadu_ps(vs[6] + i), r7 = _mm256_loadu_ps(vs[7] + i);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    cosine_step(dot, nb, q[i + 0], _mm256_permute2f128_ps(u0, u4, 0x20));
    cosine_step(dot, nb, q[i + 1], _mm256_permute2f128_ps(u1, u5, 0x20));
    cosine_step(dot, nb, q[i + 2], _mm256_permute2f128_ps(u2, u6, 0x20));
    cosine_step(dot, nb, q[i + 3], _mm256_permute2f128_ps(u3, u7, 0x20));
    cosine_step(dot, nb, q[i + 4], _mm256_permute2f128_ps(u0, u4, 0x31));
    cosine_step(dot, nb, q[i + 5], _mm256_permute2f128_ps(u1, u5, 0x31));
    cosine_step(dot, nb, q[i + 6], _mm256_permute2f128_ps(u2, u6, 0x31));
    cosine_step(dot, nb, q[i + 7], _mm256_permute2f128_ps(u3, u7, 0x31));
  }
  for (; i < n; ++i) {
    cosine_step(dot, nb, q[i],
                _mm256_setr_ps(vs[0][i], vs[1][i], vs[2][i], vs[3][i], vs[4][i], vs[5][i], vs[6][i], vs[7][i]));
  }
  alignas(32) float d[8];
  alignas(32) float b[8];
  _mm256_store_ps(d, dot);
  _mm256_store_ps(b, nb);
  for (int j = 0; j < 8; ++j) out[j] = cosine_of_sums(d[j], na, b[j]);
}

bool has_avx() {
  static const bool yes = __builtin_cpu_supports("avx");
  return yes;
}
#endif

}  // namespace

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
  return cosine_of_sums(dot, na, nb);
}

float squared_norm(std::span<const float> a) {
  float na = 0.0f;
  for (const float x : a) {
    float xx = x * x;
    na += xx;
  }
  return na;
}

void cosines(std::span<const float> q, std::span<const float* const> vs, std::span<float> out) {
#if defined(__x86_64__)
  if (!q.empty() && vs.size() >= 2 && has_avx()) {
    cosines(q, squared_norm(q), vs, out);
    return;
  }
#endif
  for (size_t j = 0; j < vs.size(); ++j) out[j] = cosine(q, std::span<const float>(vs[j], q.size()));
}

void cosines(std::span<const float> q, float na, std::span<const float* const> vs, std::span<float> out) {
  static_cast<void>(na);  // only the eight-lane pass takes it
  size_t j = 0;
#if defined(__x86_64__)
  if (!q.empty() && vs.size() >= 2 && has_avx()) {
    for (; j + 8 <= vs.size(); j += 8) cosines_avx(q, na, vs.data() + j, out.data() + j);
    if (vs.size() - j >= 2) {
      // The last few with the last one repeated in the free lanes: eight
      // lanes cost about what one vector alone does.
      std::array<const float*, 8> last;
      std::array<float, 8> got;
      for (size_t i = 0; i < 8; ++i) last[i] = vs[std::min(j + i, vs.size() - 1)];
      cosines_avx(q, na, last.data(), got.data());
      for (; j < vs.size(); ++j) out[j] = got[j % 8];
    }
  }
#endif
  for (; j < vs.size(); ++j) out[j] = cosine(q, std::span<const float>(vs[j], q.size()));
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
