/*
 * Merges the streams through a heap that holds at most one pending item from each. A union step
 * pops the smallest key, gathers the equal keys of other streams and advances those streams at
 * once, but keeps the first slot back until the next call because the returned key points into it.
 */
#include "quarlen/fst/union.h"

#include <algorithm>

namespace zelkor::quarlen::fst {

StreamHeap::StreamHeap(std::vector<std::unique_ptr<Streamer>> streams) : streams_(std::move(streams)) {
  heap_.reserve(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    Slot slot{i, std::string(), 0};
    slot.input.reserve(64);
    if (auto r = refill(std::move(slot)); !r) {
      error_ = std::move(r).error();
      return;
    }
  }
}

RawResult<std::optional<Slot>> StreamHeap::pop() {
  if (error_) {
    RawError e = std::move(*error_);
    error_.reset();
    // Drops the slots filled before the constructor failed, so later pops find an empty heap.
    heap_.clear();
    return std::unexpected(std::move(e));
  }
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  Slot slot = std::move(heap_.back());
  heap_.pop_back();
  return slot;
}

RawResult<void> StreamHeap::refill(Slot slot) {
  const auto item = ZK_TRY(streams_[slot.idx]->next());
  if (!item) return {};
  // Copied before the stream moves on, since the item's key is only a view.
  slot.input.assign(item->key);
  slot.output = item->output;
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), greater);
  return {};
}

RawResult<std::optional<Union::Item>> Union::next() {
  if (failed_) return std::nullopt;
  auto fail = [&](RawError e) {
    failed_ = true;
    cur_slot_.reset();
    return std::unexpected(std::move(e));
  };
  if (cur_slot_) {
    Slot slot = std::move(*cur_slot_);
    cur_slot_.reset();
    if (auto r = heap_.refill(std::move(slot)); !r) return fail(std::move(r).error());
  }
  auto first = heap_.pop();
  if (!first) return fail(std::move(first).error());
  if (!*first) return std::nullopt;
  cur_slot_ = std::move(**first);
  outs_.clear();
  outs_.push_back({cur_slot_->idx, cur_slot_->output});
  // If streams 0 and 2 both hold "ab" with outputs 7 and 3, stream 2 pops first and outs_ becomes
  // (2, 3), (0, 7).
  while (heap_.peek_is(cur_slot_->input)) {
    auto same = heap_.pop();
    if (!same) return fail(std::move(same).error());
    outs_.push_back({(*same)->idx, (*same)->output});
    if (auto r = heap_.refill(std::move(**same)); !r) return fail(std::move(r).error());
  }
  return Item{cur_slot_->input, outs_};
}

}  // namespace zelkor::quarlen::fst
