// Commits killed at random moments: a child commits in a loop and reports
// each acknowledged commit; the parent kills it with SIGKILL, reopens the
// store and checks that nothing acknowledged is lost and the audit chain
// is whole.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "index/index_layer.h"
#include "kernel/audit_chain.h"
#include "kernel/kernel_fixture.h"
#include "kernel/killed_child.h"
#include "storage/fuzz_iters.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KOID;

// Commits until killed: new objects, and updates of the last one with a
// growing relationship list. Writes "seq koid-hex\n" to `out` after each
// commit returns.
[[noreturn]] void commit_forever(const std::filesystem::path& dir, int out) {
  auto store = open_test_store(dir);
  if (!store) ::_exit(2);
  auto k = Kernel::open(store, std::make_shared<SystemClock>(), 9, index::index_layer());
  if (!k) ::_exit(3);
  std::optional<model::KnowledgeObject> last;
  for (uint64_t i = 0;; ++i) {
    model::KnowledgeObject ko;
    std::optional<std::vector<model::RelationshipRef>> previous;
    if (last && i % 3 != 0) {
      ko = *last;
      previous = ko.relationships;
      ++ko.version;
      ko.relationships.push_back({"next", k->new_koid(), model::Direction::Outbound});
    } else {
      ko = make_object(k->new_koid());
    }
    ko.properties["i"] = model::Value::integer(static_cast<int64_t>(i));
    auto lock = k->lock_pipeline();
    auto c = version_commit(ko, previous ? model::EventKind::Updated : model::EventKind::Created);
    c.previous_relationships = previous;
    auto r = k->commit_version(lock, std::move(c));
    if (!r) ::_exit(4);
    ko.commit_ts = r->commit_ts;
    last = ko;
    const std::string line = std::to_string(r->seq) + " " + ko.koid.to_hex() + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
  }
}

TEST(CrashTest, EveryAcknowledgedCommitSurvivesSigkill) {
  zelkor::testing::TempDir dir;
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(7));
  const uint64_t rounds = zelkor::testing::fuzz_iters(4);
  std::vector<std::pair<uint64_t, KOID>> acked;
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Kill after a random number of acknowledgements, most likely while the
    // child is inside its next commit.
    const bool killed = run_and_kill([&](int fd) { commit_forever(dir.path(), fd); }, 1 + rng() % 40,
                                     [&](const std::string& line) {
                                       std::istringstream s(line);
                                       uint64_t seq;
                                       std::string hex;
                                       s >> seq >> hex;
                                       acked.emplace_back(seq, KOID::from_hex(hex).value());
                                     });
    ASSERT_TRUE(killed);

    auto store = open_test_store(dir.path());
    Kernel k = open_kernel(store, std::make_shared<ManualClock>());
    for (const auto& [seq, koid] : acked) {
      auto ev = store->get(event_key(seq)).value();
      ASSERT_TRUE(ev.has_value()) << "acknowledged commit " << seq << " lost";
      EXPECT_EQ(model::decode_ke(*ev).value().koid, koid);
      EXPECT_TRUE(k.repository().get_head(koid).value().has_value());
    }
    const uint64_t events = verify_audit_chain(*store);
    const auto head = k.repository().journal_head().value().value();
    EXPECT_EQ(head.seq, events);
    EXPECT_GE(head.seq, acked.back().first);
    EXPECT_LE(head.seq, acked.back().first + 1);  // at most the one in flight
    // The next commit continues the chain.
    const auto next = commit(k, make_object(k.new_koid()));
    EXPECT_EQ(next.seq, head.seq + 1);
    EXPECT_EQ(verify_audit_chain(*store), head.seq + 1);
  }
}

}  // namespace
}  // namespace zelkor::kernel
