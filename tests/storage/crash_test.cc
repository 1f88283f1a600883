// Crash recovery: a child process commits random batches and reports each
// acknowledgement; the parent kills it with SIGKILL at random moments or
// while it is parked inside a memtable flush, reopens the directory and
// checks that the store holds exactly the acknowledged batches (plus, at
// most, the one batch that was in flight). Rounds continue on the same
// directory, so recovery also runs over the remains of earlier crashes.
//
// A random moment is a random number of acknowledgements plus a random
// delay of a few milliseconds, not a time since the child started: a slow
// machine (or a sanitizer build) then kills at the same points of the work,
// not before the child has opened the database.
//
// The child is this test executable re-run with a filter that selects the
// disabled CrashChild test and its parameters in the environment.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/fuzz_iters.h"
#include "support/child_process.h"
#include "support/park.h"
#include "support/temp_dir.h"

namespace zelkor::storage {
namespace {

namespace fs = std::filesystem;
using zelkor::testing::wait_for_file;
using testing::test_config;

constexpr uint64_t kMemtableBytes = 3000;  // a flush every twenty-odd batches
constexpr uint64_t kChildMaxBatches = 20000;
// A random kill comes after kMinAcksBeforeKill + [0, kMaxExtraAcks)
// acknowledged batches of the round.
constexpr uint64_t kMinAcksBeforeKill = 150;
constexpr uint64_t kMaxExtraAcks = 600;

struct BatchOp {
  bool put;
  Bytes key;
  Bytes value;
};

// Batch `index` of the run with `seed`: the same in parent and child.
std::vector<BatchOp> make_batch(uint64_t seed, uint64_t index) {
  std::mt19937_64 rng(seed * 1000003u + index);
  std::vector<BatchOp> ops;
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    Bytes key = "k" + std::to_string(rng() % 300);
    if (rng() % 5 == 0) {
      ops.push_back({false, std::move(key), {}});
    } else {
      Bytes value = "v" + std::to_string(index) + "." + std::to_string(i) + Bytes(rng() % 60, 'x');
      ops.push_back({true, std::move(key), std::move(value)});
    }
  }
  return ops;
}

void apply_to_model(std::map<Bytes, Bytes>& model, const std::vector<BatchOp>& ops) {
  for (const auto& op : ops) {
    if (op.put) {
      model[op.key] = op.value;
    } else {
      model.erase(op.key);
    }
  }
}

uint64_t env_u64(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : 0;
}

void say(const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<size_t>(n);
  }
}

// Without compaction, or with background compaction that runs often and
// writes small segments, so kills land in every step of it too.
Config crash_config(const fs::path& dir, bool compact) {
  Config c = test_config(dir, kMemtableBytes);
  if (compact) {
    c.compaction_trigger = 3;
    c.compaction_target_bytes = 8 << 10;
    c.background_compaction = true;
  }
  return c;
}

// The child: commits batches START, START+1, ... and prints "A {index}"
// after each acknowledgement, until killed.
TEST(CrashChild, DISABLED_Run) {
  const char* dir = std::getenv("ZELKOR_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP();
  const uint64_t seed = env_u64("ZELKOR_CRASH_SEED");
  const uint64_t start = env_u64("ZELKOR_CRASH_START");
  auto db = Db::open(crash_config(dir, env_u64("ZELKOR_CRASH_COMPACT") != 0));
  if (!db) {
    say("E open " + db.error().display());
    std::_Exit(2);
  }
  for (uint64_t i = start; i < start + kChildMaxBatches; ++i) {
    std::vector<Op> ops;
    for (auto& op : make_batch(seed, i)) ops.push_back(op.put ? Op::put(op.key, op.value) : Op::del(op.key));
    auto r = (*db)->write(ops);
    if (!r) {
      say("E write " + r.error().display());
      std::_Exit(2);
    }
    say("A " + std::to_string(i));
  }
  std::_Exit(0);
}

enum class KillAt { RandomMoment, FlushBuilding, FlushPublishing };

// What a store that crashes now and then keeps: the manifest CURRENT
// names and no other, no temporary files, no segment the manifest does not
// name, and (with compaction) a size that follows the live data.
void expect_no_garbage(const fs::path& dir, const std::map<Bytes, Bytes>& model, bool compact) {
  auto db = Db::open(crash_config(dir, compact));
  ASSERT_TRUE(db) << db.error().display();
  const size_t segments = (*db)->segment_count();
  db->reset();
  size_t manifests = 0, segment_files = 0;
  uint64_t bytes = 0, live = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    manifests += name.starts_with("MANIFEST-");
    segment_files += name.starts_with("SEGMENT-");
    EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    if (e.is_regular_file()) bytes += e.file_size();
  }
  for (const auto& [k, v] : model) live += k.size() + v.size();
  EXPECT_EQ(manifests, 1u);
  EXPECT_EQ(segment_files, segments);
  if (compact) {
    EXPECT_LE(bytes, 8 * live + (64 << 10)) << live << " bytes live";
  }
  std::cout << "[ crash    ] directory holds " << bytes << " bytes in " << segment_files << " segments for "
            << live << " live bytes\n";
}

