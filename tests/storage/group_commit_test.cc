// Group commit: group formation and limits over a scripted commit step,
// answers and failures, draining at close, and the engine in group-commit
// mode under many threads and SIGKILL.

#include "storage/group_commit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/fault_file_system.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using testing::must_open;
using zelkor::testing::TempDir;
using namespace std::chrono_literals;

// Calls with the same tag produce the same keys, which does not matter to ScriptedCommit: it looks
// only at how many ops a request has.
std::vector<Op> batch_of(size_t n, const std::string& tag = "k") {
  std::vector<Op> ops;
  for (size_t i = 0; i < n; ++i) ops.push_back(Op::put(fmt::format("{}{}", tag, i), "v"));
  return ops;
}

// A commit step scripted by the test: records every group, numbers its
// requests and can hold the first group until released.
class ScriptedCommit {
 public:
  explicit ScriptedCommit(GroupLimits limits = {}) {
    // Created in the constructor body, once the members that the callback reaches through `this`
    // are ready, because the commit step runs on the committer's own thread.
    committer_ = std::make_unique<GroupCommitter>(
        limits, [this](std::span<const CommitRequest> g) { return commit(g); }, stats_, fs::temp_directory_path());
  }

  GroupOutcome commit(std::span<const CommitRequest> group) {
    std::unique_lock lock(mu_);
    std::vector<size_t> sizes;
    for (const auto& r : group) sizes.push_back(r.ops.size());
    // Recorded and announced before the wait below, so that wait_groups can see a group that is
    // still being held. Requests of 4 and 6 ops are recorded as {4, 6}.
    groups_.push_back(sizes);
    cv_.notify_all();
    // Waiting gives up the mutex, so the test can change the script while a group is held. The
    // failure setting is read only after the release and may thus be chosen for the group already
    // in here.
    cv_.wait(lock, [&] { return !hold_; });
    GroupOutcome out;
    // When a failure is scripted, only this many requests get a result, and each of those is the
    // error. With a setting of 2, a group of three yields two errors and leaves the third without
    // a result; with 0 the results stay empty.
    const size_t numbered = fail_after_ ? std::min(*fail_after_, group.size()) : group.size();
    for (size_t i = 0; i < numbered; ++i) {
      const uint64_t seq = next_seq_++;
      if (fail_after_) {
        out.results.push_back(common::fail(FormatError::io("WAL sync: Input/output error")));
      } else {
        out.results.push_back(seq);
      }
    }
    return out;
  }

  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Stays in force for all later groups until another value is set.
  void fail_after(size_t n) {
    std::lock_guard lock(mu_);
    fail_after_ = n;
  }
  // Counts groups that have entered the commit step, finished or not. Returns false if there are
  // still fewer than `n` after 60 seconds.
  bool wait_groups(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return groups_.size() >= n; });
  }
  std::vector<std::vector<size_t>> groups() {
    std::lock_guard lock(mu_);
    return groups_;
  }

  // Queues a request directly, so the test decides the queue order.
  std::shared_ptr<CommitReply> enqueue(std::vector<Op> ops) {
    auto reply = std::make_shared<CommitReply>();
    EXPECT_TRUE(committer_->queue()->push(CommitRequest{std::move(ops), ReplySender(reply)}));
    return reply;
  }
  CommitWriter writer() { return CommitWriter(committer_->queue(), stats_); }
  GroupCommitter& committer() { return *committer_; }
  WriteStats& stats() { return *stats_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::optional<size_t> fail_after_;
  uint64_t next_seq_ = 1;
  std::vector<std::vector<size_t>> groups_;
  std::shared_ptr<WriteStats> stats_ = std::make_shared<WriteStats>();
  std::unique_ptr<GroupCommitter> committer_;  // last: its thread uses the members above
};

