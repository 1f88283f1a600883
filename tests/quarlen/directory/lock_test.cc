// Locks: the file-creation protocol of the in-memory directory, with an
// injected sleep or pause so that no test waits long, and the flock locks of
// the on-disk directory, between handles of one process and between
// processes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "directory_test_util.h"
#include "quarlen/directory/mmap_directory.h"
#include "quarlen/directory/ram_directory.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace zelkor::quarlen {
namespace {

using namespace dtest;
using std::chrono::milliseconds;

struct SleepLog {
  std::vector<milliseconds> sleeps;
  std::function<void(int)> on_sleep;  // called with the sleep's number, from 1
  LockSleep fn() {
    return [this](milliseconds d) {
      sleeps.push_back(d);
      if (on_sleep) on_sleep(static_cast<int>(sleeps.size()));
    };
  }
};

TEST(RamLockTest, BusyLocksFailAtOnceOrAfter101AttemptsAnd100Sleeps) {
  struct Case {
    Lock lock;
    std::vector<milliseconds> sleeps;
  };
  for (const Case& c : {Case{INDEX_WRITER_LOCK, {}}, Case{META_LOCK, std::vector<milliseconds>(100, milliseconds(100))}}) {
    SCOPED_TRACE(c.lock.filepath);
    SleepLog log;
    RamDirectory dir(log.fn());
    auto held = dir.acquire_lock(c.lock);
    ASSERT_TRUE(held);
    auto second = dir.acquire_lock(c.lock);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<LockError::LockBusy>());
    EXPECT_EQ(log.sleeps, c.sleeps);
  }
}

TEST(RamLockTest, ReleasedDuringTheWaitIsTakenAtTheNextAttempt) {
  SleepLog log;
  RamDirectory dir(log.fn());
  std::optional<DirectoryLock> held(*dir.acquire_lock(META_LOCK));
  log.on_sleep = [&](int n) {
    if (n == 3) held.reset();
  };
  auto second = dir.acquire_lock(META_LOCK);
  ASSERT_TRUE(second);
  EXPECT_EQ(log.sleeps.size(), 3u);
}

// Without an injected sleep, a waiter waits for the release itself: with a
// pause twice the test's patience, it takes the lock as soon as the holder
// lets go, after one wait.
TEST(RamLockTest, AWaiterTakesTheLockWhenItIsReleasedNotAfterThePause) {
  const milliseconds patience = std::chrono::seconds(60);
  RamDirectory dir({}, 2 * patience);
  std::optional<DirectoryLock> held(*dir.acquire_lock(META_LOCK));
  std::expected<DirectoryLock, LockError> second = std::unexpected(LockError::LockBusy{});
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    second = dir.acquire_lock(META_LOCK);
    taken = true;
  });
  const bool waiting = testing::eventually([&dir] { return dir.lock_waits() != 0; }, patience);
  held.reset();
  const bool woken = testing::eventually([&taken] { return taken.load(); }, patience);
  waiter.join();
  ASSERT_TRUE(waiting) << "the second acquisition never began to wait for the held lock";
  EXPECT_TRUE(woken) << "the waiter slept out its pause instead of taking the released lock";
  EXPECT_TRUE(second);
  EXPECT_EQ(dir.lock_waits(), 1u);
}

// The waits keep the attempts' bound: a lock never released is busy after
// 100 waits, and a non-blocking one after none.
TEST(RamLockTest, AWaitForAReleaseThatNeverComesEndsBusyAfter100Waits) {
  for (const auto& [lock, waits] : {std::pair{INDEX_WRITER_LOCK, 0u}, std::pair{META_LOCK, 100u}}) {
    SCOPED_TRACE(lock.filepath);
    RamDirectory dir({}, milliseconds(1));
    auto held = dir.acquire_lock(lock);
    ASSERT_TRUE(held);
    auto second = dir.acquire_lock(lock);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<LockError::LockBusy>());
    EXPECT_EQ(dir.lock_waits(), waits);
  }
}

TEST(RamLockTest, AnIoErrorEndsTheAttemptsWithoutSleeping) {
  SleepLog log;
  CountingDirectory dir(std::make_unique<RamDirectory>());
  dir.counts()->fail_open_write = true;
  auto lock = acquire_lock_by_creation(dir, META_LOCK, log.fn());
  ASSERT_FALSE(lock);
  auto* io = lock.error().get_if<LockError::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->io_error.to_string(), "injected open failure");
  EXPECT_TRUE(log.sleeps.empty());
}

