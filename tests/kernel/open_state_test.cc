// The state a clean close records for the next open (the greatest KOID with
// a head, and which live objects are roles, policies or catalog entries): an
// open that uses it must come out exactly as one that reads every head,
// after any history of writes, clean closes, reopens and crashes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "kernel/kernel_fixture.h"
#include "support/child_process.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KOID;
using model::LifecycleState;
using model::Value;

// Writers run on this clock; the opens compared run before it, so the next
// KOID they mint shows the seed taken from the greatest KOID.
constexpr uint64_t kWriterMs = 1'700'000'000'000;
constexpr uint64_t kReaderMs = 1'600'000'000'000;

std::shared_ptr<MemoryStore> copy_of(const MemoryStore& from, bool keep_record) {
  auto to = std::make_shared<MemoryStore>();
  storage::WriteBatch b;
  for (const auto& [k, v] : from.rows()) {
    if (keep_record || k != kOpenStateKey) b.put(k, v);
  }
  EXPECT_TRUE(to->write_batch(b));
  return to;
}

// What open derives from the heads, as far as anything can see it.
struct OpenView {
  AuthManager::RoleMap roles;
  AuthManager::PolicyMap policies;
  std::vector<std::pair<std::string, index::IndexState>> indexes;
  KOID next_koid;
  Bytes recorded;               // the state the kernel records at once
  std::map<Bytes, Bytes> rows;  // every row after open but the record
  uint64_t version_reads = 0;   // by open itself

  friend bool operator==(const OpenView& a, const OpenView& b) {
    return a.roles == b.roles && a.policies == b.policies && a.indexes == b.indexes && a.next_koid == b.next_koid &&
           a.recorded == b.recorded && a.rows == b.rows;
  }
};

OpenView view_of(const std::shared_ptr<MemoryStore>& store) {
  auto counting = std::make_shared<CountingStore>(store);
  Kernel k = open_kernel(counting, std::make_shared<ManualClock>(kReaderMs));
  OpenView v;
  v.version_reads = counting->version_reads.load();
  k.with_auth([&](const AuthManager& a) {
    v.roles = a.roles();
    v.policies = a.policies();
    return 0;
  });
  {
    std::shared_lock lock(k.index_registry().mu);
    for (const auto& i : k.index_registry().list) v.indexes.emplace_back(std::string(i->name()), i->state());
  }
  v.next_koid = k.new_koid();
  EXPECT_TRUE(k.record_open_state());
  v.rows = store->rows();
  v.recorded = v.rows.at(Bytes(kOpenStateKey));
  v.rows.erase(Bytes(kOpenStateKey));
  return v;
}

// Open as the store stands against open with the record taken out (every
// head read); both on copies, since open may write.
void expect_open_as_without_record(const MemoryStore& store, const std::string& what) {
  const OpenView fast = view_of(copy_of(store, true));
  const OpenView full = view_of(copy_of(store, false));
  EXPECT_TRUE(fast == full) << what;
  EXPECT_EQ(fast.recorded, full.recorded) << what;
  // A record that stands holds exactly what reading every head finds.
  const auto rows = store.rows();
  auto recorded = rows.find(Bytes(kOpenStateKey));
  auto journal = rows.find(Bytes(kJournalKey));
  if (recorded != rows.end() && journal != rows.end() &&
      decode_open_state(recorded->second)->seq == decode_journal(journal->second)->seq) {
    EXPECT_EQ(recorded->second, full.recorded) << what;
  }
}

Value text(std::string s) { return Value::text(std::move(s)); }

// Random histories over a few role names, policy targets and types, with
// objects turning into and out of roles, policies and catalog entries (the
// commit step allows what remember refuses), forgets, catalog entries made
// and dropped, an index declared, clean closes (the record written),
// reopens and crashes (a kernel dropped without the record).
class History {
 public:
  explicit History(uint32_t seed) : rng_(seed), clock_(std::make_shared<ManualClock>(kWriterMs)) {
    store_ = std::make_shared<MemoryStore>();
    reopen();
    EXPECT_TRUE(k_->catalog_create_index("by_title", "note", std::vector<std::string>{"title"}));
  }

  const MemoryStore& store() const { return *store_; }

