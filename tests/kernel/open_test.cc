// Opening a kernel: the one-time type-index backfill (watched from a child
// process, whose standard error the test reads), the journal head, schemas
// and jobs read at open, and what clones share.

#include <gtest/gtest.h>
#include <unistd.h>

#include "index/index_layer.h"
#include "kernel/kernel_fixture.h"
#include "model/codec.h"
#include "model/schema_record.h"
#include "support/child_process.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KOID;
using model::LifecycleState;

std::map<Bytes, Bytes> all_rows(const std::filesystem::path& dir) {
  auto store = open_test_store(dir);
  return rows_under(*store, "");
}

// What a store written before the type index existed looks like: objects,
// and no marker or type row.
struct OldStore {
  std::vector<KOID> live, catalog;
  KOID forgotten, no_version;
};

OldStore write_old_store(const std::filesystem::path& dir) {
  OldStore s;
  auto store = open_test_store(dir);
  auto clock = std::make_shared<ManualClock>();
  Kernel k = open_kernel(store, clock);
  for (const char* type : {"note", "person", "a/b"}) {
    s.live.push_back(k.new_koid());
    commit(k, make_object(s.live.back(), type));
  }
  for (const char* type : {"zelkor:catalog", "zelkor:catalogue"}) {
    s.catalog.push_back(k.new_koid());
    commit(k, make_object(s.catalog.back(), type));
  }
  s.forgotten = k.new_koid();
  commit(k, make_object(s.forgotten));
  auto gone = make_object(s.forgotten);
  gone.version = 2;
  gone.lifecycle = LifecycleState::Deleted;
  commit(k, gone, model::EventKind::Forgotten);
  // A head whose version row is missing is passed over.
  s.no_version = k.new_koid();
  put_rows(*store, {{head_key(s.no_version), encode_head(1, 99, LifecycleState::Draft)}});

  storage::WriteBatch wipe;
  wipe.remove(Bytes(kTypeIndexMarkerKey));
  for (const auto& [key, value] : rows_under(*store, kTypePrefix)) wipe.remove(key);
  EXPECT_TRUE(store->write_batch(wipe).has_value());
  return s;
}

int open_once(const std::filesystem::path& dir) {
  auto store = open_test_store(dir);
  if (!store) return 2;
  auto k = Kernel::open(store, std::make_shared<ManualClock>(), 1, index::index_layer());
  if (k) return 0;
  return k.error().to_string() == "STORE: head points at missing version" ? 3 : 1;
}

// open_once in a forked child: its exit code and what it wrote to standard
// error.
zelkor::testing::ChildRun open_in_child(const std::filesystem::path& dir) {
  return zelkor::testing::run_forked([&] { return open_once(dir); }, STDERR_FILENO);
}

// The old store's head without a version ends every open at the roles and
// policies, which must not be loaded from a store that lost a version; the
// backfill before them has run by then.
constexpr int kDanglingHead = 3;

TEST(Backfill, WritesTypeRowsOnceAndPrintsTheCountOnce) {
  zelkor::testing::TempDir dir;
  const OldStore s = write_old_store(dir.path());
  const auto before = all_rows(dir.path());

  const auto first = open_in_child(dir.path());
  EXPECT_EQ(first.exit_code, kDanglingHead);
  // Live objects, catalog objects included (the catalog's version row is
  // one); not the forgotten one nor the head without a version.
  EXPECT_EQ(first.output, "type index: backfilled 6 objects\n");

  auto want = before;
  want[Bytes(kTypeIndexMarkerKey)] = "";
  want[type_key("note", s.live[0])] = "";
  want[type_key("person", s.live[1])] = "";
  want[type_key("a/b", s.live[2])] = "";
  const auto after = all_rows(dir.path());
  EXPECT_EQ(after, want);

  const auto second = open_in_child(dir.path());
  EXPECT_EQ(second.exit_code, kDanglingHead);
  EXPECT_EQ(second.output, "");
  EXPECT_EQ(all_rows(dir.path()), after);
}

TEST(Backfill, AStoreWithTheMarkerIsLeftAlone) {
  zelkor::testing::TempDir dir;
  write_old_store(dir.path());
  put_rows(*open_test_store(dir.path()), {{Bytes(kTypeIndexMarkerKey), "anything"}});
  const auto before = all_rows(dir.path());
  const auto run = open_in_child(dir.path());
  EXPECT_EQ(run.exit_code, kDanglingHead);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(all_rows(dir.path()), before);
}

TEST(Backfill, AnEmptyStoreGetsTheMarkerSilently) {
  zelkor::testing::TempDir dir;
  const auto run = open_in_child(dir.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(all_rows(dir.path()).contains(Bytes(kTypeIndexMarkerKey)));
}

TEST(Open, ReadErrorsAndUndecodableRowsFailIt) {
  auto mem = std::make_shared<MemoryStore>();
  auto faulty = std::make_shared<FaultyStore>(mem);
  auto clock = std::make_shared<ManualClock>();
  faulty->fail_reads = true;
  auto r = Kernel::open(faulty, clock, 1, index::index_layer());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), faulty->error);
  faulty->fail_reads = false;

  put_rows(*mem, {{Bytes(kJournalKey), std::string(47, '\0')}});
  r = Kernel::open(faulty, clock, 1, index::index_layer());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "CODEC: truncated u64");
}