TEST(GroupCommitTest, WritersWaitingDuringACommitFormTheNextGroup) {
  ScriptedCommit s;
  s.hold();
  auto w = s.writer();
  auto first = std::async(std::launch::async, [&] { return w.write(batch_of(1)); });
  ASSERT_TRUE(s.wait_groups(1));
  std::vector<std::future<Result<uint64_t>>> rest;
  // These start while the first commit is held, so they can only wait. The gauge reaches 16 with
  // the held writer and these 15.
  for (int i = 0; i < 15; ++i) rest.push_back(std::async(std::launch::async, [&] { return w.write(batch_of(1)); }));
  while (load(s.stats().waiting_writers) < 16) std::this_thread::sleep_for(1ms);
  s.release();

  std::set<uint64_t> seqs;
  auto r = first.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  for (auto& f : rest) {
    auto x = f.get();
    ASSERT_TRUE(x.has_value());
    seqs.insert(*x);
  }
  // Fifteen different numbers with 2 as the lowest and 16 as the highest must be exactly 2 to 16.
  // The order among them depends on which thread queued first and is left open.
  EXPECT_EQ(seqs.size(), 15u);
  EXPECT_EQ(*seqs.begin(), 2u);
  EXPECT_EQ(*seqs.rbegin(), 16u);
  const auto groups = s.groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].size(), 15u);
  EXPECT_EQ(load(s.stats().group_requests), 16u);
  EXPECT_EQ(load(s.stats().group_ops), 16u);
  EXPECT_EQ(load(s.stats().largest_group), 15u);
  EXPECT_EQ(load(s.stats().waiting_writers), 0u);
}

TEST(GroupCommitTest, LimitsCarryTheRequestThatWouldExceedThemToTheNextGroup) {
  struct Case {
    const char* name;
    GroupLimits limits;
    std::vector<size_t> queued;  // op counts, after one held request of 1 op
    std::vector<std::vector<size_t>> groups_after_first;
  };
  // 3000 + 2000 exceeds 4096, so the second request moves on, while 4 + 6 equals the limit of 10
  // and stays together. A request too large by itself is still committed, but alone: 25 ops
  // against a limit of 10, or 5 ops of 3 bytes, 15 in all, against 10 bytes.
  const Case cases[] = {
      {"3000 then 2000 ops with the 4096 default", {}, {3000, 2000}, {{3000}, {2000}}},
      {"exactly reaching the op limit keeps the request", {10, 1 << 20, 0ns}, {4, 6, 1}, {{4, 6}, {1}}},
      {"a request over the op limit goes alone", {10, 1 << 20, 0ns}, {2, 25, 3}, {{2}, {25}, {3}}},
      // Each op counts key "k{i}" + value "v": 3 bytes here.
      {"a request over the byte limit goes alone", {4096, 10, 0ns}, {1, 5, 1}, {{1}, {5}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCommit s(c.limits);
    s.hold();
    // Keeps the committer busy until the whole list is queued. Without it, the grouping would
    // depend on how quickly the requests arrive.
    auto first = s.enqueue(batch_of(1));
    ASSERT_TRUE(s.wait_groups(1));
    std::vector<std::shared_ptr<CommitReply>> replies;
    for (size_t n : c.queued) replies.push_back(s.enqueue(batch_of(n)));
    s.release();
    ASSERT_TRUE(first->wait().has_value());
    for (auto& r : replies) ASSERT_TRUE(r->wait().has_value());
    auto groups = s.groups();
    // Drops the group of the held request, which is the same in each case.
    groups.erase(groups.begin());
    EXPECT_EQ(groups, c.groups_after_first);
  }
}

TEST(GroupCommitTest, EveryNumberedCallerGetsTheGroupErrorAndTheRestSeeAClosedQueue) {
  ScriptedCommit s;
  s.hold();
  auto first = s.enqueue(batch_of(1));
  ASSERT_TRUE(s.wait_groups(1));
  // Set while the group is held, so it applies to that group. A request left without a result is
  // answered with the closed-queue error.
  s.fail_after(0);  // first group: nothing numbered
  s.release();
  auto r0 = first->wait();
  ASSERT_FALSE(r0.has_value());
  EXPECT_EQ(r0.error(), FormatError::io("commit queue closed"));

  s.hold();
  // The setting is still 0 when this group enters the commit step, but it is changed to 2 before
  // the release. Alone in its group, this request is then within the limit, min(2, 1) = 1, and
  // gets the sync error.
  auto a = s.enqueue(batch_of(1));
  ASSERT_TRUE(s.wait_groups(2));
  auto b = s.enqueue(batch_of(1));
  auto c = s.enqueue(batch_of(1));
  auto d = s.enqueue(batch_of(1));
  s.fail_after(2);  // of the group b, c, d only b and c get numbers
  s.release();
  for (auto* r : {&a, &b, &c}) {
    auto x = (*r)->wait();
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error(), FormatError::io("WAL sync: Input/output error"));
  }
  auto xd = d->wait();
  ASSERT_FALSE(xd.has_value());
  EXPECT_EQ(xd.error(), FormatError::io("commit queue closed"));
}

TEST(GroupCommitTest, AnEmptyBatchFailsBeforeAnythingIsQueued) {
  ScriptedCommit s;
  auto r = s.writer().write({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FormatError::invalid("empty write batch"));
  EXPECT_EQ(load(s.stats().waiting_writers), 0u);
  // No recorded group means the commit step was never called for the empty batch.
  EXPECT_TRUE(s.groups().empty());
}

TEST(GroupCommitTest, CloseCommitsWhatIsQueuedAndLaterWritesSeeAClosedQueue) {
  ScriptedCommit s;
  s.hold();
  auto first = s.enqueue(batch_of(1));
  ASSERT_TRUE(s.wait_groups(1));
  std::vector<std::shared_ptr<CommitReply>> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(s.enqueue(batch_of(2)));
  // Runs on another thread because the committer is still held: a close that waits for it on this
  // thread would never reach the release below.
  auto closing = std::async(std::launch::async, [&] { s.committer().close(); });
  // Gives close time to begin while the five requests are still queued. If it begins later, the
  // expectations below hold all the same.
  std::this_thread::sleep_for(20ms);
  s.release();
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(first->wait().has_value());
  for (auto& r : queued) EXPECT_TRUE(r->wait().has_value());
  auto late = s.writer().write(batch_of(1));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), FormatError::io("commit queue closed"));
}

