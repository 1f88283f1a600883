/*
 * Merges sorted sources through a heap of source numbers ordered by the entries cached in heads_.
 * To move on, the top source is popped, advanced, and pushed back if it has more; exhausted
 * sources stay out, so an empty heap means the end. seek must run before anything is read.
 */
#include "storage/segment/merge_iterator.h"

#include <algorithm>

namespace zelkor::storage {

MergingIterator::MergingIterator(std::vector<std::unique_ptr<MergeSource>> sources)
    : sources_(std::move(sources)), heads_(sources_.size()) {
  heap_.reserve(sources_.size());
}

namespace {

// The heap keeps the first entry in merge order on top: `after(a, b)` holds
// when source a's head comes after source b's.
struct After {
  const std::vector<MergeEntry>& heads;
  bool operator()(size_t a, size_t b) const {
    const int c = heads[a].key.compare(heads[b].key);
    if (c != 0) return c > 0;
    // For one key, seq 9 surfaces before seq 7.
    if (heads[a].seq != heads[b].seq) return heads[a].seq < heads[b].seq;
    return a < b;
  }
};

}  // namespace

Status MergingIterator::seek(BytesView key) {
  heap_.clear();
  for (size_t i = 0; i < sources_.size(); ++i) {
    const bool more = ZK_TRY(sources_[i]->seek(key));
    if (!more) continue;
    heads_[i] = sources_[i]->current();
    heap_.push_back(i);
  }
  std::make_heap(heap_.begin(), heap_.end(), After{heads_});
  return {};
}

size_t MergingIterator::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), After{heads_});
  const size_t source = heap_.back();
  heap_.pop_back();
  return source;
}

Status MergingIterator::advance(size_t source) {
  const bool more = ZK_TRY(sources_[source]->next());
  if (!more) return {};
  // A head may change only while its source is off the heap, or the heap order breaks.
  heads_[source] = sources_[source]->current();
  heap_.push_back(source);
  std::push_heap(heap_.begin(), heap_.end(), After{heads_});
  return {};
}

Status MergingIterator::next() { return advance(pop()); }

// The key must not be a view from current(), which lapses once its source moves.
Status MergingIterator::next_key(BytesView key) {
  // The current entry is passed over without a look: it may have been taken.
  ZK_CHECK(advance(pop()));
  while (!heap_.empty() && heads_[heap_.front()].key == key) ZK_CHECK(advance(pop()));
  return {};
}

Result<bool> VersionListSource::seek(BytesView key) {
  // The binary search needs sorted entries and lands on the key's newest version.
  pos_ = static_cast<size_t>(
      std::partition_point(entries_.begin(), entries_.end(), [&](const SegmentEntry& e) { return e.key < key; }) -
      entries_.begin());
  return pos_ < entries_.size();
}

Result<bool> VersionListSource::next() { return ++pos_ < entries_.size(); }

MergeEntry VersionListSource::current() const {
  const SegmentEntry& e = entries_[pos_];
  return MergeEntry{e.key, e.value, e.seq, e.replica, e.kind};
}

}  // namespace zelkor::storage
