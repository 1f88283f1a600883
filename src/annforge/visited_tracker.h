#pragma once
// Marks of the nodes a layer search has visited, reset in constant time by
// advancing an epoch; the marks are cleared only when the epoch wraps.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zelkor::annforge {

class VisitedTracker {
 public:
  explicit VisitedTracker(size_t count = 0) : marks_(count, 0) {}

  // Starts a new search: every node becomes unvisited.
  void next_epoch() {
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
  }
  // Makes room for `id`, growing to 2·id + 1 marks.
  void ensure(uint64_t id) {
    if (id >= marks_.size()) marks_.resize(2 * id + 1, 0);
  }
  // The caller has made room for `id`.
  bool visited(uint64_t id) const { return marks_[id] == epoch_; }
  void mark(uint64_t id) { marks_[id] = epoch_; }
  // Marks `id` and tells whether it was unvisited; the caller made room.
  bool visit(uint64_t id) {
    if (marks_[id] == epoch_) return false;
    marks_[id] = epoch_;
    return true;
  }
  // Marks the unvisited ones of `ids` and writes them to `fresh`, in
  // order; returns how many. Without a branch on the marks: whether a
  // neighbour was seen is a coin toss to the branch predictor.
  size_t visit_all(const uint32_t* ids, size_t count, uint32_t* fresh) {
    for (size_t i = 0; i < count; ++i) ensure(ids[i]);
    uint32_t* marks = marks_.data();
    const uint32_t epoch = epoch_;
    size_t m = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t id = ids[i];
      const bool seen = marks[id] == epoch;
      marks[id] = epoch;
      fresh[m] = id;
      m += seen ? 0 : 1;
    }
    return m;
  }
  size_t size() const { return marks_.size(); }
  const uint32_t* data() const { return marks_.data(); }

 private:
  std::vector<uint32_t> marks_;
  uint32_t epoch_ = 1;
};

}  // namespace zelkor::annforge