// ---------------------------------------------------------------- engine --

Config group_config(const fs::path& dir) {
  Config c = testing::test_config(dir, 8 << 10);  // flushes from the commit writer
  c.durability = DurabilityMode::GroupCommit;
  return c;
}

TEST(GroupCommitEngineTest, SixteenThreadsShareLogSyncsAndEveryBatchSurvivesReopen) {
  TempDir dir;
  constexpr int kThreads = 16;
  // 16 threads with 40 batches each make 640 batches, the figure that the counts below are
  // compared with.
  constexpr int kBatches = 40;
  Config config = group_config(dir.path());
  // A short window makes the grouping independent of how slow the file
  // system's fsync is.
  config.group_commit_window = std::chrono::microseconds(500);
  {
    auto db = must_open(config);
    ASSERT_TRUE(db);
    // Each thread appends only to its own vector, so no lock is needed; the vectors are read after
    // the join.
    std::vector<std::vector<uint64_t>> seqs(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kBatches; ++i) {
          // The first key is unique to the batch and shows that none is lost. The second is
          // overwritten by each batch of the thread, so its final value shows that they were
          // applied in order.
          auto seq = db->write(std::vector<Op>{Op::put(fmt::format("t{:02}-{:03}", t, i), fmt::format("value-{}", i)),
                                               Op::put(fmt::format("last-{:02}", t), std::to_string(i))});
          if (!seq) {
            failures++;
            continue;
          }
          seqs[t].push_back(*seq);
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);
    std::set<uint64_t> all;
    for (const auto& v : seqs) {
      EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // a thread's batches are numbered in its order
      all.insert(v.begin(), v.end());
    }
    // A batch takes one number however many ops it has: 640 distinct numbers for 1280 ops.
    EXPECT_EQ(all.size(), size_t{kThreads * kBatches});
    const uint64_t syncs = load(db->counters().log_syncs);
    // Fewer syncs than batches is possible only if some sync covered more than one batch.
    EXPECT_LT(syncs, uint64_t{kThreads * kBatches});
    EXPECT_EQ(load(db->write_stats()->group_requests), uint64_t{kThreads * kBatches});
    EXPECT_GT(load(db->write_stats()->largest_group), 2u);
    // Flushes must have happened during the run, so that the reopen below is not served from the
    // log alone.
    EXPECT_GT(load(db->write_stats()->flush_count), 0u);
    EXPECT_EQ(db->background_failures(), 0u) << db->last_background_error();
  }
  // The first database was destroyed at the end of the scope above, so this one has to read
  // everything back from disk.
  auto db = must_open(group_config(dir.path()));
  ASSERT_TRUE(db);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kBatches; ++i) {
      auto v = db->get(fmt::format("t{:02}-{:03}", t, i));
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(*v, std::optional<Bytes>(fmt::format("value-{}", i))) << t << " " << i;
    }
    auto last = db->get(fmt::format("last-{:02}", t));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, std::optional<Bytes>(std::to_string(kBatches - 1)));
  }
}

