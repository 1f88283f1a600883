/*
 * Merges the sorted term dictionaries of several inputs into one and records the new number of
 * each old term. merge_dictionaries opens a stream per present column and hands them to
 * TermMerger, whose heap yields in each round the smallest term and the inputs positioned on it.
 * In a shuffled merge, compute_term_bitset first marks the terms that surviving rows use, and a
 * term that no input keeps is dropped. Table insertions and numbering advance together, so a
 * term's position in the output is its merged ordinal.
 */
#include "quarlen/columnar/merge_dictionary.h"

#include <algorithm>
#include <queue>
#include <string>

#include <fmt/format.h>

#include "quarlen/sstable/writer.h"

namespace zelkor::quarlen::columnar {
namespace {

std::unexpected<IoError> invalid_dictionary_data(std::string message) {
  return io_fail(IoErrorKind::InvalidData, std::move(message));
}

struct TermsWithSegmentOrd {
  sstable::Streamer stream;
  uint32_t segment_ordinal;
};

// The union of the inputs' terms in byte order; for each term the inputs
// holding it, in segment order.
class TermMerger {
 public:
  explicit TermMerger(std::vector<TermsWithSegmentOrd> entries) : entries_(std::move(entries)) {
    for (size_t i = 0; i < entries_.size(); ++i) current_.push_back(i);
  }

  // False at the end of every stream; an error of a stream is returned.
  IoResult<bool> advance() {
    // The streams in current_ supplied the previous term and are outside the heap, so moving them
    // cannot disturb its order; at the start that is all of them. A stream that has ended is not
    // pushed again.
    for (size_t i : current_) {
      if (entries_[i].stream.advance()) {
        heap_.push(i);
      } else {
        ZK_CHECK(entries_[i].stream.status());
      }
    }
    current_.clear();
    if (heap_.empty()) return false;
    current_.push_back(heap_.top());
    heap_.pop();
    while (!heap_.empty() && entries_[heap_.top()].stream.key() == current_term()) {
      current_.push_back(heap_.top());
      heap_.pop();
    }
    return true;
  }

  std::string_view current_term() const { return entries_[current_.front()].stream.key(); }
  // (segment ordinal, its term ordinal) of the inputs holding the term.
  template <class F>
  void for_each_segment(F&& f) const {
    for (size_t i : current_) f(entries_[i].segment_ordinal, entries_[i].stream.term_ord());
  }

 private:
  struct Greater {
    const std::vector<TermsWithSegmentOrd>* entries;
    bool operator()(size_t a, size_t b) const {
      const auto& x = (*entries)[a];
      const auto& y = (*entries)[b];
      // priority_queue puts the largest element on top, so the reversed comparison brings up the
      // smallest term and, among equal terms, the lowest segment ordinal.
      return std::pair(x.stream.key(), x.segment_ordinal) > std::pair(y.stream.key(), y.segment_ordinal);
    }
  };

  std::vector<TermsWithSegmentOrd> entries_;
  // The comparator points at this object's entries_, so a merger must stay where it was built.
  std::priority_queue<size_t, std::vector<size_t>, Greater> heap_{Greater{&entries_}};
  std::vector<size_t> current_;
};

}  // namespace

BitSet compute_term_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive) {
  BitSet terms = BitSet::with_max_value(static_cast<uint32_t>(column.dictionary->num_terms()));
  auto rows = alive.iter();
  while (auto row = rows.next()) {
    const U32Range r = column.ordinals.index.value_row_ids(*row);
    for (uint32_t v = r.start; v < r.end; ++v) terms.insert(static_cast<uint32_t>(column.ordinals.values->get_val(v)));
  }
  return terms;
}

IoResult<std::pair<uint32_t, TermOrdinalMapping>> merge_dictionaries(const std::vector<const BytesColumn*>& columns,
                                                                     const MergeRowOrder& order, Write& sink) {
  TermOrdinalMapping mapping;
  mapping.new_ordinals.resize(columns.size());
  std::vector<TermsWithSegmentOrd> entries;
  for (size_t s = 0; s < columns.size(); ++s) {
    if (columns[s] == nullptr) continue;
    mapping.new_ordinals[s].assign(columns[s]->dictionary->num_terms(), 0);
    // Entries skip absent columns but keep the input's number: with columns A, null, C they carry
    // segment ordinals 0 and 2.
    entries.push_back({ZK_TRY(sstable::StreamerBuilder(columns[s]->dictionary).into_stream()), static_cast<uint32_t>(s)});
  }
  std::vector<std::optional<BitSet>> term_bitsets(columns.size());
  if (const ShuffleMergeOrder* shuffled = order.shuffled()) {
    for (size_t s = 0; s < columns.size(); ++s) {
      if (columns[s] != nullptr && shuffled->alive_bitsets[s]) {
        term_bitsets[s] = compute_term_bitset(*columns[s], *shuffled->alive_bitsets[s]);
      }
    }
  }

  CountingWriter<Write*> out(&sink);
  sstable::Writer writer = sstable::Writer::void_table(out);
  TermMerger merger(std::move(entries));
  std::string last;
  uint64_t next = 0;
  bool first = true;
  while (ZK_TRY(merger.advance())) {
    const std::string_view term = merger.current_term();
    bool keep = order.stack() != nullptr;
    bool too_many = false;
    merger.for_each_segment([&](uint32_t s, uint64_t o) {
      // The bound is tested before the bitset is asked and before the second walk indexes
      // new_ordinals with o.
      if (o >= mapping.new_ordinals[s].size()) too_many = true;
      else if (!term_bitsets[s] || term_bitsets[s]->contains(static_cast<uint32_t>(o))) keep = true;
    });
    if (too_many) return invalid_dictionary_data("a merged column's dictionary holds more terms than it announces");
    // Damaged input tables could repeat or reorder terms.
    if (!first && !(std::string_view(last) < term)) {
      return invalid_dictionary_data("a merged column's dictionary holds its terms out of order");
    }
    first = false;
    last.assign(term);
    if (!keep) continue;
    ZK_CHECK(writer.insert(term));
    // Inputs {a, c} and {b, c} give a=0, b=1, c=2 and the mappings {0, 2} and {1, 2}; if b is
    // dropped, c becomes 1 and both mappings are {0, 1}.
    merger.for_each_segment([&](uint32_t s, uint64_t o) { mapping.new_ordinals[s][o] = next; });
    ++next;
  }
  ZK_CHECK(std::move(writer).finish());
  return std::pair(static_cast<uint32_t>(out.bytes_written()), std::move(mapping));
}

}  // namespace zelkor::quarlen::columnar
