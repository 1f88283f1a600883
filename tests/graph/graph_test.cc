// The graph: relate's rewrite of the source, both walks over a small world,
// store failures that must end a call, and relates racing updates.

#include "graph/graph.h"

#include <gtest/gtest.h>

#include <thread>

#include "kernel/kernel_fixture.h"

namespace zelkor::graph {
namespace {

using kernel::KnowledgeContext;
using kernel::RememberRequest;
using kernel::Subject;
using kernel::testing::ManualClock;
using kernel::testing::MemoryStore;
using model::Action;
using model::Direction;
using model::KError;
using model::Value;
using Bytes = common::Bytes;
using BytesView = common::BytesView;

constexpr Direction kOut = Direction::Outbound;
constexpr Direction kIn = Direction::Inbound;

// Only the first byte carries n, so objects made with different numbers differ in the first byte
// of their KOID, and the expected hits below list neighbours of one type in ascending n.
KOID koid_of(uint8_t n) {
  KOID k;
  k.bytes[0] = n;
  return k;
}

// Fails every read whose key or prefix begins with `fail_prefix`, when set.
class SelectiveStore final : public storage::StorageEngine {
 public:
  explicit SelectiveStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}
  // While unset, every read passes through. Tests set it only after their objects are stored,
  // because writing an object may itself need reads.
  std::optional<Bytes> fail_prefix;
  // One fixed error for all injected failures, so a test can compare the whole error a call
  // returns and see that it came through unchanged.
  const KError error = KError::store("zelkor-v2: io: injected read failure");

  model::Result<std::optional<Bytes>> get(BytesView key) override {
    if (hit(key)) return std::unexpected(error);
    return inner_->get(key);
  }
  // One matching key fails the whole batch; no partial result is handed back.
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    for (const auto& k : keys) {
      if (hit(k)) return std::unexpected(error);
    }
    return inner_->get_many(keys);
  }
  // The scan's own prefix is tested, not the keys it would return. A scan over a prefix shorter
  // than `fail_prefix` therefore passes, even when it covers keys that a direct read would fail
  // on.
  model::Result<std::vector<storage::KeyValue>> scan(BytesView prefix) override {
    if (hit(prefix)) return std::unexpected(error);
    return inner_->scan(prefix);
  }
  // Only the prefix decides here; the bound is not looked at.
  model::Result<std::optional<storage::KeyValue>> predecessor(BytesView prefix, BytesView bound) override {
    if (hit(prefix)) return std::unexpected(error);
    return inner_->predecessor(prefix, bound);
  }
  // Writes are never made to fail, so an object left unchanged after a failed call means that the
  // call did not get as far as writing.
  model::Result<void> write_batch(const storage::WriteBatch& batch) override { return inner_->write_batch(batch); }

 private:
  bool hit(BytesView key) const { return fail_prefix && key.starts_with(*fail_prefix); }
  std::shared_ptr<storage::StorageEngine> inner_;
};

