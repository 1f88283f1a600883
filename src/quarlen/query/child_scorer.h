#pragma once
// Combining scorers hold their children either boxed or, for term scorers,
// by value so that the calls are resolved at compile time (TermScorer is
// final). These helpers give both the same spelling.

#include "quarlen/query/doc_set.h"
#include "quarlen/query/term_scorer.h"

namespace zelkor::quarlen::query {

inline Scorer& child(BoxedScorer& s) { return *s; }
inline const Scorer& child(const BoxedScorer& s) { return *s; }
inline TermScorer& child(TermScorer& s) { return s; }
inline const TermScorer& child(const TermScorer& s) { return s; }

// The first failure of `s`, kept in `into` unless one is kept already.
template <class S>
void keep_status(Result<void>& into, const S& s) {
  if (into) {
    if (auto st = child(s).status(); !st) into = std::move(st);
  }
}

// Seeks a term scorer exactly and a boxed one through seek_danger: the bound
// below which the child holds nothing, or Found.
template <class S>
SeekProbe probe(S& s, DocId target) {
  if constexpr (std::is_same_v<S, TermScorer>) {
    if (target >= TERMINATED) return SeekProbe::Beyond(target);
    const DocId d = s.seek(target);
    return d == target ? SeekProbe::Found() : SeekProbe::Beyond(d);
  } else {
    return child(s).seek_danger(target);
  }
}

// Rounds half away from zero and clamps into u32, 0 for NaN.
inline uint32_t estimate_to_u32(double e) {
  if (!(e >= 0.0)) return 0;
  e = std::round(e);
  return e >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(e);
}

}  // namespace zelkor::quarlen::query
