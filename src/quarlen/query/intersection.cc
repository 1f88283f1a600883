/*
 * Builds the cheapest scorer that yields the documents common to a list. It sorts the children,
 * moves them onto their first shared document, which Intersection requires at construction, and
 * then picks the variant by the types of the two leaders.
 */
#include "quarlen/query/intersection.h"

#include <algorithm>

#include "quarlen/query/empty_scorer.h"

namespace zelkor::quarlen::query {

BoxedScorer intersect_scorers(std::vector<BoxedScorer> scorers, uint32_t doc_count) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers[0]);
  std::stable_sort(scorers.begin(), scorers.end(), [](const BoxedScorer& a, const BoxedScorer& b) {
    return a->cost() < b->cost();
  });
  // No common document can precede the largest current one, so the search starts there.
  DocId candidate = 0;
  for (const auto& s : scorers) candidate = std::max(candidate, s->doc());
  for (size_t i = 0; i < scorers.size() && candidate < TERMINATED;) {
    const DocId d = scorers[i]->seek(candidate);
    if (d > candidate) {
      candidate = d;
      // Children already passed stand on the old candidate and must be asked again. With children
      // at 3 and 7, the candidate is 7; if the first lands on 9, both are then sought to 9.
      i = 0;
    } else {
      ++i;
    }
  }
  if (candidate >= TERMINATED) {
    // A damaged child ends early; keep its error visible.
    for (auto& s : scorers) {
      if (!s->status()) return std::move(s);
    }
    return std::make_unique<EmptyScorer>();
  }
  BoxedScorer first = std::move(scorers[0]);
  BoxedScorer second = std::move(scorers[1]);
  std::vector<BoxedScorer> rest(std::make_move_iterator(scorers.begin() + 2), std::make_move_iterator(scorers.end()));
  // Both leaders must be term scorers because Intersection stores them as one Lead type.
  if (scorer_is<TermScorer>(*first) && scorer_is<TermScorer>(*second)) {
    TermScorer a = std::move(*into_term_scorer(std::move(first)));
    TermScorer b = std::move(*into_term_scorer(std::move(second)));
    return std::make_unique<Intersection<TermScorer>>(std::move(a), std::move(b), std::move(rest), doc_count);
  }
  return std::make_unique<Intersection<BoxedScorer>>(std::move(first), std::move(second), std::move(rest), doc_count);
}

}  // namespace zelkor::quarlen::query