// The kernel works on the failing wrapper, which stays transparent until a test sets
// `fail_prefix`. Declaration order matters: members are initialised from top to bottom, and `k_`
// takes `store_` and `clock_`, while `store_` takes `mem_`.
class GraphTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> mem_ = std::make_shared<MemoryStore>();
  std::shared_ptr<SelectiveStore> store_ = std::make_shared<SelectiveStore>(mem_);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  kernel::Kernel k_ = kernel::testing::open_kernel(store_, clock_);
  const Subject alice_ = Subject::create("alice");
  const Subject bob_ = Subject::create("bob");

  // An object of alice's under koid_of(n); bob may read it unless told
  // otherwise, and write it when told.
  KOID put(uint8_t n, bool bob_reads = true, bool bob_writes = false, model::PropertyMap extensions = {}) {
    RememberRequest req;
    req.context = KnowledgeContext::from(alice_);
    req.koid = koid_of(n);
    // The object is expected not to exist yet, and after this call it is at version 1. Tests count
    // versions up from there.
    req.expected_version = 0;
    req.metadata.type_name = "node";
    req.metadata.tags = {"tagged"};
    req.properties["name"] = Value::text(std::to_string(n));
    req.semantic.emplace().summary = "summary";
    req.extensions = std::move(extensions);
    // Alice is named in the descriptor itself and needs no entry in the list. Bob gets only the
    // entries added below, so with both flags false he can neither read nor write the object.
    req.security = model::SecurityDescriptor{"alice", {}, {}};
    if (bob_reads) req.security->acl.push_back({"bob", Action::Read, model::Effect::Allow});
    if (bob_writes) req.security->acl.push_back({"bob", Action::Write, model::Effect::Allow});
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    // The clock moves on after each write, so that writes made one after another get distinct
    // times and the stamps in build_world can fall between them.
    clock_->advance(1);
    return koid_of(n);
  }

  model::Result<kernel::Receipt> relate(const KOID& from, std::string type, const KOID& to,
                                        const Subject* who = nullptr) {
    auto r = GraphEngine::relate(k_, {KnowledgeContext::from(who ? *who : alice_), std::move(type), from, to});
    // The clock advances whether or not the call succeeded.
    clock_->advance(1);
    return r;
  }
  // A failed assertion leaves only this helper, so the calling test goes on and may report
  // follow-up failures; the first one is the cause.
  void link(uint8_t from, std::string type, uint8_t to) {
    auto r = relate(koid_of(from), std::move(type), koid_of(to));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  model::KnowledgeObject current(const KOID& koid) {
    auto ko = k_.get(KnowledgeContext::from(alice_), koid);
    EXPECT_TRUE(ko.has_value());
    // A failed read is recorded above and then replaced by a default object, so the caller's
    // comparisons fail instead of dereferencing an empty result.
    return ko.value_or(model::KnowledgeObject{});
  }

  // A world of small graphs (numbers are KOIDs' first bytes):
  //   chain   1 -next-> 2 -next-> 3; 4 created after stamp t1, 1 -next-> 4 after t2
  //   mutual  10 -pair-> 11, 11 -pair-> 10
  //   types   20 -a-> 21, 20 -a/b-> 22, 20 -A-> 23
  //   hidden  30 -via-> 31 -via-> 32, 31 unreadable by bob
  uint64_t t0 = 0;  // before anything
  uint64_t t1 = 0;  // after 1 -> 2
  uint64_t t2 = 0;  // after 2 -> 3
  // Each link adds a version to its source and none to its target. Object 1 is written by its put
  // and by two links, so it ends at version 3, which StoreFailuresEndTheCall relies on.
  void build_world() {
    // This has to come before the first put: a walk as of this stamp must not find its start.
    t0 = k_.snapshot();
    put(1), put(2), put(3);
    link(1, "next", 2);
    t1 = k_.snapshot();
    link(2, "next", 3);
    t2 = k_.snapshot();
    put(4);
    link(1, "next", 4);
    put(10), put(11);
    link(10, "pair", 11);
    link(11, "pair", 10);
    put(20), put(21), put(22), put(23);
    // The three types are picked to catch sloppy key matching: "a" is a prefix of "a/b", and "A"
    // differs from "a" only in case. In byte order they sort "A", "a", "a/b".
    link(20, "a", 21);
    link(20, "a/b", 22);
    link(20, "A", 23);
    // Bob may read 32 but not 31, the only way to it from 30, so a walk of his that reports 32 has
    // passed through an object hidden from him.
    put(30), put(31, /*bob_reads=*/false), put(32);
    link(30, "via", 31);
    link(31, "via", 32);
  }
};

// One walk and its exact outcome. The hits are compared as a sequence, so their order, depth and
// direction count as well as the set of objects.
struct WalkCase {
  const char* name;
  uint8_t start;
  uint64_t depth;
  std::optional<std::string> rel_type;
  // Left unset, the walk follows both directions and reports the outbound hits of an object before
  // the inbound ones.
  std::optional<Direction> direction;
  bool as_bob;
  // The value 4 stands for a stamp taken after the whole world is built: the same data as a
  // current walk, but read through the as-of path.
  int stamp;  // 0 current, 1 t0, 2 t1, 3 t2
  std::vector<TraverseHit> want;
  // When set, the walk must fail with not-found for the start, and `want` is ignored.
  bool not_found = false;
};