TEST(GroupCommitEngineTest, AGroupWhoseLogWriteFailsFailsEveryCallerAndLeavesNoTrace) {
  using zelkor::testing::FileFault;
  struct Case {
    FileFault fault;
    const char* error_prefix;
  };
  // The two faults strike different steps of logging a group, and the prefix of the error tells
  // which step failed.
  for (const Case& c : {Case{FileFault::FailSync, "WAL sync: "}, Case{FileFault::ShortWrite, "WAL append: "}}) {
    SCOPED_TRACE(c.error_prefix);
    TempDir dir;
    const Config config = group_config(dir.path());
    auto db = must_open(config);
    ASSERT_TRUE(db);
    // The first batch parks the commit writer after its sync, so that the
    // next three queue up and form one group.
    ::setenv("ZELKOR_V2_GROUP_PARK", "after_fsync", 1);
    auto first = std::async(std::launch::async, [&] { return db->write(std::vector<Op>{Op::put("first", "ok")}); });
    bool parked = false;
    for (int i = 0; i < 1000 && !parked; ++i) {
      // The file is the sign that the writer has parked. It is polled for up to 1000 pauses of 5
      // ms, about five seconds.
      parked = fs::exists(dir / "after_fsync");
      if (!parked) std::this_thread::sleep_for(5ms);
    }
    ::unsetenv("ZELKOR_V2_GROUP_PARK");
    // The variable is already unset while the writer is still parked, so the groups that follow do
    // not stop at the same point.
    ASSERT_TRUE(parked);
    std::vector<std::future<Result<uint64_t>>> grouped;
    for (int i = 0; i < 3; ++i) {
      grouped.push_back(std::async(std::launch::async, [&, i] {
        return db->write(std::vector<Op>{Op::put(fmt::format("lost-{}", i), "v")});
      }));
    }
    // The gauge rises just before a request is queued; the pause lets the
    // last one reach the queue. One that still came later would form a group
    // of its own and succeed, which the checks below allow.
    while (load(db->write_stats()->waiting_writers) < 4) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // Armed only now, when the first batch is past its sync, so the fault can hit only what is
    // logged after it.
    zelkor::testing::fail_next("WAL-000001.log", c.fault);
    // Removing the file lets the parked writer go on.
    fs::remove(dir / "after_fsync");

    auto r = first.get();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::vector<bool> acked;
    for (auto& f : grouped) {
      auto x = f.get();
      // Kept in the order of the keys, so that acked[i] tells what to expect of lost-i, both now
      // and after the reopen.
      acked.push_back(x.has_value());
      if (x) continue;
      EXPECT_EQ(x.error().kind, FormatError::Kind::Io);
      EXPECT_TRUE(x.error().message.starts_with(c.error_prefix)) << x.error().message;
    }
    // At least one of the three must have failed; if all succeeded, the fault was never met and
    // the checks below would prove nothing.
    ASSERT_LT(std::count(acked.begin(), acked.end(), true), 3) << "the fault hit no group";
    // A failed batch is not visible, and the log goes on.
    auto check = [&](Db& d) {
      // A key must be present exactly when its write was acknowledged, so a failed batch that
      // shows up is as wrong as a successful one that is missing.
      for (int i = 0; i < 3; ++i) {
        auto v = d.get(fmt::format("lost-{}", i));
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->has_value(), acked[i]) << i;
      }
    };
    check(*db);
    ASSERT_TRUE(db->write(std::vector<Op>{Op::put("after", "ok")}).has_value());
    // Closed before the same directory is opened again, so that the second pass sees what replay
    // restores.
    db.reset();

    // Nor does any of it come back at replay.
    db = must_open(config);
    ASSERT_TRUE(db);
    check(*db);
    EXPECT_EQ(db->get("first").value(), std::optional<Bytes>("ok"));
    EXPECT_EQ(db->get("after").value(), std::optional<Bytes>("ok"));
  }
}

TEST(GroupCommitEngineTest, WriterHandlesExistOnlyInGroupCommitMode) {
  TempDir dir;
  {
    // Scoped so that this database is closed before the directory is reopened in the other mode.
    auto db = must_open(testing::test_config(dir.path()));
    ASSERT_TRUE(db);
    auto w = db->writer();
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), FormatError::invalid("writer handles require DurabilityMode::GroupCommit"));
  }
  auto db = must_open(group_config(dir.path()));
  ASSERT_TRUE(db);
  auto w = db->writer();
  ASSERT_TRUE(w.has_value());
  auto seq = w->write(std::vector<Op>{Op::put("via", "handle")});
  ASSERT_TRUE(seq.has_value()) << seq.error().display();
  auto v = db->get("via");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, std::optional<Bytes>("handle"));
}