TEST(RamLockTest, TheLockFileExistsExactlyWhileHeld) {
  RamDirectory dir;
  for (const Lock& lock : {INDEX_WRITER_LOCK, META_LOCK}) {
    const fs::path file(lock.filepath);
    {
      auto guard = dir.acquire_lock(lock);
      ASSERT_TRUE(guard);
      EXPECT_EQ(dir.exists(file), true);
      EXPECT_EQ(read_file(dir, file), "");
    }
    EXPECT_EQ(dir.exists(file), false);
    EXPECT_TRUE(dir.acquire_lock(lock));
  }
}

TEST(RamLockTest, GuardsMoveWithoutReleasing) {
  RamDirectory dir;
  std::optional<DirectoryLock> outer;
  {
    auto guard = dir.acquire_lock(INDEX_WRITER_LOCK);
    ASSERT_TRUE(guard);
    outer.emplace(std::move(*guard));
  }
  EXPECT_FALSE(dir.acquire_lock(INDEX_WRITER_LOCK));
  outer.reset();
  EXPECT_TRUE(dir.acquire_lock(INDEX_WRITER_LOCK));
}

class MmapLockTest : public ::testing::Test {
 protected:
  MmapDirectory open_dir(MmapDirectoryOptions options = {}) {
    auto dir = MmapDirectory::open(folder_.path(), std::move(options));
    EXPECT_TRUE(dir);
    return std::move(*dir);
  }
  testing::TempDir folder_;
};

TEST_F(MmapLockTest, ASecondNonBlockingAcquisitionIsBusyEvenInThisProcess) {
  auto a = open_dir();
  auto b = open_dir();
  {
    auto held = a.acquire_lock(INDEX_WRITER_LOCK);
    ASSERT_TRUE(held);
    for (const Directory* d : {static_cast<const Directory*>(&a), static_cast<const Directory*>(&b)}) {
      auto busy = d->acquire_lock(INDEX_WRITER_LOCK);
      ASSERT_FALSE(busy);
      EXPECT_TRUE(busy.error().is<LockError::LockBusy>());
    }
  }
  // Released: the file stays, empty, and the lock can be taken again.
  EXPECT_TRUE(fs::exists(folder_ / ".quarlen-writer.lock"));
  EXPECT_EQ(fs::file_size(folder_ / ".quarlen-writer.lock"), 0u);
  EXPECT_TRUE(b.acquire_lock(INDEX_WRITER_LOCK));
}

TEST_F(MmapLockTest, AFailedOpenIsAnIoError) {
  auto ops = std::make_shared<FaultOps>();
  ops->inject = [](const std::string& op, const std::string& name) {
    return op == "open" && name == ".quarlen-meta.lock" ? EACCES : 0;
  };
  MmapDirectoryOptions options;
  options.ops = ops;
  auto dir = open_dir(options);
  auto lock = dir.acquire_lock(META_LOCK);
  ASSERT_FALSE(lock);
  auto* io = lock.error().get_if<LockError::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->io_error.kind(), IoErrorKind::PermissionDenied);
}

TEST_F(MmapLockTest, TwoProcessesExcludeEachOther) {
  auto dir = open_dir();
  auto try_in_child = [&] {
    return testing::run_forked([&] {
             auto d = MmapDirectory::open(folder_.path());
             if (!d) return 3;
             auto lock = d->acquire_lock(INDEX_WRITER_LOCK);
             if (lock) return 0;
             return lock.error().is<LockError::LockBusy>() ? 1 : 2;
           })
        .exit_code;
  };
  {
    auto held = dir.acquire_lock(INDEX_WRITER_LOCK);
    ASSERT_TRUE(held);
    EXPECT_EQ(try_in_child(), 1);
  }
  EXPECT_EQ(try_in_child(), 0);
}

TEST_F(MmapLockTest, ABlockingAcquisitionWaitsForTheOtherProcess) {
  auto dir = open_dir();
  // The child starts before the lock is taken: a child forked while this
  // process holds it would inherit the locked descriptor, and the lock with
  // it.
  int go[2], got[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(got), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    auto d = MmapDirectory::open(folder_.path());
    auto lock = d->acquire_lock(META_LOCK);
    c = lock ? 'y' : 'n';
    (void)!::write(got[1], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(got[1]);
  std::optional<DirectoryLock> held(*dir.acquire_lock(META_LOCK));
  char c = 'g';
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  // The child cannot have the lock while this process holds it.
  ::fcntl(got[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(::read(got[0], &c, 1), -1);
  ::fcntl(got[0], F_SETFL, 0);
  held.reset();
  ASSERT_EQ(::read(got[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  ::close(go[1]);
  ::close(got[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace zelkor::quarlen
