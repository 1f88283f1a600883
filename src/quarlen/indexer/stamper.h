#pragma once
// Stamper: the writer's counter of operation stamps, shared with the segment
// updater (which takes one stamp whenever it considers merges). Copies share
// one counter. Stamps are unique and increase in the order they are taken.

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelkor::quarlen::indexer {

using Opstamp = uint64_t;

class Stamper {
 public:
  // The first stamp taken is `first`.
  explicit Stamper(Opstamp first = 0) : counter_(std::make_shared<std::atomic<Opstamp>>(first)) {}

  // Returns the counter's value and advances it by one, atomically.
  Opstamp stamp() const { return counter_->fetch_add(1, std::memory_order_acq_rel); }
  // The stamp the next `stamp` would return (at the moment of the call).
  Opstamp peek() const { return counter_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> counter_;
};

}  // namespace zelkor::quarlen::indexer
