// Reads of current versions, the type scans, and the kernel's forget.

#include <gtest/gtest.h>

#include <atomic>

#include "kernel/kernel_fixture.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::Action;
using model::EpistemicStatus;
using model::KnowledgeObject;
using model::KOID;
using model::Value;

// Counts point reads, to hold every read to its two.
class CountingStore final : public storage::StorageEngine {
 public:
  explicit CountingStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}
  std::atomic<int> gets{0};
  model::Result<std::optional<Bytes>> get(BytesView key) override {
    ++gets;
    return inner_->get(key);
  }
  // Batched reads and scans are left out of `gets`, so the counts in the tests cover single-key
  // reads only.
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    return inner_->get_many(keys);
  }
  model::Result<std::vector<KeyValue>> scan(BytesView prefix) override { return inner_->scan(prefix); }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override { return inner_->write_batch(batch); }

 private:
  std::shared_ptr<storage::StorageEngine> inner_;
};

class ReadsTest : public ::testing::Test {
 protected:
  // The counting store wraps mem_, so tests can plant rows or compare the whole contents through
  // mem_ without touching the count. k_ comes after the store and clock because it is opened on
  // them.
  std::shared_ptr<MemoryStore> mem_ = std::make_shared<MemoryStore>();
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>(mem_);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(store_, clock_);
  const Subject alice_ = Subject::create("alice");
  const Subject bob_ = Subject::create("bob");

  // A committed object of `type`, owned by alice, readable by bob unless
  // `bob_reads` is false.
  KOID put(std::string type, bool bob_reads = true, std::optional<std::string> status = std::nullopt) {
    RememberRequest req;
    req.context = KnowledgeContext::from(alice_);
    req.metadata.type_name = std::move(type);
    req.properties["title"] = Value::text("t");
    if (status) req.extensions["epistemic_status"] = Value::text(*status);
    // Alice is the owner with an empty ACL, and owning is enough for her to read and delete.
    req.security = model::SecurityDescriptor{"alice", {}, {}};
    // Grants Read alone, so bob is still refused Write and Delete.
    if (bob_reads) req.security->acl.push_back({"bob", Action::Read, model::Effect::Allow});
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    // Moves on a millisecond, so that objects are minted in the order of the calls, which the scan
    // in KOID order relies on.
    clock_->advance(1);
    return r->koid;
  }
  // A head row whose version row does not exist.
  KOID dangling() {
    const KOID koid = k_.new_koid();
    storage::WriteBatch b;
    KnowledgeRepository::put_head(b, koid, 1, 12345, model::LifecycleState::Draft);
    // The type row makes the scans of "note" come across this KOID, so they have to cope with the
    // missing version rather than never see it.
    KnowledgeRepository::put_type_row(b, "note", koid);
    EXPECT_TRUE(mem_->write_batch(b));
    return koid;
  }
  // Keeps order and repeats, both of which the scan tests compare.
  static std::vector<KOID> koids(const std::vector<KnowledgeObject>& objs) {
    std::vector<KOID> out;
    for (const auto& o : objs) out.push_back(o.koid);
    return out;
  }
};

TEST_F(ReadsTest, AMissingObjectOrVersionIsNotFound) {
  // The first KOID has no head at all, the second has a head that leads nowhere; callers must not
  // be able to tell them apart.
  for (const KOID& koid : {KOID{{0x77}}, dangling()}) {
    // For head_object absence is an empty value, not an error; get and verify for Read turn it
    // into NOT_FOUND.
    EXPECT_EQ(k_.head_object(koid).value(), std::nullopt);
    const auto got = k_.get(KnowledgeContext::from(alice_), koid);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "NOT_FOUND: " + koid.to_hex());
    EXPECT_EQ(k_.verify(KnowledgeContext::from(alice_), koid, Action::Read).error().to_string(),
              "NOT_FOUND: " + koid.to_hex());
    // With no object there is nothing to refuse, so Write and Delete pass even for bob, who owns
    // nothing here. A passing verify therefore does not show that the object exists.
    EXPECT_TRUE(k_.verify(KnowledgeContext::from(bob_), koid, Action::Write).has_value());
    EXPECT_TRUE(k_.verify(KnowledgeContext::from(bob_), koid, Action::Delete).has_value());
  }
}