TEST_F(GraphTest, WalksTable) {
  build_world();
  // This object is needed only to show that the start is checked even at depth 0, where there is
  // nothing to follow.
  put(40, /*bob_reads=*/false);
  // Hits come level by level. From 1 at depth 2 the result is 2 and 4 at depth 1, then 3 at depth
  // 2, although 3 hangs off 2. The start is never a hit, and an object reached twice is reported
  // once: from 10 the walk gives 11 outbound, then neither 10 again nor 11 by its inbound edge.
  // As-of walks yield no inbound hits, so going inbound from 3 finds 2 and 1 in a current walk but
  // nothing as of now.
  const std::vector<WalkCase> cases = {
      {"depth 0", 1, 0, {}, {}, false, 0, {}},
      {"depth 0, unreadable start", 40, 0, {}, {}, true, 0, {}, true},
      {"no relationships", 32, 3, {}, kOut, false, 0, {}},
      {"mutual pair at depth 5: once, outbound", 10, 5, {}, {}, false, 0, {{"pair", koid_of(11), 1, kOut}}},
      {"chain depth 1", 1, 1, {}, kOut, false, 0, {{"next", koid_of(2), 1, kOut}, {"next", koid_of(4), 1, kOut}}},
      {"chain depth 2",
       1,
       2,
       {},
       kOut,
       false,
       0,
       {{"next", koid_of(2), 1, kOut}, {"next", koid_of(4), 1, kOut}, {"next", koid_of(3), 2, kOut}}},
      {"chain inbound from 3", 3, 2, {}, kIn, false, 0, {{"next", koid_of(2), 1, kIn}, {"next", koid_of(1), 2, kIn}}},
      {"outbound before inbound", 2, 1, {}, {}, false, 0, {{"next", koid_of(3), 1, kOut}, {"next", koid_of(1), 1, kIn}}},
      {"type a exactly", 20, 2, "a", {}, false, 0, {{"a", koid_of(21), 1, kOut}}},
      {"type a/b", 20, 2, "a/b", {}, false, 0, {{"a/b", koid_of(22), 1, kOut}}},
      {"type A", 20, 2, "A", {}, false, 0, {{"A", koid_of(23), 1, kOut}}},
      {"all types in row-key order",
       20,
       1,
       {},
       {},
       false,
       0,
       {{"A", koid_of(23), 1, kOut}, {"a", koid_of(21), 1, kOut}, {"a/b", koid_of(22), 1, kOut}}},
      {"unreadable hit prunes its subtree", 30, 3, {}, {}, true, 0, {}},
      {"readable hit for alice", 30, 3, {}, {}, false, 0, {{"via", koid_of(31), 1, kOut}, {"via", koid_of(32), 2, kOut}}},
      {"as of before the start existed", 1, 2, {}, {}, false, 1, {}, true},
      {"as of t1: the later edge is not followed", 1, 3, {}, {}, false, 2, {{"next", koid_of(2), 1, kOut}}},
      {"as of t2", 1, 3, {}, {}, false, 3, {{"next", koid_of(2), 1, kOut}, {"next", koid_of(3), 2, kOut}}},
      {"as of now, type a", 20, 2, "a", {}, false, 4, {{"a", koid_of(21), 1, kOut}}},
      {"as of now, unreadable hit", 30, 3, {}, {}, true, 4, {}},
      {"as of now, inbound only: no stored inbound entries", 3, 2, {}, kIn, false, 4, {}},
  };
  const uint64_t now = k_.snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraverseQuery q;
    q.context = KnowledgeContext::from(c.as_bob ? bob_ : alice_);
    if (c.stamp == 1) q.context.as_of = t0;
    if (c.stamp == 2) q.context.as_of = t1;
    if (c.stamp == 3) q.context.as_of = t2;
    if (c.stamp == 4) q.context.as_of = now;
    q.rel_type = c.rel_type;
    q.start = koid_of(c.start);
    q.depth = c.depth;
    q.direction = c.direction;
    auto r = GraphEngine::traverse(k_, q);
    if (c.not_found) {
      ASSERT_FALSE(r.has_value());
      // An unreadable start and one that did not exist yet give the same error, so the caller
      // can't tell a hidden object from an absent one.
      EXPECT_EQ(r.error(), KError::not_found(koid_of(c.start)));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(GraphTest, RelateTable) {
  // Extension entries that come back as provenance. A relate must drop two of them, "invalidation"
  // and "verified_event", and carry the other five over unchanged.
  const model::PropertyMap managed = {
      {"invalidation", Value::text("stale")}, {"verified_event", Value::text("e1")},
      {"derivation", Value::text("d")},       {"confidence", Value::floating(0.5)},
      {"content_trust", Value::text("high")}, {"scope", Value::text("team")},
      {"note", Value::text("kept")},
  };
  const KOID src = put(1, true, false, managed);
  const KOID dst = put(2);

  auto blank = relate(src, "   ", dst);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), KError::invalid_object("rel_type must be non-empty"));
  // U+3000 is the ideographic space. The blank check therefore has to know Unicode white space and
  // not just the ASCII kind.
  auto ideographic = relate(src, "\u3000\t", dst);
  ASSERT_FALSE(ideographic.has_value());
  EXPECT_EQ(ideographic.error(), KError::invalid_object("rel_type must be non-empty"));

  auto missing = relate(src, "x", koid_of(99));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), KError::not_found(koid_of(99)));
  // Still the version from put: none of the three refused calls wrote anything.
  EXPECT_EQ(current(src).version, 1u);

  const auto before = current(src);
  // The blank check only refuses; it does not trim. The type is stored with its spaces, and the
  // scan below finds the row only under the padded name.
  ASSERT_TRUE(relate(src, " padded ", dst).has_value());
  auto twice = relate(src, " padded ", dst);
  ASSERT_TRUE(twice.has_value());
  // Version 1 is the put, 2 the first relate and 3 the repeat: relating the same edge again is a
  // write of its own, not a no-op.
  EXPECT_EQ(twice->version, 3u);

  const auto after = current(src);
  // The object's list keeps the repeated edge twice, while the outbound rows scanned below hold it
  // once.
  const std::vector<model::RelationshipRef> rels = {{" padded ", dst, kOut}, {" padded ", dst, kOut}};
  EXPECT_EQ(after.relationships, rels);
  auto rows = k_.repository().scan_outbound(src, " padded ");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);  // one row per distinct edge
  EXPECT_EQ(after.properties, before.properties);
  EXPECT_EQ(after.semantic, before.semantic);
  EXPECT_EQ(after.metadata, before.metadata);
  EXPECT_EQ(after.security, before.security);
  for (const auto& [key, value] : managed) {
    SCOPED_TRACE(key);
    const bool dropped = key == "invalidation" || key == "verified_event";
    // Fatal on purpose: were a kept key missing, the `at` below would throw.
    ASSERT_EQ(after.provenance.contains(key), !dropped);
    if (!dropped) {
      EXPECT_EQ(after.provenance.at(key), value);
    }
  }
}

