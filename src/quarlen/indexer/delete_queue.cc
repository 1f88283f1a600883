#include "quarlen/indexer/delete_queue.h"

#include <mutex>

namespace zelkor::quarlen::indexer {

struct InnerDeleteQueue {
  std::shared_mutex mu;
  std::vector<DeleteOperation> writer;  // GUARDED_BY(mu), in push order
  std::weak_ptr<Block> last_block;      // GUARDED_BY(mu)
};

namespace {

// Moves the writer list into a new last block; null when it is empty.
// REQUIRES: the caller holds the next lock of the block this one follows.
std::shared_ptr<Block> flush(const std::shared_ptr<InnerDeleteQueue>& queue) {
  std::unique_lock lock(queue->mu);
  if (queue->writer.empty()) return nullptr;
  std::vector<DeleteOperation> operations = std::move(queue->writer);
  queue->writer = {};
  operations.shrink_to_fit();
  auto block = std::make_shared<Block>(std::move(operations), queue);
  queue->last_block = block;
  return block;
}

}  // namespace

Block::~Block() {
  auto* closed = std::get_if<Closed>(&next_);
  if (closed == nullptr) return;
  std::shared_ptr<Block> next = std::move(*closed);
  // Unlinking each sole-owned successor before it dies keeps every
  // destructor call from reaching further down the chain.
  while (next && next.use_count() == 1) {
    std::shared_ptr<Block> after;
    if (auto* c = std::get_if<Closed>(&next->next_)) after = std::move(*c);
    next = std::move(after);
  }
}

std::shared_ptr<Block> Block::next_block() {
  {
    std::shared_lock lock(next_mu_);
    if (auto* closed = std::get_if<Closed>(&next_)) return *closed;
  }
  std::unique_lock lock(next_mu_);
  if (auto* closed = std::get_if<Closed>(&next_)) return *closed;
  std::shared_ptr<Block> block = flush(std::get<Writer>(next_));
  if (block) next_ = block;
  return block;
}

DeleteQueue::DeleteQueue() : inner_(std::make_shared<InnerDeleteQueue>()) {}

void DeleteQueue::push(DeleteOperation operation) {
  std::unique_lock lock(inner_->mu);
  inner_->writer.push_back(std::move(operation));
}

DeleteCursor DeleteQueue::cursor() const {
  {
    std::shared_lock lock(inner_->mu);
    if (auto last = inner_->last_block.lock()) {
      size_t len = last->operations().size();
      return DeleteCursor(std::move(last), len);
    }
  }
  std::unique_lock lock(inner_->mu);
  // Another thread may have made a block in between.
  if (auto last = inner_->last_block.lock()) {
    size_t len = last->operations().size();
    return DeleteCursor(std::move(last), len);
  }
  auto block = std::make_shared<Block>(std::vector<DeleteOperation>{}, inner_);
  inner_->last_block = block;
  return DeleteCursor(std::move(block), 0);
}

bool DeleteCursor::load_block_if_required() {
  if (pos_ < block_->operations().size()) return true;
  std::shared_ptr<Block> next = block_->next_block();
  if (!next) return false;
  block_ = std::move(next);
  pos_ = 0;
  // A flushed block is never empty; the loop only guards the invariant.
  return load_block_if_required();
}

const DeleteOperation* DeleteCursor::get() {
  if (!load_block_if_required()) return nullptr;
  return &block_->operations()[pos_];
}

bool DeleteCursor::advance() {
  if (!load_block_if_required()) return false;
  ++pos_;
  return true;
}

void DeleteCursor::skip_to(Opstamp target) {
  while (const DeleteOperation* op = get()) {
    if (op->opstamp >= target) return;
    advance();
  }
}

}  // namespace zelkor::quarlen::indexer