TEST_F(ReadsTest, OneReadIsTwoPointReadsAndOneDecision) {
  const KOID koid = put("note");
  // put() went through the same store, so its reads are cleared first.
  store_->gets = 0;
  const auto got = k_.get(KnowledgeContext::from(bob_), koid);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // One for the head row and one for the version row it points at; the access decision must add
  // none.
  EXPECT_EQ(store_->gets, 2);
  EXPECT_EQ(got->version, 1u);
  store_->gets = 0;
  // Decides from the object passed in, so a caller that already holds it can ask again at no cost
  // in reads.
  EXPECT_TRUE(k_.check_access(bob_, *got));
  EXPECT_EQ(store_->gets, 0);  // reads nothing
  EXPECT_EQ(k_.check_access(Subject::create("eve"), *got).error().to_string(),
            "ACCESS_DENIED: eve cannot read " + koid.to_hex());
  EXPECT_EQ(k_.get(KnowledgeContext::from(Subject::create("eve")), koid).error().to_string(),
            "ACCESS_DENIED: eve cannot read " + koid.to_hex());
}

TEST_F(ReadsTest, VerifyDecidesEachAction) {
  const KOID koid = put("note");
  EXPECT_TRUE(k_.verify(KnowledgeContext::from(bob_), koid, Action::Read));
  EXPECT_EQ(k_.verify(KnowledgeContext::from(bob_), koid, Action::Write).error().to_string(),
            "ACCESS_DENIED: bob cannot write " + koid.to_hex());
  // No ACL entry names alice; she passes as the owner.
  EXPECT_TRUE(k_.verify(KnowledgeContext::from(alice_), koid, Action::Delete));
}

TEST_F(ReadsTest, AForgottenObjectIsReturnedByGetOnlyAndForgetWritesDeletedVersions) {
  const KOID koid = put("note");
  const auto before = mem_->rows();
  const auto denied = k_.forget(bob_, koid);  // bob may read, not delete
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().to_string(), "ACCESS_DENIED: bob cannot delete " + koid.to_hex());
  // A refused forget must leave every row as it was, which rules out a new version or a journal
  // entry.
  EXPECT_EQ(mem_->rows(), before);

  // Subscribed after the put and the refused forget, so the first event received is the one for
  // version 2.
  auto events = k_.notify({});
  ASSERT_TRUE(events.has_value());
  const auto r2 = k_.forget(alice_, koid);
  ASSERT_TRUE(r2.has_value()) << r2.error().to_string();
  const auto r3 = k_.forget(alice_, koid);  // again: the next deleted version
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r2->version, 2u);
  EXPECT_EQ(r3->version, 3u);
  for (uint64_t v : {2u, 3u}) {
    // try_recv does not wait, so both events must have been delivered by the time the forgets
    // returned, in commit order.
    auto ev = events->try_recv();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->kind, model::EventKind::Forgotten);
    // The origin becomes system although alice asked for the forget; she is recorded as the
    // principal.
    EXPECT_EQ(ev->origin, model::Origin::system());
    EXPECT_EQ(ev->principal, "alice");
    EXPECT_EQ(ev->version, v);
  }

  // The deleted version keeps its ACL and properties, so bob can still read it by KOID, while the
  // three reads below leave it out.
  const auto got = k_.get(KnowledgeContext::from(bob_), koid);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->lifecycle, model::LifecycleState::Deleted);
  EXPECT_EQ(got->properties.at("title"), Value::text("t"));
  EXPECT_EQ(got->origin, model::Origin::system());
  EXPECT_EQ(k_.readable_object(bob_, "note", koid).value(), std::nullopt);
  EXPECT_TRUE(k_.scan_by_type_filtered(bob_, "note", std::nullopt).value().empty());
  const std::vector<KOID> one = {koid};
  EXPECT_TRUE(k_.scan_by_type_range(bob_, "note", one).value().empty());

  const KOID missing{{0x55}};
  // Unlike a second forget of a known object, an unknown KOID is an error and gets no deleted
  // version.
  EXPECT_EQ(k_.forget(alice_, missing).error().to_string(), "NOT_FOUND: " + missing.to_hex());
}