TEST_F(GraphTest, RefusalsKeepTheirMeaning) {
  // Bob's rights fall from object to object: read and write on `src`, read alone on `locked`,
  // nothing on `hidden`.
  const KOID src = put(1, true, /*bob_writes=*/true);
  const KOID locked = put(2);
  const KOID hidden = put(3, /*bob_reads=*/false);
  auto denied = relate(locked, "x", src, &bob_);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code(), model::ErrorCode::AccessDenied);
  auto unreadable_target = relate(src, "x", hidden, &bob_);
  ASSERT_FALSE(unreadable_target.has_value());
  // For a target, lacking read access looks exactly like absence.
  EXPECT_EQ(unreadable_target.error(), KError::not_found(hidden));
  auto unreadable_source = relate(hidden, "x", src, &bob_);
  ASSERT_FALSE(unreadable_source.has_value());
  // A source differs from a target here: one that Bob can't read is refused as access denied, not
  // as not found.
  EXPECT_EQ(unreadable_source.error().code(), model::ErrorCode::AccessDenied);
  // Writing is needed on the source alone; read access to the target is enough.
  ASSERT_TRUE(relate(src, "x", locked, &bob_).has_value());
}

TEST_F(GraphTest, StoreFailuresEndTheCall) {
  build_world();
  // Builds a full outbound row key and cuts it right after the source's KOID, which leaves the
  // part shared by all of that object's outbound rows, whatever their type or target.
  const auto rel_scan = [](const KOID& k) {
    Bytes key = kernel::rel_out_key(k, "", KOID{});
    return key.substr(0, key.find(k.raw()) + KOID::kSize);
  };
  struct Case {
    const char* name;
    Bytes fail;
    int call;  // 0 current walk from 1, 1 as-of walk from 1, 2 relate 1 -> 3
  };
  // Each prefix hits one read that the call has to make. The neighbour cases matter most: a walk
  // silently prunes a neighbour it may not see, and a failed read must not be mistaken for that
  // and yield a shorter but successful result.
  const std::vector<Case> cases = {
      {"the start's head", kernel::head_key(koid_of(1)), 0},
      {"a neighbour's version", kernel::version_prefix(koid_of(2)), 0},
      {"a neighbour's version, as of", kernel::version_prefix(koid_of(2)), 1},
      {"the start, as of", kernel::version_prefix(koid_of(1)), 1},
      {"a relationship scan", rel_scan(koid_of(2)), 0},
      {"the target's head", kernel::head_key(koid_of(3)), 2},
      {"the target's version", kernel::version_prefix(koid_of(3)), 2},
  };
  const uint64_t now = k_.snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->fail_prefix = c.fail;
    // Starts out as success, so a call that swallows the injected failure leaves it so and is
    // caught by the assertion below.
    model::Result<void> r;
    if (c.call == 2) {
      auto rel = relate(koid_of(1), "x", koid_of(3));
      if (!rel) r = std::unexpected(rel.error());
    } else {
      TraverseQuery q{KnowledgeContext::from(alice_), std::nullopt, koid_of(1), 3, std::nullopt};
      if (c.call == 1) q.context.as_of = now;
      auto walk = GraphEngine::traverse(k_, q);
      if (!walk) r = std::unexpected(walk.error());
    }
    // Cleared before anything is asserted, so the closing read of object 1 does not run into an
    // injected failure.
    store_->fail_prefix.reset();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), store_->error);
  }
  EXPECT_EQ(current(koid_of(1)).version, 3u) << "a failed relate writes nothing";
}

