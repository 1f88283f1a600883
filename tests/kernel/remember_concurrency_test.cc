// Remembering from many threads at once, and remembering killed by SIGKILL.

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "index/index_layer.h"
#include "kernel/kernel_fixture.h"
#include "kernel/killed_child.h"
#include "storage/fuzz_iters.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KOID;
using model::Value;

// Starts the requests of both tests. Without a koid the kernel creates an object; with one the
// request is an update. The expected version and idempotency key stay unset here for the caller to
// fill in.
RememberRequest counter_request(std::optional<KOID> koid, int64_t count) {
  RememberRequest req;
  req.context = KnowledgeContext::from(Subject::create("alice"));
  req.metadata.type_name = "counter";
  req.properties["count"] = Value::integer(count);
  req.koid = koid;
  return req;
}

TEST(RememberConcurrencyTest, EightThreadsWithExpectedVersionsLoseNoUpdate) {
  auto store = std::make_shared<MemoryStore>();
  const Kernel k = open_kernel(store, std::make_shared<ManualClock>());
  const KOID koid = k.remember(counter_request(std::nullopt, 0)).value().koid;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // One slot per thread, sized before the threads start: thread t touches only slot t, so the
  // vectors need no lock until the join.
  std::vector<std::vector<uint64_t>> won(kThreads);
  std::vector<std::string> unexpected(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Counts wins, not attempts. A version conflict leaves won[t] as it was, and the loop reads
      // the head again.
      while (static_cast<int>(won[t].size()) < kPerThread) {
        const auto head = k.head_object(koid).value().value();
        RememberRequest req = counter_request(koid, head.properties.at("count").as_int() + 1);
        // The new count and the expected version must come from the same head read. If two threads
        // read version 5 with count 4, one commits version 6 with count 5; the other conflicts and
        // retries from there instead of writing 5 again.
        req.expected_version = head.version;
        auto r = k.remember(std::move(req));
        if (r) {
          won[t].push_back(r->version);
        } else if (r.error().code() != model::ErrorCode::VersionConflict) {
          // Kept for the main thread to check after the join. Returning here stops an error that
          // keeps coming back from looping forever.
          unexpected[t] = r.error().to_string();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> versions;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(unexpected[t], "");
    for (uint64_t v : won[t]) EXPECT_TRUE(versions.insert(v).second) << "version " << v << " won twice";
  }
  constexpr int kTotal = kThreads * kPerThread;
  ASSERT_EQ(versions.size(), static_cast<size_t>(kTotal));
  // The create took version 1, so the 200 updates must take 2 to 201. 200 distinct versions
  // between those ends leave no gap.
  EXPECT_EQ(*versions.begin(), 2u);
  EXPECT_EQ(*versions.rbegin(), static_cast<uint64_t>(kTotal + 1));
  const auto last = k.head_object(koid).value().value();
  EXPECT_EQ(last.version, static_cast<uint64_t>(kTotal + 1));
  EXPECT_EQ(last.properties.at("count"), Value::integer(kTotal));  // every increment counted once
}

// Remembers until killed: new objects, every third with an idempotency key,
// and updates of the last one. Writes "koid version stamp key\n" ("-" for
// no key) after each call returns.
[[noreturn]] void remember_forever(const std::filesystem::path& dir, int out, uint64_t round) {
  auto store = open_test_store(dir);
  if (!store) ::_exit(2);
  auto k = Kernel::open(store, std::make_shared<SystemClock>(), 11 + round, index::index_layer());
  if (!k) ::_exit(3);
  std::optional<KOID> last;
  for (uint64_t i = 0;; ++i) {
    RememberRequest req = counter_request(std::nullopt, static_cast<int64_t>(i));
    std::string key = "-";
    // Odd steps update the last object, even steps create one. Keys therefore fall on steps 0, 6,
    // 12 and so on.
    if (last && i % 2 == 1) {
      req.koid = last;
    } else {
      req.expected_version = 0;
      // The round is part of the key because all rounds share one directory; a repeated key would
      // bring back an older receipt.
      if (i % 3 == 0) key = fmt::format("r{}-{}", round, i);
    }
    if (key != "-") req.idempotency_key = key;
    auto r = k->remember(std::move(req));
    if (!r) ::_exit(4);
    last = r->koid;
    // Printed only after remember() returned, so a line stands for an acknowledged write. A kill
    // just before the print leaves a commit that the test does not ask about.
    const std::string line = fmt::format("{} {} {} {}\n", r->koid.to_hex(), r->version, r->commit_ts, key);
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
  }
}

// One line of the child's output, parsed. The key is "-" when none was sent.
struct Acked {
  KOID koid;
  uint64_t version = 0;
  uint64_t commit_ts = 0;
  std::string key;
};

TEST(RememberCrashTest, EveryReceiptAndIdempotencyKeySurvivesSigkill) {
  zelkor::testing::TempDir dir;
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(21));
  const uint64_t rounds = zelkor::testing::fuzz_iters(3);
  // Lives across the rounds, so receipts from earlier rounds are checked again after each later
  // kill.
  std::vector<Acked> acked;
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const bool killed = run_and_kill([&](int fd) { remember_forever(dir.path(), fd, round); }, 1 + rng() % 30,
                                     [&](const std::string& line) {
                                       std::istringstream s(line);
                                       std::string hex;
                                       Acked a;
                                       s >> hex >> a.version >> a.commit_ts >> a.key;
                                       a.koid = KOID::from_hex(hex).value();
                                       acked.push_back(std::move(a));
                                     });
    ASSERT_TRUE(killed);

    auto store = open_test_store(dir.path());
    const Kernel k = open_kernel(store, std::make_shared<ManualClock>());
    for (const auto& a : acked) {
      // Read at the receipt's own commit stamp, since a later update may have moved the head on.
      const auto ko = k.repository().get_object_version(a.koid, a.commit_ts).value();
      ASSERT_TRUE(ko.has_value()) << "receipt " << a.koid.to_hex() << " v" << a.version << " lost";
      EXPECT_EQ(ko->version, a.version);
      EXPECT_GE(k.head_object(a.koid).value().value().version, a.version);
      if (a.key == "-") continue;
      // No koid and a count of -1: only the stored key can lead back to the old receipt. Had the
      // key been lost, this would create a new object.
      RememberRequest again = counter_request(std::nullopt, -1);
      again.idempotency_key = a.key;
      const auto r = k.remember(std::move(again));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, (Receipt{a.koid, a.version, a.commit_ts}));
    }
  }
}

}  // namespace
}  // namespace zelkor::kernel
