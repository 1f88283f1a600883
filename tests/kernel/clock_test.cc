// The time sources of the kernel: the wall clock's reading, commit stamps
// and KOID minting under a clock the test drives.

#include <gtest/gtest.h>

#include <chrono>

#include "kernel/clock.h"
#include "kernel/hlc.h"
#include "kernel/koid_gen.h"
#include "support/manual_clock.h"

namespace zelkor::kernel {
namespace {

using testing::ManualClock;
using namespace std::chrono;

constexpr uint64_t kMs = 1'700'000'000'123;

TEST(SystemClock, ReadsUnixMillisAndZeroBeforeTheEpoch) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_millis(epoch), 0u);
  EXPECT_EQ(unix_millis(epoch + milliseconds(1234)), 1234u);
  EXPECT_EQ(unix_millis(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(unix_millis(epoch - hours(24 * 365)), 0u);
  EXPECT_EQ(unix_millis(epoch - microseconds(1)), 0u);

  const uint64_t before = unix_millis(system_clock::now());
  const uint64_t read = SystemClock().millis();
  EXPECT_GE(read, before);
  EXPECT_LE(read, unix_millis(system_clock::now()));
}

struct ClockStep {
  const char* what;
  uint64_t clock_ms;
  uint64_t want_stamp;      // Hlc::now after setting the clock
  uint64_t want_koid_ms;    // bytes 0-5 of the next KOID
  uint32_t want_koid_seq;   // bytes 6-9
};

// Each case runs one fresh Hlc (starting at `start`) and one fresh IdGen
// through its steps in order.
struct ClockCase {
  const char* name;
  uint64_t start;
  std::vector<ClockStep> steps;
};

uint64_t koid_ms(const model::KOID& k) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = v << 8 | k.bytes[i];
  return v;
}
uint32_t koid_seq(const model::KOID& k) {
  uint32_t v = 0;
  for (int i = 6; i < 10; ++i) v = v << 8 | k.bytes[i];
  return v;
}
uint64_t koid_salt(const model::KOID& k) {
  uint64_t v = 0;
  for (int i = 10; i < 16; ++i) v = v << 8 | k.bytes[i];
  return v;
}

TEST(TimeSources, StampsAndKoidsFollowTheClock) {
  const std::vector<ClockCase> cases = {
      {"same millisecond twice", 0,
       {{"first", kMs, kMs << 16, kMs, 0}, {"again", kMs, (kMs << 16) + 1, kMs, 1}}},
      {"later millisecond resets the counts", 0,
       {{"first", kMs, kMs << 16, kMs, 0},
        {"same", kMs, (kMs << 16) + 1, kMs, 1},
        {"later", kMs + 5, (kMs + 5) << 16, kMs + 5, 0}}},
      {"clock steps back", 0,
       {{"first", kMs, kMs << 16, kMs, 0},
        {"back", kMs - 1000, (kMs << 16) + 1, kMs, 1},
        {"back further", kMs - 2000, (kMs << 16) + 2, kMs, 2},
        {"forward again", kMs + 1, (kMs + 1) << 16, kMs + 1, 0}}},
      {"clock before the epoch reads 0", 0,
       {{"first", 0, 1, 0, 1}, {"second", 0, 2, 0, 2}}},
      {"reopened above the wall clock", (kMs + 60'000) << 16,
       {{"behind the head", kMs, ((kMs + 60'000) << 16) + 1, kMs, 0},
        {"still behind", kMs + 1, ((kMs + 60'000) << 16) + 2, kMs + 1, 0},
        {"past the head", kMs + 60'001, (kMs + 60'001) << 16, kMs + 60'001, 0}}},
  };
  const uint64_t salt = 0xABCD'1122'3344'5566;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Hlc hlc(c.start);
    IdGen ids(salt);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.what);
      clock.set(step.clock_ms);
      EXPECT_EQ(hlc.now(clock), step.want_stamp);
      EXPECT_EQ(hlc.last(), step.want_stamp);
      const auto k = ids.mint(clock);
      EXPECT_EQ(koid_ms(k), step.want_koid_ms);
      EXPECT_EQ(koid_seq(k), step.want_koid_seq);
      EXPECT_EQ(koid_salt(k), salt & 0xFFFF'FFFF'FFFF);
    }
  }
}

TEST(TimeSources, ABurstBeyondTheLogicalCountCarriesIntoTheMilliseconds) {
  ManualClock clock(kMs);
  Hlc hlc(0);
  uint64_t prev = 0;
  for (int i = 0; i < 65536 + 10; ++i) {
    const uint64_t s = hlc.now(clock);
    ASSERT_GT(s, prev);
    prev = s;
  }
  // 65546 stamps from kMs << 16: the last ones sit in the next millisecond.
  EXPECT_EQ(prev, (kMs << 16) + 65536 + 9);
  EXPECT_EQ(prev >> 16, kMs + 1);
  // The carried millisecond is not "passed" by a reading of kMs + 1 ...
  clock.set(kMs + 1);
  EXPECT_EQ(hlc.now(clock), prev + 1);
  // ... but a later one starts a fresh count.
  clock.set(kMs + 2);
  EXPECT_EQ(hlc.now(clock), (kMs + 2) << 16);
}

TEST(TimeSources, TheCompletedStampTrailsAStampStillInUse) {
  ManualClock clock(kMs);
  Hlc hlc(5);
  EXPECT_EQ(hlc.completed(), 5u);  // the journal head's stamp
  const uint64_t first = hlc.now(clock);
  EXPECT_EQ(hlc.completed(), 5u);
  hlc.complete(first);
  EXPECT_EQ(hlc.completed(), first);
  // A stamp taken by a commit that failed stays incomplete until a later
  // commit completes; completing never moves back.
  (void)hlc.now(clock);
  const uint64_t third = hlc.now(clock);
  EXPECT_EQ(hlc.completed(), first);
  hlc.complete(third);
  hlc.complete(first);
  EXPECT_EQ(hlc.completed(), third);
}

TEST(TimeSources, KoidLayoutAndSequenceWrap) {
  const auto k = make_koid(0x0102'0304'0506'0708, 0xA0B0C0D0, 0x1112'1314'1516'1718);
  const std::array<uint8_t, 16> want = {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xA0, 0xB0,
                                        0xC0, 0xD0, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(k.bytes, want);
  EXPECT_EQ(make_koid(1, 0xFFFFFFFF, 0).bytes[9], 0xFF);

  // The sequence wraps at 2^32 and the millisecond stays put.
  ManualClock clock(kMs);
  IdGen ids(7, kMs, 0xFFFF'FFFE);
  const auto a = ids.mint(clock);
  const auto b = ids.mint(clock);
  EXPECT_EQ(koid_seq(a), 0xFFFF'FFFFu);
  EXPECT_EQ(koid_seq(b), 0u);
  EXPECT_EQ(koid_ms(a), kMs);
  EXPECT_EQ(koid_ms(b), kMs);
}

}  // namespace
}  // namespace zelkor::kernel
