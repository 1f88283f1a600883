/*
 * Collects write batches from many threads into groups and has one thread commit each group with a
 * single call. A writer queues a copy of its operations together with the sending half of a reply,
 * then blocks on that reply. The commit thread takes a first request, adds more until a limit or
 * the deadline is reached, runs the commit function and sends each result back. The queue and each
 * reply have their own mutex. Closing the queue refuses new requests but lets those already in it
 * be committed, and a request destroyed unanswered closes its reply, so its writer still wakes.
 */
#include "storage/group_commit.h"

namespace zelkor::storage {

using common::fail;

namespace {

FormatError queue_closed() { return FormatError::io("commit queue closed"); }

// Lowers the waiting-writers gauge on every way out of a write.
class WaitingWriter {
 public:
  explicit WaitingWriter(WriteStats& ws) : ws_(ws) { add(ws_.waiting_writers, 1); }
  ~WaitingWriter() { ws_.waiting_writers.fetch_sub(1, std::memory_order_relaxed); }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;

 private:
  WriteStats& ws_;
};

}  // namespace

// ------------------------------------------------------------------ reply --

void CommitReply::send(Result<uint64_t> r) {
  std::lock_guard lock(mu_);
  // The first outcome stands; a later answer, or one after close(), is dropped.
  if (value_ || closed_) return;
  value_ = std::move(r);
  cv_.notify_all();
}

void CommitReply::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Result<uint64_t> CommitReply::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value() || closed_; });
  // Checked before closed_, so an answer sent ahead of a close still arrives. It is moved out, so
  // wait() is meant to be called once per reply.
  if (value_) return std::move(*value_);
  return fail(queue_closed());
}

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  if (this != &o) {
    // The reply being replaced loses its sender here, so its waiter has to be woken first.
    if (reply_) reply_->close();
    reply_ = std::move(o.reply_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (reply_) reply_->close();
}

void ReplySender::send(Result<uint64_t> r) {
  if (!reply_) return;
  reply_->send(std::move(r));
  // Letting go of the reply makes a second send() do nothing and leaves the destructor nothing to
  // close.
  reply_.reset();
}

uint64_t commit_request_bytes(std::span<const Op> ops) {
  // A Put with a 3-byte key and a 10-byte value counts 13, the same as PutWithId 21. An identity
  // assignment counts a flat 40.
  uint64_t n = 0;
  for (const Op& op : ops) {
    switch (op.tag) {
      case Op::Tag::Put:
        n += op.key.size() + op.value.size();
        break;
      case Op::Tag::Delete:
        n += op.key.size();
        break;
      case Op::Tag::AssignIdentity:
        n += 40;
        break;
      case Op::Tag::PutWithId:
        n += op.key.size() + op.value.size() + 8;
        break;
      case Op::Tag::DeleteWithId:
        n += op.key.size() + 8;
        break;
    }
  }
  return n;
}

// ------------------------------------------------------------------ queue --

bool CommitQueue::push(CommitRequest r) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  items_.push_back(std::move(r));
  cv_.notify_one();
  return true;
}

std::optional<CommitRequest> CommitQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  CommitRequest r = std::move(items_.front());
  items_.pop_front();
  return r;
}

std::optional<CommitRequest> CommitQueue::pop_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The condition is tested even when the deadline has passed, so a zero window still takes what
  // is already queued, without waiting.
  cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  CommitRequest r = std::move(items_.front());
  items_.pop_front();
  return r;
}

void CommitQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ------------------------------------------------------------- committer --

GroupCommitter::GroupCommitter(GroupLimits limits, CommitGroupFn commit, std::shared_ptr<WriteStats> write_stats,
                               std::filesystem::path park_dir)
    : limits_(limits), commit_(std::move(commit)), write_stats_(std::move(write_stats)),
      park_dir_(std::move(park_dir)) {
  // Started in the body, once the members that run() uses are initialised.
  thread_ = std::thread([this] { run(); });
}

GroupCommitter::~GroupCommitter() { close(); }

void GroupCommitter::close() {
  queue_->close();
  // The check lets the destructor follow an explicit close(). The commit function must not call
  // this, as the thread would be joining itself.
  if (thread_.joinable()) thread_.join();
}

void GroupCommitter::run() {
  std::optional<CommitRequest> carried;
  std::vector<CommitRequest> group;
  for (;;) {
    std::optional<CommitRequest> first = carried ? std::move(carried) : queue_->pop();
    // Moving from an optional leaves it engaged, so without the reset the next round would take an
    // emptied request.
    carried.reset();
    if (!first) return;  // closed and drained

    group.clear();
    uint64_t ops = first->ops.size();
    uint64_t bytes = commit_request_bytes(first->ops);
    group.push_back(std::move(*first));
    // Set once per group, so later arrivals do not extend the first writer's wait.
    const auto deadline = std::chrono::steady_clock::now() + limits_.window;
    while (ops < limits_.max_ops && bytes < limits_.max_bytes) {
      std::optional<CommitRequest> next = queue_->pop_until(deadline);
      if (!next) break;
      const uint64_t n_ops = next->ops.size();
      const uint64_t n_bytes = commit_request_bytes(next->ops);
      // Batches are not split. With a limit of 4096, a group at 4000 operations carries a batch of
      // 200 over to start the next group. The first request is not checked, so a batch of 5000 is
      // committed as a group of its own.
      if (ops + n_ops > limits_.max_ops || bytes + n_bytes > limits_.max_bytes) {
        carried = std::move(next);
        break;
      }
      ops += n_ops;
      bytes += n_bytes;
      group.push_back(std::move(*next));
    }

    add(write_stats_->group_requests, group.size());
    add(write_stats_->group_ops, ops);
    raise_max(write_stats_->largest_group, ops);

    // Requests that arrive during this call pile up in the queue and can form the next group, even
    // with a zero window.
    GroupOutcome outcome = commit_(group);
    crash_park("ZELKOR_V2_GROUP_PARK", park_dir_, "after_apply");
    for (size_t i = 0; i < outcome.results.size() && i < group.size(); ++i) {
      group[i].reply.send(std::move(outcome.results[i]));
    }
    crash_park("ZELKOR_V2_GROUP_PARK", park_dir_, "after_ack");
    group.clear();  // requests without a number close their replies here
  }
}

// ----------------------------------------------------------------- writer --

Result<uint64_t> CommitWriter::write(std::span<const Op> ops) {
  if (ops.empty()) return fail(FormatError::invalid("empty write batch"));
  // Shared with the sender, which may still be inside send() when the woken writer returns and
  // drops its own reference.
  auto reply = std::make_shared<CommitReply>();
  CommitRequest request{std::vector<Op>(ops.begin(), ops.end()), ReplySender(reply)};
  if (!queue_->push(std::move(request))) return fail(queue_closed());
  // Counted once queued, so a writer the gauge shows is one the committer can already take.
  WaitingWriter waiting(*write_stats_);
  return reply->wait();
}

}  // namespace zelkor::storage
