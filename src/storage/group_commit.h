#pragma once
// Group commit: writers hand their batches to one commit-writer thread,
// which logs every batch that is waiting with a single fsync, applies them
// and answers each writer. The engine uses it only when configured for
// DurabilityMode::GroupCommit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "storage/base/format.h"
#include "storage/base/stats.h"
#include "storage/wal_format.h"

namespace zelkor::storage {

// The one answer to a queued batch: its sequence number or an error. When
// the sending side goes away unanswered, the receiver gets Io "commit queue
// closed".
class CommitReply {
 public:
  void send(Result<uint64_t> r);
  void close();
  Result<uint64_t> wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<uint64_t>> value_;  // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

// The sending side of a CommitReply, owned by the queued request. Dropping
// it unanswered closes the reply.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<CommitReply> reply) : reply_(std::move(reply)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  void send(Result<uint64_t> r);

 private:
  std::shared_ptr<CommitReply> reply_;
};

struct CommitRequest {
  std::vector<Op> ops;
  ReplySender reply;
};

// Bytes a batch counts for the group's byte limit: key and value lengths,
// 8 more per replica id, 40 per identity assignment.
uint64_t commit_request_bytes(std::span<const Op> ops);

// Unbounded multi-producer queue of requests, closed once at shutdown.
class CommitQueue {
 public:
  // False when the queue is closed (the request is dropped, its reply closed).
  bool push(CommitRequest r);
  // The next request; waits without limit. Nullopt: closed and empty.
  std::optional<CommitRequest> pop();
  // The next request if one arrives before `deadline`; nullopt on timeout
  // or when closed and empty.
  std::optional<CommitRequest> pop_until(std::chrono::steady_clock::time_point deadline);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CommitRequest> items_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

struct GroupLimits {
  uint64_t max_ops = 4096;
  uint64_t max_bytes = 16ull << 20;
  std::chrono::nanoseconds window{0};
};

// What the engine did with one group: the answer to each of the first
// results.size() requests, in order (its sequence number, or why it was not
// committed). Requests past results.size() are dropped unanswered.
struct GroupOutcome {
  std::vector<Result<uint64_t>> results;
};

// Numbers, logs (one fsync), applies and, when due, flushes one group,
// taking the engine's locks itself. Runs on the commit-writer thread.
using CommitGroupFn = std::function<GroupOutcome(std::span<const CommitRequest> group)>;

// The commit-writer thread. Started by the engine's open; destroying it
// closes the queue, commits whatever is still queued and joins the thread.
// Park points (ZELKOR_V2_GROUP_PARK, in `park_dir`): "after_fsync" is the
// engine's, inside CommitGroupFn; "after_apply" and "after_ack" are here.
class GroupCommitter {
 public:
  GroupCommitter(GroupLimits limits, CommitGroupFn commit, std::shared_ptr<WriteStats> write_stats,
                 std::filesystem::path park_dir);
  ~GroupCommitter();
  GroupCommitter(const GroupCommitter&) = delete;
  GroupCommitter& operator=(const GroupCommitter&) = delete;

  // Closes the queue and joins the thread after it drained the queue.
  void close();

  const std::shared_ptr<CommitQueue>& queue() const { return queue_; }

 private:
  void run();

  GroupLimits limits_;
  CommitGroupFn commit_;
  std::shared_ptr<WriteStats> write_stats_;
  std::filesystem::path park_dir_;
  std::shared_ptr<CommitQueue> queue_ = std::make_shared<CommitQueue>();
  std::thread thread_;  // joined by close()
};

// A writer's handle on the commit queue; cheap, made per write.
class CommitWriter {
 public:
  CommitWriter(std::shared_ptr<CommitQueue> queue, std::shared_ptr<WriteStats> write_stats)
      : queue_(std::move(queue)), write_stats_(std::move(write_stats)) {}

  // Queues a copy of `ops` and waits, without a time limit, for the answer.
  // Errors: Invalid "empty write batch" (nothing queued), Io "commit queue
  // closed", or the group's error.
  Result<uint64_t> write(std::span<const Op> ops);

 private:
  std::shared_ptr<CommitQueue> queue_;
  std::shared_ptr<WriteStats> write_stats_;
};

}  // namespace zelkor::storage
