#pragma once
// DeleteQueue: the append-only log of delete operations that any number of
// DeleteCursors read, each at its own pace. Pushes land in a writer list;
// the first cursor that has read everything and asks for more moves the
// whole list into a new immutable Block chained after the one it read.
// Blocks behind the slowest cursor are freed: the queue keeps only a weak
// reference to the last block, and each block keeps the next one alive.
//
// Lock order: a block's next lock, then the queue's lock (a flush takes
// both in that order); push and cursor take only the queue's lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

namespace zelkor::quarlen::query {
class Weight;
}

namespace zelkor::quarlen::indexer {

using Opstamp = uint64_t;

// Deletes every document that matches `target` and was added before
// `opstamp`. The weight is built from a term query with scoring off.
struct DeleteOperation {
  Opstamp opstamp = 0;
  std::shared_ptr<const query::Weight> target;
};

struct InnerDeleteQueue;
class Block;

class DeleteCursor {
 public:
  DeleteCursor(std::shared_ptr<Block> block, size_t pos) : block_(std::move(block)), pos_(pos) {}

  // The operation at the cursor, or null when the log is read to its end.
  // The pointer stays valid while this cursor stays on it.
  const DeleteOperation* get();
  // Moves past the current operation; false when there was none.
  bool advance();
  // Advances while the current operation's opstamp is below `target`.
  void skip_to(Opstamp target);

 private:
  // At the end of its block, moves to the next one (making it from the
  // writer list if nobody has); false when there is nothing more to read.
  bool load_block_if_required();

  std::shared_ptr<Block> block_;
  size_t pos_ = 0;
};

// A cloneable handle; every copy is the same queue. Thread-safe.
class DeleteQueue {
 public:
  DeleteQueue();

  void push(DeleteOperation operation);
  // A cursor that reads every operation not yet moved into a block, and
  // every later one.
  DeleteCursor cursor() const;

 private:
  std::shared_ptr<InnerDeleteQueue> inner_;
};

class Block {
 public:
  // Neither Closed nor Writer: only Writer or Closed are ever stored.
  using Writer = std::shared_ptr<InnerDeleteQueue>;
  using Closed = std::shared_ptr<Block>;

  Block(std::vector<DeleteOperation> operations, Writer queue)
      : operations_(std::move(operations)), next_(std::move(queue)) {}
  // Frees a chain of blocks nobody else holds one by one, not by recursion.
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  const std::vector<DeleteOperation>& operations() const { return operations_; }
  // The next block, made from the queue's writer list when it does not
  // exist yet; null when there is nothing to make it from.
  std::shared_ptr<Block> next_block();

 private:
  const std::vector<DeleteOperation> operations_;
  std::shared_mutex next_mu_;
  std::variant<Writer, Closed> next_;  // GUARDED_BY(next_mu_)
};

}  // namespace zelkor::quarlen::indexer