TEST_F(ReadsTest, ScanByTypeRangeKeepsOnlyReadableObjectsOfTheTypeInListOrder) {
  const KOID a = put("note");
  const KOID other_type = put("person");
  const KOID unreadable = put("note", false);
  const KOID b = put("note");
  const KOID absent{{0x99}};
  const KOID no_version = dangling();
  // b was minted after a but is listed first, and again at the end, so the result shows list order
  // with repeats kept: b, a, b for bob. The wrong type, the absent KOID and the head without a
  // version drop out without an error.
  const std::vector<KOID> list = {b, other_type, unreadable, absent, a, no_version, b};
  EXPECT_EQ(koids(k_.scan_by_type_range(bob_, "note", list).value()), (std::vector<KOID>{b, a, b}));
  // Alice owns the object that bob cannot read, so it appears for her in its place between b and
  // a.
  EXPECT_EQ(koids(k_.scan_by_type_range(alice_, "note", list).value()), (std::vector<KOID>{b, unreadable, a, b}));
}

TEST_F(ReadsTest, ScanByTypeFilteredInKoidOrderWithStatus) {
  // A type with no objects gives an empty list, not an error.
  EXPECT_TRUE(k_.scan_by_type_filtered(bob_, "note", std::nullopt).value().empty());
  const KOID a = put("note", true, "verified");
  const KOID b = put("note");  // human origin: "asserted"
  // Has the right type and status, so only the access check can keep it out of bob's results.
  put("note", false, "verified");
  // "notes" begins with "note", so a scan that matched a bare prefix of the type name would
  // wrongly return it.
  put("notes", true, "verified");
  dangling();
  EXPECT_EQ(koids(k_.scan_by_type_filtered(bob_, "note", std::nullopt).value()), (std::vector<KOID>{a, b}));
  EXPECT_EQ(koids(k_.scan_by_type_filtered(bob_, "note", EpistemicStatus::Verified).value()),
            (std::vector<KOID>{a}));
  EXPECT_EQ(koids(k_.scan_by_type_filtered(bob_, "note", EpistemicStatus::Asserted).value()),
            (std::vector<KOID>{b}));
}

TEST(ReadsErrorsTest, StoreAndCodecErrorsPassThrough) {
  auto faulty = std::make_shared<FaultyStore>(std::make_shared<MemoryStore>());
  const Kernel k = open_kernel(faulty, std::make_shared<ManualClock>());
  const Subject alice = Subject::create("alice");
  RememberRequest req;
  req.context = KnowledgeContext::from(alice);
  req.metadata.type_name = "note";
  // Created while reads still work, so the failures below come from the store and not from a
  // missing object.
  const KOID koid = k.remember(std::move(req)).value().koid;
  const std::vector<KOID> list = {koid};

  faulty->fail_reads = true;
  const std::string io = faulty->error.to_string();
  EXPECT_EQ(k.head_object(koid).error().to_string(), io);
  EXPECT_EQ(k.get(KnowledgeContext::from(alice), koid).error().to_string(), io);
  // Write on a missing object passes, so this shows that a failed read is not taken for absence.
  EXPECT_EQ(k.verify(KnowledgeContext::from(alice), koid, Action::Write).error().to_string(), io);
  EXPECT_EQ(k.readable_object(alice, "note", koid).error().to_string(), io);
  EXPECT_EQ(k.scan_by_type_range(alice, "note", list).error().to_string(), io);
  EXPECT_EQ(k.scan_by_type_filtered(alice, "note", std::nullopt).error().to_string(), io);
  EXPECT_EQ(k.forget(alice, koid).error().to_string(), io);
  faulty->fail_reads = false;

  // A damaged version row: its CODEC error ends the scan, not a skip.
  const auto head = k.repository().get_head(koid).value().value();
  // Written under the head's own commit_ts, so the head leads to the damaged row. The length 9 is
  // given because the literal holds zero bytes, at the first of which a plain string conversion
  // would stop.
  put_rows(*faulty, {{version_key(koid, head.commit_ts), std::string("ZLW1\x00\x00\x00\x01\x07", 9)}});
  const auto damaged = k.get(KnowledgeContext::from(alice), koid);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().code(), model::ErrorCode::Codec);
  EXPECT_EQ(k.scan_by_type_filtered(alice, "note", std::nullopt).error(), damaged.error());
}

}  // namespace
}  // namespace zelkor::kernel
