#pragma once
// Top-k collection of one segment in an order of the caller's: the higher
// score first (a NaN last, -0 with +0), and among equal scores the smaller
// key, a number the caller gives every document (unique within the
// segment), where plain top-k collection ranks equal scores by document.
//
// Pruning needs to know which later documents may still tie their way in.
// The segment is cut into runs, stretches of consecutive documents whose
// keys ascend: within a run the first documents of a score are its
// smallest keys, so once the best n are kept, a later document of the run
// must score strictly above the worst of them. Runs are pruned one at a
// time, in the order of their smallest key, until the next one's smallest
// key lies above the worst kept: no document of it or of any later run can
// then enter on a tie, and one pass over the rest with a strict threshold
// finds what scores higher. With keys in document order the segment is one
// run, and the cost is that of plain top-k collection, however many
// documents share the k-th place's score. Past a budget of runs (keys in
// little order), or after a few runs in a row that add nothing (scores that
// rarely tie), the rest is read in that one pass, which then also passes
// ties: the cost of reading the tied group, as plain collection would.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarlen/query/weight.h"

namespace zelkor::quarlen::collector {

struct KeyedDoc {
  Score score;
  uint32_t key;
  DocId doc;
};

// Whether `a` ranks before `b` in the order above.
bool keyed_before(const KeyedDoc& a, const KeyedDoc& b);

// [from, end) of a segment's documents; `min_key`, the smallest key of the
// run's documents that can be collected.
struct KeyRun {
  DocId from;
  DocId end;
  uint32_t min_key;
};

// A key that no document collected carries (deleted documents may hold it).
inline constexpr uint32_t kNoKey = UINT32_MAX;

// The keys of one segment's documents. `key` by document; a document that
// can never be collected (deleted) holds kNoKey. `runs` cover [0, max_doc)
// in document order; within each, the keys other than kNoKey ascend.
// `by_min_key`: the indexes of `runs` by ascending min_key.
struct SegmentKeys {
  std::span<const uint32_t> key;
  std::span<const KeyRun> runs;
  std::span<const uint32_t> by_min_key;
};

// Cuts `key` (by document, kNoKey where a document can never be collected)
// into maximal runs of ascending keys, as SegmentKeys holds them.
void key_runs(std::span<const uint32_t> key, std::vector<KeyRun>& runs, std::vector<uint32_t>& by_min_key);

// Where an earlier collection stopped: a match that ranks at or before
// (score, a key below key_floor) is left out.
struct KeyCursor {
  Score score;
  uint32_t key_floor;
};

// The best `n` live matches of `weight` in the segment in the order above,
// after `after` when given, unsorted. When n reaches the segment's live
// documents every match is read through the weight's plain iteration.
Result<std::vector<KeyedDoc>> collect_segment_by_key(const query::Weight& weight, const reader::SegmentReader& reader,
                                                     const SegmentKeys& keys, size_t n,
                                                     std::optional<KeyCursor> after);

}  // namespace zelkor::quarlen::collector