TEST(Open, PersistedSchemasAreRegisteredAndACorruptOneFailsOpen) {
  auto mem = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>();
  model::Enc body;  // the older schema form: no constraints of any kind
  body.str("thing");
  body.u32(3);
  body.count(0);  // required
  body.u8(0);     // allowed
  body.count(0);  // properties
  body.count(0);  // unique
  body.count(0);  // check
  put_rows(*mem, {{schema_key("thing"), body.buffer()}});
  Kernel k = open_kernel(mem, clock);
  {
    std::shared_lock lock(k.schemas().mu);
    ASSERT_NE(k.schemas().registry.get("thing"), nullptr);
    EXPECT_EQ(k.schemas().registry.get("thing")->schema_version, 3u);
  }

  put_rows(*mem, {{schema_key("zz"), "\x01"}});
  const auto decoded = model::decode_schema("\x01");
  ASSERT_FALSE(decoded.has_value());
  auto r = Kernel::open(mem, clock, 1, index::index_layer());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "STORE: persisted schema 'zz' corrupt: " + decoded.error().to_string());
  EXPECT_EQ(decoded.error().to_string(), "CODEC: truncated u64");
}

TEST(Open, RecoversInterruptedJobs) {
  auto mem = std::make_shared<MemoryStore>();
  JobRecord job;
  job.id = 4;
  job.status = JobStatus::Running;
  job.principal = "p";
  put_rows(*mem, {{"job/x", encode_job(job)}});
  Kernel k = open_kernel(mem, std::make_shared<ManualClock>());
  const auto stored = decode_job(mem->get("job/x").value().value()).value();
  EXPECT_EQ(stored.status, JobStatus::Failed);
  EXPECT_EQ(stored.error, std::string(kInterruptedError));
  EXPECT_EQ(k.jobs().highest_id(), 4u);
}

TEST(Open, AReopenedKernelContinuesTheJournalAboveABehindClock) {
  auto mem = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>(1'800'000'000'000);
  JournalHead head;
  {
    Kernel k = open_kernel(mem, clock);
    for (int i = 0; i < 3; ++i) commit(k, make_object(k.new_koid()));
    head = k.repository().journal_head().value().value();
  }
  clock->set(1'800'000'000'000 - 3'600'000);  // an hour behind
  Kernel k = open_kernel(mem, clock);
  EXPECT_EQ(k.snapshot(), head.commit_ts);
  {
    auto lock = k.lock_pipeline();
    EXPECT_EQ(lock.state().seq, head.seq);
    EXPECT_EQ(lock.state().chain_hash, head.chain_hash);
  }
  const auto next = commit(k, make_object(k.new_koid()));
  EXPECT_EQ(next.seq, head.seq + 1);
  EXPECT_EQ(next.commit_ts, head.commit_ts + 1);
}

// A reopened store mints above every KOID it holds, whatever the clock
// says: a KOID minted again would collide with an object already there.
TEST(Open, AReopenedKernelMintsAboveEveryStoredKoid) {
  constexpr uint64_t kMs = 1'800'000'000'000;
  struct Case {
    const char* name;
    uint64_t reopen_ms;
    std::optional<std::pair<uint64_t, uint32_t>> largest;  // a stored (ms, seq) above the rest
  };
  const Case cases[] = {
      {"same millisecond", kMs, std::nullopt},
      {"clock set back", kMs - 3'600'000, std::nullopt},
      {"clock ahead", kMs + 5, std::nullopt},
      {"a stored KOID ahead of the clock", kMs, std::pair{kMs + 60'000, 7u}},
      {"a stored KOID at the last sequence", kMs, std::pair{kMs + 60'000, 0xFFFF'FFFFu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = std::make_shared<MemoryStore>();
    auto clock = std::make_shared<ManualClock>(kMs);
    auto create = [](const Kernel& k) {
      RememberRequest req;
      req.context = KnowledgeContext::from(Subject::create("alice"));
      req.metadata.type_name = "note";
      req.expected_version = 0;  // as every create without a named KOID
      return k.remember(std::move(req));
    };
    {
      Kernel k = open_kernel(mem, clock, 5);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(create(k));
      if (c.largest) commit(k, make_object(make_koid(c.largest->first, c.largest->second, 9)));
    }
    clock->set(c.reopen_ms);
    Kernel k = open_kernel(mem, clock, 5);
    const auto made = create(k);
    ASSERT_TRUE(made) << made.error().to_string();
    const auto heads = k.repository().scan_heads().value();
    for (const auto& h : heads) {
      if (h.koid != made->koid) {
        EXPECT_LT(h.koid.bytes, made->koid.bytes) << h.koid.to_hex();
      }
    }
  }
}

TEST(Open, ClonesShareEveryComponent) {
  auto mem = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>();
  Kernel a = open_kernel(mem, clock, 0x0102'0304'0506);
  Kernel b = a.clone_handle();
  const KOID k1 = a.new_koid(), k2 = b.new_koid();
  EXPECT_EQ(k2.bytes[9], k1.bytes[9] + 1);  // one generator
  EXPECT_EQ(std::vector<uint8_t>(k1.bytes.begin() + 10, k1.bytes.end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  auto rx = a.notify({}).value();
  const auto done = commit(b, make_object(k1));
  EXPECT_EQ(a.snapshot(), done.commit_ts);  // one hybrid clock
  EXPECT_EQ(rx.try_recv()->seq, done.seq);  // one event manager
  EXPECT_EQ(&a.repository(), &b.repository());
  EXPECT_EQ(&a.coordinator_slot(), &b.coordinator_slot());
  EXPECT_EQ(a.lock_pipeline().state().seq, done.seq);  // one pipeline
  std::shared_lock lock(a.coordinator_slot().mu);
  ASSERT_NE(a.coordinator_slot().coordinator, nullptr);
  EXPECT_EQ(a.coordinator_slot().coordinator->maintainer(), nullptr);
}

}  // namespace
}  // namespace zelkor::kernel
