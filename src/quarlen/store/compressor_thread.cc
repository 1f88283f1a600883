/*
 * Runs a BlockCompressorImpl on its own thread, fed through a bounded queue. send moves messages
 * into Shared, and the thread takes them in order until the sender closes and the queue is empty,
 * then closes the store. An error or exception ends the thread early; close_receiver then makes
 * later sends fail, and the caller learns the cause by joining. Both sides hold Shared through a
 * shared_ptr.
 */
#include "quarlen/store/compressor_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "quarlen/common/named_thread.h"

namespace zelkor::quarlen::store {

struct DedicatedThreadBlockCompressorImpl::Shared {
  std::mutex mu;
  // Serves both directions, queue full and queue empty, hence notify_all at each change.
  std::condition_variable changed;
  std::deque<std::unique_ptr<BlockCompressorMessage>> queue;  // GUARDED_BY(mu)
  bool sender_closed = false;                // GUARDED_BY(mu)
  bool receiver_gone = false;                // GUARDED_BY(mu)
  // Written by the thread before it ends; read after the join.
  std::optional<IoResult<void>> result;
  // Like `result`, set before the thread ends and read after the join, so it needs no lock.
  bool panicked = false;

  // False (the message dropped) once the thread has stopped receiving.
  bool send(std::unique_ptr<BlockCompressorMessage> msg) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return receiver_gone || queue.size() < kCompressorChannelCapacity; });
    if (receiver_gone) return false;
    queue.push_back(std::move(msg));
    changed.notify_all();
    return true;
  }
  // Null once the sender has closed and the queue is drained.
  std::unique_ptr<BlockCompressorMessage> recv() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return sender_closed || !queue.empty(); });
    // Tested instead of sender_closed, so messages queued before the close are still delivered.
    if (queue.empty()) return nullptr;
    auto msg = std::move(queue.front());
    queue.pop_front();
    changed.notify_all();
    return msg;
  }
  void close_sender() {
    std::lock_guard lock(mu);
    sender_closed = true;
    changed.notify_all();
  }
  // Wakes senders blocked on a full queue; what waits is dropped.
  void close_receiver() {
    std::lock_guard lock(mu);
    receiver_gone = true;
    queue.clear();
    changed.notify_all();
  }
};

namespace {

IoResult<void> handle(BlockCompressorImpl& impl, BlockCompressorMessage& msg) {
  if (auto* w = std::get_if<WriteBlock>(&msg)) return impl.compress_block_and_write(w->block, w->num_docs_in_block);
  return impl.stack(std::get<AppendStore>(msg).reader);
}

// The first failing message ends the loop without impl.close(), so no skip index or footer is
// written after an error.
IoResult<void> run(BlockCompressorImpl& impl, DedicatedThreadBlockCompressorImpl::Shared& shared) {
  while (auto msg = shared.recv()) ZK_CHECK(handle(impl, *msg));
  return impl.close();
}

// An exception leaving a thread would terminate the process, so it becomes a flag here.
// close_receiver must run on both paths, or a sender waiting on a full queue would never wake.
void thread_body(BlockCompressorImpl impl, std::shared_ptr<DedicatedThreadBlockCompressorImpl::Shared> shared) {
  try {
    shared->result = run(impl, *shared);
  } catch (...) {
    shared->panicked = true;
  }
  shared->close_receiver();
}

}  // namespace

IoResult<std::unique_ptr<DedicatedThreadBlockCompressorImpl>> DedicatedThreadBlockCompressorImpl::start(
    BlockCompressorImpl impl) {
  std::unique_ptr<DedicatedThreadBlockCompressorImpl> d(new DedicatedThreadBlockCompressorImpl());
  d->shared_ = std::make_shared<Shared>();
  auto thread = spawn_named_thread(kCompressorThreadName, [impl = std::move(impl), shared = d->shared_]() mutable {
    thread_body(std::move(impl), std::move(shared));
  });
  // On this path join_handle_ is still empty, so the destructor of `d` returns at once.
  if (!thread) return std::unexpected(thread.error());
  d->join_handle_.emplace(std::move(*thread));
  return d;
}

// Without a prior close, the thread still works off the queue and closes the store, but its result
// is dropped.
DedicatedThreadBlockCompressorImpl::~DedicatedThreadBlockCompressorImpl() {
  if (!join_handle_) return;
  shared_->close_sender();
  join_handle_->join();
}

IoResult<void> DedicatedThreadBlockCompressorImpl::send(BlockCompressorMessage msg) {
  if (shared_->send(std::make_unique<BlockCompressorMessage>(std::move(msg)))) return {};
  // A refused message means the thread has ended, so its own error is returned first; the general
  // one below is left for a thread that ended without error.
  ZK_CHECK(harvest_thread_result());
  return io_fail(IoErrorKind::Other, std::string(kUnidentifiedError));
}

IoResult<void> DedicatedThreadBlockCompressorImpl::close() {
  shared_->close_sender();
  return harvest_thread_result();
}

// Joins at most once, so the thread's outcome is handed out a single time; later calls get
// kThreadAlreadyJoined.
IoResult<void> DedicatedThreadBlockCompressorImpl::harvest_thread_result() {
  if (!join_handle_) return io_fail(IoErrorKind::Other, std::string(kThreadAlreadyJoined));
  join_handle_->join();
  join_handle_.reset();
  // Must precede the dereference: after an exception `result` is empty.
  if (shared_->panicked) return io_fail(IoErrorKind::Other, std::string(kThreadPanicked));
  return std::move(*shared_->result);
}

}  // namespace zelkor::quarlen::store
