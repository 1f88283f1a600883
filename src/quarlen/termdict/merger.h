#pragma once
// The k-way merge of the term streams of several segments: each distinct
// term once, ascending, with the (segment index, ordinal) of every segment
// that holds it, in segment order. The index merger walks it to write the
// merged dictionary.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/fst/union.h"
#include "quarlen/termdict/termdict.h"

namespace zelkor::quarlen::termdict {

class TermMerger {
 public:
  // One streamer per segment; the position in the list is the segment index.
  explicit TermMerger(std::vector<TermStreamer> streamers);

  // Moves to the next term; false once every stream is over (and ever
  // after, also after an error).
  Result<bool> advance();
  // Valid after `advance` returned true.
  std::string_view key() const { return key_; }
  // (segment index, term ordinal), ascending by segment index.
  std::span<const fst::IndexedValue> matching_segments() const { return current_; }
  const TermDictionary& dictionary(size_t segment) const { return dicts_[segment]; }
  size_t num_segments() const { return dicts_.size(); }

 private:
  static fst::Union make_union(std::vector<TermStreamer>& streamers);

  std::vector<TermDictionary> dicts_;
  fst::Union union_;
  std::string key_;
  std::vector<fst::IndexedValue> current_;
  bool done_ = false;
};

}  // namespace zelkor::quarlen::termdict
