#include <algorithm>
#include <functional>

#include "quarlen/query/boolean_query.h"

namespace zelkor::quarlen::query {
namespace {

// Term scorers carry their decoded block; the list sorts and swaps
// pointers to them, not the blocks. The pointers point into the caller's
// vector, so their order is the order of the query's terms.
struct Cursor {
  TermScorer* term;
  Score max_score;
  TermScorer& scorer() const { return *term; }
  DocId doc() const { return term->doc(); }
};

// Moves the scorer at i towards the end while its successor stands on a
// smaller document, restoring the order after it moved forward.
void restore_order(std::vector<Cursor>& list, size_t i) {
  while (i + 1 < list.size() && list[i + 1].doc() < list[i].doc()) {
    std::swap(list[i], list[i + 1]);
    ++i;
  }
}

// The order a stable sort by document gives. After a scored pivot only the
// scorers that stood on it have moved, so an insertion sort does little
// work, and unlike std::stable_sort it needs no buffer.
void sort_by_doc(std::vector<Cursor>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    for (size_t j = i; j > 0 && list[j].doc() < list[j - 1].doc(); --j) std::swap(list[j], list[j - 1]);
  }
}

// A bound summed in the list's order may round below the same scores summed
// in term order, by at most a few units in the last place per term (all
// terms are non-negative); comparing the bound enlarged by this factor
// never skips a document whose score beats the threshold.
Score with_rounding_slack(Score sum, size_t terms) {
  return sum * (1.0f + static_cast<Score>(terms) * 0x1p-20f);
}

// The scores of the first `len` scorers, all standing on one document,
// added in term order: a document's score must not depend on where pruning
// left the scorers, or the best 10 and every match would disagree in the
// last bit. Those scorers are put in term order in place, which keeps the
// list in document order.
Score score_in_term_order(std::vector<Cursor>& list, size_t len) {
  for (size_t i = 1; i < len; ++i) {
    for (size_t j = i; j > 0 && std::less<TermScorer*>()(list[j].term, list[j - 1].term); --j) {
      std::swap(list[j], list[j - 1]);
    }
  }
  Score score = 0.0f;
  for (size_t i = 0; i < len; ++i) score += list[i].scorer().score();
  return score;
}

void remove_at(std::vector<Cursor>& list, size_t i, Result<void>& failure) {
  if (failure) failure = list[i].scorer().status();
  if (i + 1 != list.size()) list[i] = std::move(list.back());
  list.pop_back();
}

}  // namespace

Result<void> block_wand(std::vector<TermScorer> scorers, Score threshold, const PruningCallback& callback,
                        DocId end) {
  Result<void> failure;
  std::vector<Cursor> list;
  list.reserve(scorers.size());
  for (auto& s : scorers) list.push_back({&s, s.max_score()});
  sort_by_doc(list);
  while (!list.empty()) {
    // Pivot: the first position where the running sum of ceilings exceeds
    // the threshold.
    Score sum = 0.0f;
    size_t p = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      sum += list[i].max_score;
      if (with_rounding_slack(sum, i + 1) > threshold) {
        p = i;
        break;
      }
    }
    if (p == list.size()) break;
    const DocId d = list[p].doc();
    if (d >= end) break;  // TERMINATED too
    size_t len = p + 1;
    while (len < list.size() && list[len].doc() == d) ++len;

    Score bound = 0.0f;
    for (size_t i = 0; i < len; ++i) {
      list[i].scorer().shallow_seek(d);
      bound += list[i].scorer().block_max_score();
    }
    if (with_rounding_slack(bound, len) <= threshold) {
      // No document up to the end of the shortest of these blocks can beat
      // the threshold: move the scorer with the greatest ceiling past it.
      size_t chosen = len - 1;
      for (size_t i = len - 1; i-- > 0;) {
        if (list[i].max_score > list[chosen].max_score) chosen = i;
      }
      DocId target = TERMINATED;
      for (size_t i = 0; i < len; ++i) target = std::min(target, list[i].scorer().last_doc_in_block());
      if (target != TERMINATED) ++target;
      for (size_t i = len; i < list.size(); ++i) target = std::min(target, list[i].doc());
      list[chosen].scorer().seek(target);
      restore_order(list, chosen);
      continue;
    }

    bool aligned = true;
    for (size_t i = p; i-- > 0;) {
      if (list[i].scorer().seek(d) != d) {
        if (list[i].doc() == TERMINATED) {
          remove_at(list, i, failure);
        }
        if (i < list.size()) restore_order(list, i);
        aligned = false;
        break;
      }
    }
    if (!aligned) continue;

    const Score score = score_in_term_order(list, len);
    if (score > threshold) threshold = callback(d, score);

    for (size_t i = 0; i < len; ++i) list[i].scorer().advance();
    for (size_t i = 0; i < list.size();) {
      if (list[i].doc() == TERMINATED) {
        remove_at(list, i, failure);
      } else {
        ++i;
      }
    }
    sort_by_doc(list);
  }
  if (!failure) return failure;
  for (const auto& c : list) {
    if (auto st = c.scorer().status(); !st) return st;
  }
  return {};
}

}  // namespace zelkor::quarlen::query