  void step() {
    clock_->advance(pick(3));  // several KOIDs per millisecond as well
    switch (pick(10)) {
      case 0:
      case 1:
        create();
        break;
      case 2:
      case 3:
        if (!live_.empty()) update();
        break;
      case 4:
        if (!live_.empty()) forget();
        break;
      case 5:
        catalog();
        break;
      case 6:
        EXPECT_TRUE(k_->record_open_state());
        if (pick(2)) reopen();
        break;
      case 7:
        if (pick(3) == 0) reopen();  // a crash: nothing recorded
        else create();
        break;
      default:
        create();
    }
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  void reopen() {
    k_.reset();
    k_.emplace(open_kernel(store_, clock_));
  }

  // A type, properties for it, as a role, policy, catalog entry or plain
  // object.
  void shape(model::KnowledgeObject& ko) {
    static const char* const kTypes[] = {"zelkor:role", "zelkor:policy", "zelkor:catalog", "zelkor:catalogue",
                                         "note",        "person",        "zelkor:roles"};
    ko.metadata.type_name = kTypes[pick(std::size(kTypes))];
    ko.properties.clear();
    const std::string n = std::to_string(pick(3));
    ko.properties["name"] = text("r" + n);
    ko.properties["kind"] = text("k" + n);
    if (pick(4)) ko.properties["parents"] = Value::list({text("r" + std::to_string(pick(3)))});
    ko.properties["target_type"] = pick(2) ? text("note") : text("person");
    if (pick(4)) {
      ko.properties["rules"] = Value::list({Value::map({{"principal", text("r" + n)},
                                                         {"action", text(pick(2) ? "read" : "write")},
                                                         {"effect", text(pick(3) ? "allow" : "deny")}})});
    }
  }

  void create() {
    model::KnowledgeObject ko = make_object(k_->new_koid());
    shape(ko);
    live_.push_back(ko.koid);
    commit(*k_, std::move(ko));
  }

  model::KnowledgeObject current(const KOID& koid) {
    auto head = k_->repository().get_head(koid);
    EXPECT_TRUE(head && *head);
    auto ko = k_->repository().get_object_version(koid, (*head)->commit_ts);
    EXPECT_TRUE(ko && *ko);
    return std::move(**ko);
  }

  void update() {
    model::KnowledgeObject ko = current(live_[pick(live_.size())]);
    ko.version += 1;
    if (pick(2)) shape(ko);
    else ko.properties["name"] = text("r" + std::to_string(pick(3)));
    commit(*k_, std::move(ko), model::EventKind::Updated);
  }

  void forget() {
    const size_t at = pick(live_.size());
    model::KnowledgeObject ko = current(live_[at]);
    ko.version += 1;
    ko.lifecycle = LifecycleState::Deleted;
    commit(*k_, std::move(ko), model::EventKind::Forgotten);
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void catalog() {
    const std::string name = "e" + std::to_string(pick(4));
    if (pick(2)) (void)k_->catalog_create_entry("note", name, {{"x", Value::integer(1)}});
    else (void)k_->catalog_drop_entry("note", name);
  }

  std::mt19937 rng_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<MemoryStore> store_;
  std::optional<Kernel> k_;
  std::vector<KOID> live_;
};

TEST(OpenState, OpenWithTheRecordComesOutAsOpenReadingEveryHead) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    History h(seed);
    for (int i = 0; i < 80; ++i) {
      h.step();
      if (i % 20 == 19) expect_open_as_without_record(h.store(), "seed " + std::to_string(seed) + " step " +
                                                                    std::to_string(i));
    }
  }
}

TEST(OpenState, TheRecordStandsOnlyWhileTheJournalHeadIsItsSequence) {
  auto store = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>(kWriterMs);
  {
    Kernel k = open_kernel(store, clock);
    for (int i = 0; i < 20; ++i) commit(k, make_object(k.new_koid()));
    ASSERT_TRUE(k.record_open_state());
  }
  // Recorded at the head: only the catalog's version row is read (its
  // type, then the whole of it).
  EXPECT_EQ(view_of(copy_of(*store, true)).version_reads, 2u);
  EXPECT_GE(view_of(copy_of(*store, false)).version_reads, 21u);

  // A commit after the record, by a kernel that never recorded (a crash,
  // or older code): every head is read again, the new role included.
  {
    Kernel k = open_kernel(store, clock);
    model::KnowledgeObject role = make_object(k.new_koid(), "zelkor:role");
    role.properties["name"] = text("late");
    commit(k, std::move(role));
  }
  const OpenView after = view_of(copy_of(*store, true));
  EXPECT_GE(after.version_reads, 22u);
  EXPECT_TRUE(after.roles.contains("late"));
  expect_open_as_without_record(*store, "after a later commit");
}

