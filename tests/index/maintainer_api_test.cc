// The interface's own wait for the maintainer to catch up, against a
// maintainer whose lag readings the test scripts.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "index_api/index.h"
#include "kernel/kernel_fixture.h"

namespace zelkor::index {
namespace {

using namespace std::chrono_literals;
using model::KError;
using model::Result;

// Answers `lag` from a script; the last entry repeats.
class ScriptedMaintainer final : public IndexMaintainerApi {
 public:
  // The script needs at least one entry, because lag() takes front() unchecked and front() on an
  // empty deque is undefined.
  explicit ScriptedMaintainer(std::deque<Result<uint64_t>> script) : script_(std::move(script)) {}

  Result<uint64_t> lag(const kernel::Kernel&) const override {
    // The interface makes lag() const, so the script and counter it advances are mutable; the lock
    // keeps counting and popping one step.
    std::lock_guard lock(mu_);
    ++calls_;
    auto r = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return r;
  }
  std::shared_ptr<VectorIndex> vectors() const override { return nullptr; }
  std::shared_ptr<TextIndex> text() const override { return nullptr; }
  Result<MaintainerStatus> status(const kernel::Kernel&) const override { return MaintainerStatus{}; }
  std::optional<uint64_t> vector_dim() const override { return std::nullopt; }

  int calls() const { return calls_; }

 private:
  mutable std::mutex mu_;
  mutable std::deque<Result<uint64_t>> script_;
  mutable int calls_ = 0;
};

// The scripted maintainer ignores its kernel; any will do.
const kernel::Kernel& no_kernel() {
  static const kernel::Kernel k = kernel::testing::open_kernel(std::make_shared<kernel::testing::MemoryStore>(),
                                                              std::make_shared<kernel::testing::ManualClock>());
  return k;
}

TEST(WaitLagZero, ZeroTimeoutSucceedsOnlyWhenTheFirstReadingIsZero) {
  ScriptedMaintainer caught_up({0});
  // A zero timeout still takes one reading, which the count of 1 confirms.
  EXPECT_TRUE(caught_up.wait_lag_zero(no_kernel(), 0ms).has_value());
  EXPECT_EQ(caught_up.calls(), 1);

  // The second reading would be 0, so a wait that polled again would succeed; the error shows it
  // stopped at the 3.
  ScriptedMaintainer behind({3, 0});
  auto r = behind.wait_lag_zero(no_kernel(), 0ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "INDEX_LAG_EXCEEDED");
}

TEST(WaitLagZero, PollsUntilTheLagReadsZero) {
  ScriptedMaintainer m({5, 3, 1, 0});
  // The 60 seconds are only a ceiling: the fourth reading is 0 and ends the wait.
  EXPECT_TRUE(m.wait_lag_zero(no_kernel(), 60s).has_value());
  EXPECT_EQ(m.calls(), 4);
}

TEST(WaitLagZero, AFailedLagReadingIsReturnedAtOnce) {
  // The trailing 0 is a trap: a wait that skipped the failed reading would go on to succeed with
  // three calls.
  ScriptedMaintainer m({2, std::unexpected(KError::store("zelkor-v2: io: disk gone")), 0});
  auto r = m.wait_lag_zero(no_kernel(), 60s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "STORE: zelkor-v2: io: disk gone");
  EXPECT_EQ(m.calls(), 2);
}

TEST(MaintainerStatusOf, StateAndLagFollowTheFacts) {
  // Lag is head minus applied, here 7 - 3 = 4.
  EXPECT_EQ(MaintainerStatus::of(std::nullopt, 3, 7).state, MaintainerState::Behind);
  EXPECT_EQ(MaintainerStatus::of(std::nullopt, 3, 7).lag, 4u);
  EXPECT_EQ(MaintainerStatus::of(std::nullopt, 7, 7).state, MaintainerState::CaughtUp);
  // An applied sequence past the head gives 0; plain unsigned 7 - 9 would wrap to a huge lag.
  EXPECT_EQ(MaintainerStatus::of(std::nullopt, 9, 7).lag, 0u);
  // An error outranks the numbers, which alone would read as caught up.
  EXPECT_EQ(MaintainerStatus::of("boom", 9, 7).state, MaintainerState::Failed);
}

}  // namespace
}  // namespace zelkor::index