// Relates and plain updates all rewrite the same object. If any of them wrote back a stale copy,
// an edge or a version would be missing from the totals at the end.
TEST_F(GraphTest, RelatesAndUpdatesOnOneObjectLoseNothing) {
  const KOID hub = put(1);
  // These are the targets 100 to 129. Relater t takes 100 + 10t + i, so the last one, with t = 2
  // and i = 9, ends at 129 and no two threads share a target.
  for (uint8_t i = 0; i < 30; ++i) put(static_cast<uint8_t>(100 + i));
  constexpr int kRelaters = 3;
  constexpr int kEach = 10;
  constexpr int kUpdates = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kRelaters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Calls the engine directly, because the fixture's relate would also advance the shared
        // clock from several threads.
        auto r = GraphEngine::relate(
            k_, {KnowledgeContext::from(alice_), "r", hub, koid_of(static_cast<uint8_t>(100 + t * kEach + i))});
        if (!r) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 1; n <= kUpdates; ++n) {
      // The request sets no expected version, so a concurrent relate is no conflict for it. It
      // names no relationships either, yet the edges already on the hub have to survive the
      // update.
      RememberRequest req;
      req.context = KnowledgeContext::from(alice_);
      req.koid = hub;
      req.metadata.type_name = "node";
      req.properties["n"] = Value::integer(n);
      if (!k_.remember(std::move(req))) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto final = current(hub);
  // One put, 30 relates and 20 updates make version 51: every successful call counts exactly once.
  EXPECT_EQ(final.version, 1u + kRelaters * kEach + kUpdates);
  // A single thread makes the updates in order, so the last value must stand, even if a relate was
  // writing at the same time.
  EXPECT_EQ(final.properties.at("n"), Value::integer(kUpdates));
  // The list and the set of its targets must both hold 30. A lost edge would shorten both; a
  // doubled one would make the list longer than the set.
  std::set<KOID> targets;
  for (const auto& rel : final.relationships) targets.insert(rel.target);
  EXPECT_EQ(final.relationships.size(), static_cast<size_t>(kRelaters * kEach));
  EXPECT_EQ(targets.size(), static_cast<size_t>(kRelaters * kEach));
}

}  // namespace
}  // namespace zelkor::graph
