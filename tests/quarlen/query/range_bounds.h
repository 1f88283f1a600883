#pragma once
// Bounds for the range query tests: an open end of a term range and a
// random bound around a value.

#include <utility>

#include "quarlen/common/bounds_range.h"
#include "quarlen/schema/term.h"

namespace zelkor::quarlen::qtest {

using TermBound = Bound<Term>;

// Terms have no default value, so an open end carries a placeholder.
inline TermBound open_end() { return TermBound{TermBound::Kind::Unbounded, Term::with_capacity(0)}; }

// Included, excluded or unbounded, one draw of `rng` each.
template <class T, class Rng>
Bound<T> random_bound(Rng& rng, T v) {
  switch (rng() % 3) {
    case 0: return Bound<T>::included(std::move(v));
    case 1: return Bound<T>::excluded(std::move(v));
    default: return Bound<T>::unbounded();
  }
}

}  // namespace zelkor::quarlen::qtest