// A close after an open that committed nothing finds the record standing
// and writes nothing; once a commit moved the head, the close writes it.
TEST(OpenState, ARecordThatStandsIsNotWrittenAgain) {
  auto store = std::make_shared<FaultyStore>(std::make_shared<MemoryStore>());
  auto clock = std::make_shared<ManualClock>(kWriterMs);
  {
    Kernel k = open_kernel(store, clock);
    for (int i = 0; i < 5; ++i) commit(k, make_object(k.new_koid()));
    ASSERT_TRUE(k.record_open_state());
  }
  Kernel k = open_kernel(store, clock);
  const int written = store->batches_written;
  ASSERT_TRUE(k.record_open_state());
  ASSERT_TRUE(k.record_open_state());
  EXPECT_EQ(store->batches_written, written);

  commit(k, make_object(k.new_koid()));
  ASSERT_TRUE(k.record_open_state());
  EXPECT_EQ(store->batches_written, written + 2);
  const auto recorded = k.repository().open_state();
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->seq, *k.repository().current_seq());
}

TEST(OpenState, ADamagedRecordIsPassedOver) {
  auto store = std::make_shared<MemoryStore>();
  auto clock = std::make_shared<ManualClock>(kWriterMs);
  {
    Kernel k = open_kernel(store, clock);
    model::KnowledgeObject role = make_object(k.new_koid(), "zelkor:role");
    role.properties["name"] = text("r");
    commit(k, std::move(role));
    for (int i = 0; i < 5; ++i) commit(k, make_object(k.new_koid()));
    ASSERT_TRUE(k.record_open_state());
  }
  const Bytes good = store->rows().at(Bytes(kOpenStateKey));
  const Bytes some_koid = good.substr(9, KOID::kSize);
  const std::vector<std::pair<const char*, Bytes>> damaged = {
      {"cut inside a KOID", good.substr(0, good.size() - 3)},
      {"flag 2", good.substr(0, 8) + "\x02" + good.substr(9)},
      {"objects out of order", good + some_koid},
      {"empty", ""},
  };
  for (const auto& [what, value] : damaged) {
    auto copy = copy_of(*store, true);
    put_rows(*copy, {{Bytes(kOpenStateKey), value}});
    EXPECT_TRUE(view_of(copy) == view_of(copy_of(*store, false))) << what;
  }
}

// A killed process: the record is whatever its last clean close wrote, or
// nothing; either way the next open comes out as one reading every head.
TEST(OpenState, AKilledWriterLeavesNoRecordThatMisleads) {
  for (const bool recorded_last : {false, true}) {
    zelkor::testing::TempDir dir;
    const auto run = zelkor::testing::run_forked([&]() -> int {
      auto store = open_test_store(dir.path());
      auto clock = std::make_shared<ManualClock>(kWriterMs);
      Kernel k = open_kernel(store, clock);
      for (int round = 0; round < 3; ++round) {
        model::KnowledgeObject role = make_object(k.new_koid(), "zelkor:role");
        role.properties["name"] = text("r" + std::to_string(round));
        commit(k, std::move(role));
        for (int i = 0; i < 10; ++i) commit(k, make_object(k.new_koid()));
        if (round < 2 || recorded_last) (void)k.record_open_state();
      }
      ::_exit(0);  // no destructor runs: as if killed
    });
    ASSERT_EQ(run.exit_code, 0);
    auto store = open_test_store(dir.path());
    auto rows = store->scan("");
    ASSERT_TRUE(rows);
    MemoryStore copy;
    storage::WriteBatch b;
    for (const auto& [k, v] : *rows) b.put(k, v);
    ASSERT_TRUE(copy.write_batch(b));
    const OpenView fast = view_of(copy_of(copy, true));
    EXPECT_TRUE(fast == view_of(copy_of(copy, false))) << recorded_last;
    EXPECT_EQ(fast.roles.size(), 3u);
    // Used only when written after the last commit.
    if (recorded_last) EXPECT_LT(fast.version_reads, 10u);
    else EXPECT_GT(fast.version_reads, 30u);
  }
}

}  // namespace
}  // namespace zelkor::kernel