TEST(GroupCommitEngineTest, TheOneShotAppendFailureSwitchIsForPerWriteLoggingOnly) {
  TempDir dir;
  Config config = group_config(dir.path());
  config.wal_fail_next = true;
  auto db = must_open(config);
  ASSERT_TRUE(db);
  // Both writes succeed and are numbered 1 and 2, so the switch neither fails a group commit nor
  // uses up a number.
  for (uint64_t expected : {1u, 2u}) {
    auto seq = db->write(std::vector<Op>{Op::put("k", std::to_string(expected))});
    ASSERT_TRUE(seq.has_value()) << seq.error().display();
    EXPECT_EQ(*seq, expected);
  }
  EXPECT_EQ(*db->get("k"), Bytes("2"));
}

TEST(GroupCommitEngineTest, EveryAcknowledgedBatchSurvivesSigkill) {
  TempDir dir;
  const Config config = group_config(dir.path());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forked before this process opens the database or starts threads in this test. The child opens
  // its own and leaves only through _exit or the kill, so it never runs on into the parent's
  // checks.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto db = Db::open(config);
    // The exit codes 2, 3 and 4 tell a failed open, a failed write and a failed pipe write apart
    // when the child ends on its own.
    if (!db) ::_exit(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0;; ++i) {
          const std::string key = fmt::format("t{:02}-{:06}", t, i);
          // The key goes into the pipe only after its write has succeeded. In the opposite order,
          // a kill between the two steps would report a key that was never acknowledged.
          if (!(*db)->write(std::vector<Op>{Op::put(key, "acked")})) ::_exit(3);
          const std::string line = key + "\n";  // one write below PIPE_BUF: never interleaved
          if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
        }
      });
    }
    // The threads loop without end, so this holds the child here until it is killed.
    for (auto& th : threads) th.join();
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's own write end is closed by now. If it stayed open, the draining read after the
  // kill would never see the end of the pipe and would block.
  std::string acked;
  char buf[4096];
  size_t lines = 0;
  while (lines < 400) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // The pipe ends early if the child dies; the checks after the cleanup then report it.
    if (n <= 0) break;
    acked.append(buf, static_cast<size_t>(n));
    // Counted over the whole text each time, so a line split between two reads counts once its
    // newline has arrived.
    lines = static_cast<size_t>(std::count(acked.begin(), acked.end(), '\n'));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Acknowledgements written before the kill are still in the pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acked.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Checked only after the child has been reaped and the pipe closed, so a failure here leaves
  // neither behind.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << status;
  ASSERT_GE(lines, 400u);

  auto db = must_open(config);
  ASSERT_TRUE(db);
  size_t checked = 0;
  // Takes only lines that end in a newline, so an incomplete key at the end is not looked up.
  for (size_t pos = 0, end; (end = acked.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string key = acked.substr(pos, end - pos);
    auto v = db->get(key);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(*v, std::optional<Bytes>("acked")) << key << " was acknowledged and lost";
    ++checked;
  }
  EXPECT_GE(checked, 400u);
}

TEST(GroupCommitEngineTest, ABatchIsDurableOnceItsGroupIsSynced) {
  // Killed at each park point of the commit writer, the batch it was
  // committing is found at reopen: every point lies after the fsync.
  for (const char* point : {"after_fsync", "after_apply", "after_ack"}) {
    SCOPED_TRACE(point);
    TempDir dir;
    const Config config = group_config(dir.path());
    // The park variable is set in the child alone, so it has no effect on the parent when it
    // reopens the database.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = Db::open(config);
      if (!db) ::_exit(2);
      ::setenv("ZELKOR_V2_GROUP_PARK", point, 1);
      (void)(*db)->write(std::vector<Op>{Op::put("parked", "batch")});
      for (;;) ::pause();  // after_ack returns to the writer: wait for the kill
    }
    bool parked = false;
    for (int i = 0; i < 1000 && !parked; ++i) {
      // Waits for the file named after the park point, which shows how far the writer has come,
      // and gives up after about five seconds.
      parked = fs::exists(dir / point);
      if (!parked) std::this_thread::sleep_for(5ms);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Asserted after the kill and the wait, so that a child which never parked is not left
    // running.
    ASSERT_TRUE(parked);
    auto db = must_open(config);
    ASSERT_TRUE(db);
    auto v = db->get("parked");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::optional<Bytes>("batch"));
  }
}

}  // namespace
}  // namespace zelkor::storage