void run_crash_rounds(bool compact) {
  zelkor::testing::TempDir dir;
  const uint64_t seed = std::getenv("ZELKOR_CRASH_SEED") ? env_u64("ZELKOR_CRASH_SEED") : 20261212;
  const uint64_t rounds = zelkor::testing::fuzz_iters(10);
  std::mt19937_64 rng(seed);
  std::map<Bytes, Bytes> model;
  uint64_t applied = 0;  // batches 0 .. applied-1 are in the store
  uint64_t in_flight_landed = 0;
  uint64_t random_rounds = 0;

  for (uint64_t round = 0; round < rounds; ++round) {
    static constexpr KillAt kCycle[] = {KillAt::RandomMoment, KillAt::FlushBuilding, KillAt::RandomMoment,
                                        KillAt::FlushPublishing, KillAt::RandomMoment};
    const KillAt mode = kCycle[round % 5];
    random_rounds += mode == KillAt::RandomMoment;
    std::vector<std::string> env = {
        "ZELKOR_CRASH_DIR=" + dir.str(),
        "ZELKOR_CRASH_SEED=" + std::to_string(seed),
        "ZELKOR_CRASH_START=" + std::to_string(applied),
        "ZELKOR_CRASH_COMPACT=" + std::to_string(compact ? 1 : 0),
    };
    fs::path marker;
    if (mode == KillAt::FlushBuilding) {
      env.push_back("ZELKOR_V2_FLUSH_IO_PARK=in_io");
      marker = dir / "in_io";
    } else if (mode == KillAt::FlushPublishing) {
      env.push_back("ZELKOR_V2_FLUSH_PARK=after_identity");
      marker = dir / "after_identity";
    }
    // Park settings and seeds of this run are the parent's own.
    const zelkor::testing::Child child = zelkor::testing::spawn_self(
        "CrashChild.DISABLED_Run", env, zelkor::testing::ChildOutput::Pipe, {"ZELKOR_V2_", "ZELKOR_CRASH_"});
    ASSERT_GT(child.pid, 0);
    std::string output;  // complete once the reader is joined
    std::atomic<uint64_t> acks_seen{0};
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(child.out_fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) acks_seen.fetch_add(buf[i] == '\n');
        output.append(buf, static_cast<size_t>(n));
      }
    });

    if (mode == KillAt::RandomMoment) {
      const uint64_t target = kMinAcksBeforeKill + rng() % kMaxExtraAcks;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (acks_seen.load() < target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      EXPECT_GE(acks_seen.load(), target) << "round " << round << ": the child stalled";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    } else {
      EXPECT_TRUE(wait_for_file(marker, std::chrono::seconds(60))) << "round " << round << " never parked";
    }
    zelkor::testing::kill_and_reap(child.pid);
    reader.join();
    ::close(child.out_fd);
    if (!marker.empty()) fs::remove(marker);

    // Acknowledgements, in order.
    std::istringstream lines(output);
    std::string line;
    uint64_t acked = applied;  // one past the last acknowledged batch
    while (std::getline(lines, line)) {
      ASSERT_FALSE(line.starts_with("E ")) << line;
      if (!line.starts_with("A ")) continue;
      const uint64_t i = std::stoull(line.substr(2));
      ASSERT_EQ(i, acked) << "acknowledgements out of order";
      acked = i + 1;
    }
    for (uint64_t i = applied; i < acked; ++i) apply_to_model(model, make_batch(seed, i));
    applied = acked;

    // The store is the model, or the model plus the one batch in flight.
    auto db = Db::open(crash_config(dir.path(), compact));
    ASSERT_TRUE(db) << db.error().display();
    auto got = (*db)->scan("");
    ASSERT_TRUE(got) << got.error().display();
    if (*got != testing::model_pairs(model)) {
      std::map<Bytes, Bytes> with_next = model;
      apply_to_model(with_next, make_batch(seed, applied));
      ASSERT_EQ(*got, testing::model_pairs(with_next))
          << "round " << round << ": store differs from the acknowledged batches " << applied;
      model = std::move(with_next);
      ++applied;
      ++in_flight_landed;
    }
    for (const auto& [key, value] : model) ASSERT_EQ(*(*db)->get(key), value) << key;
    // A reopen after the check's own open changes nothing either.
  }
  std::cout << "[ crash    ] " << rounds << " kills, " << applied << " batches committed, "
            << in_flight_landed << " unacknowledged batches found durable\n";
  EXPECT_GE(applied, random_rounds * kMinAcksBeforeKill);
  bool any_segment = false;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    any_segment = any_segment || e.path().filename().string().starts_with("SEGMENT-");
  }
  EXPECT_TRUE(any_segment);
  expect_no_garbage(dir.path(), model, compact);
}

TEST(CrashTest, EveryAcknowledgedBatchSurvivesSigkill) { run_crash_rounds(false); }

TEST(CrashTest, EveryAcknowledgedBatchSurvivesSigkillWithBackgroundCompaction) { run_crash_rounds(true); }

}  // namespace
}  // namespace zelkor::storage
