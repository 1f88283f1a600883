// The commit pipeline: what one commit writes, the audit chain over many,
// relationship rows across versions, and a failing store.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "kernel/audit_chain.h"
#include "kernel/kernel_fixture.h"
#include "model/codec.h"
#include "model/digest.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::Direction;
using model::EventKind;
using model::KOID;
using model::RelationshipRef;

class CommitTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(store_, clock_);
  // Opening the kernel has already committed the catalog's version row, so tests count from this
  // value and not from zero.
  uint64_t base_seq_ = k_.repository().current_seq().value();
};

TEST_F(CommitTest, TheBatchHoldsExactlyTheVersionsRows) {
  const KOID id = k_.new_koid();
  auto ko = make_object(id);
  ko.relationships = {{"cites", KOID{{9}}, Direction::Outbound}};
  const auto before = store_->rows();

  // Taken before the chain hash is read and held through the commit, so no other commit can come
  // between the two.
  auto lock = k_.lock_pipeline();
  const auto prev_hash = lock.state().chain_hash;  // the catalog's version row
  auto c = version_commit(ko, EventKind::Created, model::Origin::agent("bot"));
  c.note = "first";
  c.idempotency_key = "req-1";
  auto r = k_.commit_version(lock, std::move(c));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const uint64_t ts = r->commit_ts, seq = r->seq;
  EXPECT_EQ(seq, base_seq_ + 1);
  EXPECT_EQ(lock.state().seq, seq);

  ko.commit_ts = ts;
  // The commit fills in the stamp and this history entry before it encodes the object, so the
  // expected copy needs both before it is hashed and stored below.
  ko.history.push_back({seq, EventKind::Created, ts});
  model::KnowledgeEvent ev;
  ev.seq = seq;
  ev.koid = id;
  ev.version = 1;
  ev.kind = EventKind::Created;
  ev.origin = model::Origin::agent("bot");
  ev.principal = "alice";
  ev.ts = ts;
  ev.content_hash = model::sha256(model::encode_ko(ko));
  ev.note = "first";
  ev.prev_hash = prev_hash;
  // Computed last, because its input is taken from the event as filled in above, including the
  // hash of the event before it.
  ev.chain_hash = common::sha256(chain_input(ev));
  EXPECT_EQ(lock.state().chain_hash, ev.chain_hash);

  // Starting from the rows present before and comparing the whole store also catches a row that
  // should not have been written, not just one that is missing.
  auto want = before;
  want[version_key(id, ts)] = model::encode_ko_wire(ko);
  // One edge gives two rows, one found from its source and one from its target. The target needs
  // no object of its own.
  want[rel_out_key(id, "cites", KOID{{9}})] = "";
  want[rel_in_key(KOID{{9}}, "cites", id)] = "";
  want[head_key(id)] = encode_head(1, ts, model::LifecycleState::Draft);
  want[type_key("note", id)] = "";
  want[event_key(seq)] = model::encode_ke(ev);
  want[Bytes(kJournalKey)] = encode_journal(seq, ev.chain_hash, ts);
  want[idem_key("req-1")] = encode_idem(id, 1, ts);
  EXPECT_EQ(store_->rows(), want);
}

TEST_F(CommitTest, CatalogTypesGetNoTypeRowByPrefix) {
  // The match is a plain prefix, so "zelkor:catalogue" loses its type row as well, while
  // "zelkor:catalo", one letter short, keeps it.
  const struct {
    const char* type;
    bool type_row;
  } cases[] = {
      {"zelkor:catalog", false},
      {"zelkor:catalogue", false},
      {"zelkor:catalog/x", false},
      {"zelkor:catalo", true},
      {"zelkor:role", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const KOID id = k_.new_koid();
    const auto done = commit(k_, make_object(id, c.type));
    EXPECT_EQ(store_->get(type_key(c.type, id))->has_value(), c.type_row);
    // Chained and journaled all the same.
    EXPECT_TRUE(store_->get(event_key(done.seq))->has_value());
    EXPECT_TRUE(store_->get(head_key(id))->has_value());
  }
  // Leaving out the type row does not leave out the commit: each of the five cases takes a
  // sequence number and a link in the chain.
  EXPECT_EQ(verify_audit_chain(*store_), base_seq_ + std::size(cases));
}

TEST_F(CommitTest, AFewHundredVersionsChainEndToEnd) {
  std::mt19937_64 rng(42);
  std::vector<model::KnowledgeObject> live;
  const char* notes[] = {nullptr, "", "why it changed", "\u00e9t\u00e9"};
  uint64_t last_ts = 0;
  for (int i = 0; i < 300; ++i) {
    // Several commits per millisecond, and a clock that sometimes steps back.
    if (rng() % 3 == 0) clock_->advance(1);
    if (rng() % 50 == 0) clock_->set(clock_->millis() - 20);
    std::optional<std::string> note;
    // A null pointer leaves the note absent, while "" sets an empty one. Both forms have to
    // survive encoding for the chain to verify.
    if (const char* n = notes[rng() % 4]) note = n;
    const uint64_t pick = rng() % 4;
    Committed done;
    if (live.empty() || pick == 0) {
      auto ko = make_object(k_.new_koid());
      done = commit(k_, ko, EventKind::Created, std::nullopt, note);
      // The caller's object is not changed by the commit, so the test copies the stamp and history
      // entry into its own, from which the next version is made.
      ko.commit_ts = done.commit_ts;
      ko.history.push_back({done.seq, EventKind::Created, done.commit_ts});
      live.push_back(std::move(ko));
    } else {
      auto& ko = live[rng() % live.size()];
      auto next = ko;
      ++next.version;
      EventKind kind = pick == 1 ? EventKind::Updated : pick == 2 ? EventKind::Enriched : EventKind::Forgotten;
      // The deleted object stays in the pool and may get further versions, which keep this
      // lifecycle because each starts as a copy of the last.
      if (kind == EventKind::Forgotten) next.lifecycle = model::LifecycleState::Deleted;
      next.properties["n"] = model::Value::integer(i);
      done = commit(k_, next, kind, next.relationships, note);
      next.commit_ts = done.commit_ts;
      next.history.push_back({done.seq, kind, done.commit_ts});
      ko = std::move(next);
    }
    EXPECT_EQ(done.seq, base_seq_ + static_cast<uint64_t>(i) + 1);
    // Holds even after the clock was set back 20 ms: the stamp then counts on from the last one
    // instead of following the clock.
    EXPECT_GT(done.commit_ts, last_ts);
    last_ts = done.commit_ts;
  }
  EXPECT_EQ(verify_audit_chain(*store_), base_seq_ + 300);
  EXPECT_EQ(k_.snapshot(), last_ts);
}

TEST_F(CommitTest, AnInvalidObjectWritesNothingAndConsumesNoSequence) {
  const auto before = store_->rows();
  auto ko = make_object(k_.new_koid());
  ko.security.owner = " ";
  auto lock = k_.lock_pipeline();
  auto r = k_.commit_version(lock, version_commit(ko));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), model::ErrorCode::InvalidObject);
  // The refusal comes before a sequence number is taken, so the next valid commit leaves no gap in
  // the chain.
  EXPECT_EQ(lock.state().seq, base_seq_);
  EXPECT_EQ(store_->rows(), before);
}

// Exact "relo/" and "reli/" rows after a version with `before` is replaced
// by one with `after` (when `before` is nullopt, `after` is a new object).
TEST_F(CommitTest, RelationshipRowsFollowTheEdgesHeld) {
  const KOID x = k_.new_koid(), a{{0xA}}, b{{0xB}};
  const RelationshipRef to_a{"knows", a, Direction::Outbound};
  const RelationshipRef to_b{"knows", b, Direction::Outbound};
  const RelationshipRef from_b{"cites", b, Direction::Inbound};
  const RelationshipRef self_out{"loop", x, Direction::Outbound};
  const RelationshipRef self_in{"loop", x, Direction::Inbound};
  using Rels = std::vector<RelationshipRef>;
  struct Case {
    const char* name;
    std::optional<Rels> before;
    Rels after;
  } cases[] = {
      {"[A, A] -> [A]", Rels{to_a, to_a}, {to_a}},
      {"[A] -> [A, A]", Rels{to_a}, {to_a, to_a}},
      {"[A] -> []", Rels{to_a}, {}},
      {"[A, B] -> [B, A]", Rels{to_a, to_b}, {to_b, to_a}},
      {"[A, B] -> [A]", Rels{to_a, to_b}, {to_a}},
      {"self-loop both ways -> one way", Rels{self_out, self_in}, {self_in}},
      {"self-loop one way -> both ways", Rels{self_out}, {self_out, self_in}},
      {"self-loop both ways -> []", Rels{self_out, self_in}, {}},
      {"new object", std::nullopt, {to_a, from_b}},
  };
  auto edge_rows = [](const KOID& holder, const Rels& rels) {
    // A set, so an edge listed twice still means one pair of rows. That is why [A, A] -> [A] must
    // keep the pair although one of the two references is gone.
    std::set<Bytes> keys;
    for (const auto& r : rels) {
      // An inbound reference is the same edge seen from its target, so the ends are swapped. For a
      // self-loop both directions give identical keys, and removing one direction must not delete
      // the rows the other still needs.
      const KOID src = r.direction == Direction::Outbound ? holder : r.target;
      const KOID dst = r.direction == Direction::Outbound ? r.target : holder;
      keys.insert(rel_out_key(src, r.rel_type, dst));
      keys.insert(rel_in_key(dst, r.rel_type, src));
    }
    return keys;
  };
  auto stored_rel_rows = [&] {
    std::set<Bytes> keys;
    for (const char* p : {"relo/", "reli/"}) {
      for (const auto& [key, value] : rows_under(*store_, p)) {
        EXPECT_EQ(value, "");
        keys.insert(key);
      }
    }
    return keys;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh kernel per case, so the rows seen are this case's alone.
    auto store = std::make_shared<MemoryStore>();
    // The helper above reads store_, so it has to point to the store of this case.
    store_ = store;
    Kernel k = open_kernel(store, clock_);
    auto ko = make_object(x);
    if (c.before) {
      ko.relationships = *c.before;
      commit(k, ko);
      ASSERT_EQ(stored_rel_rows(), edge_rows(x, *c.before));
      ++ko.version;
      ko.history.clear();
    }
    ko.relationships = c.after;
    // The relationships of the replaced version go in with the commit, which can then remove the
    // rows of edges no longer held. A new object passes none.
    commit(k, ko, c.before ? EventKind::Updated : EventKind::Created, c.before);
    EXPECT_EQ(stored_rel_rows(), edge_rows(x, c.after));
  }
}

TEST_F(CommitTest, AFailedWriteConsumesNothingAndBroadcastsNothing) {
  auto faulty = std::make_shared<FaultyStore>(store_);
  Kernel k = open_kernel(faulty, clock_);
  const uint64_t base = k.repository().current_seq().value();
  // Subscribed before the first commit, so that the queue shows every event this test causes.
  auto rx = k.notify({});
  ASSERT_TRUE(rx.has_value());

  const KOID id = k.new_koid();
  const auto first = commit(k, make_object(id));
  const auto head_before = store_->get(head_key(id)).value();
  // Read after the first commit: the failed one must leave this hash as the current link, and the
  // retry must chain from it.
  const auto journal_before = k.repository().journal_head().value();
  const auto rows_before = store_->rows();

  auto update = make_object(id);
  update.version = 2;
  faulty->fail_writes = true;
  {
    auto lock = k.lock_pipeline();
    auto r = k.commit_version(lock, version_commit(update, EventKind::Updated));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), faulty->error);
    EXPECT_EQ(lock.state().seq, first.seq);
    EXPECT_EQ(lock.state().chain_hash, journal_before->chain_hash);
  }
  faulty->fail_writes = false;
  EXPECT_EQ(store_->rows(), rows_before);
  EXPECT_EQ(store_->get(head_key(id)).value(), head_before);

  const auto second = commit(k, update, EventKind::Updated);
  EXPECT_EQ(second.seq, first.seq + 1);
  EXPECT_EQ(first.seq, base + 1);

  // The subscriber saw the first commit and the retry, nothing between.
  auto e1 = rx->try_recv();
  auto e2 = rx->try_recv();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->seq, first.seq);
  EXPECT_EQ(e2->seq, second.seq);
  EXPECT_EQ(e2->prev_hash, journal_before->chain_hash);
  // An empty queue ends in Timeout, which shows that the failed write sent no third event.
  EXPECT_EQ(rx->try_recv(), std::unexpected(common::RecvError::Timeout));
  EXPECT_EQ(verify_audit_chain(*store_), second.seq);
}

TEST_F(CommitTest, AFirstCommitChainsFromZeroAndEventsCarryTheCallersFields) {
  auto rx = k_.notify({});
  ASSERT_TRUE(rx.has_value());
  const KOID id = k_.new_koid();
  auto lock = k_.lock_pipeline();
  const auto prev = lock.state().chain_hash;
  if (base_seq_ == 0) {
    EXPECT_EQ(prev, model::Hash256{});
  }
  auto ko = make_object(id);
  // The version is taken from the object as given, so even an object's first commit can carry 7,
  // and the event repeats it.
  ko.version = 7;
  auto r = k_.commit_version(lock, version_commit(ko, EventKind::Enriched, model::Origin::reason(), "bob"));
  ASSERT_TRUE(r.has_value());
  auto ev = rx->try_recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->seq, r->seq);
  EXPECT_EQ(ev->koid, id);
  EXPECT_EQ(ev->version, 7u);
  EXPECT_EQ(ev->kind, EventKind::Enriched);
  EXPECT_EQ(ev->origin, model::Origin::reason());
  EXPECT_EQ(ev->principal, "bob");
  EXPECT_EQ(ev->ts, r->commit_ts);
  EXPECT_EQ(ev->prev_hash, prev);
  EXPECT_FALSE(ev->note.has_value());
  EXPECT_FALSE(ev->mac.has_value());
  // Stored as broadcast.
  EXPECT_EQ(store_->get(event_key(r->seq)).value(), model::encode_ke(*ev));
}

TEST_F(CommitTest, TwoCommitsInOneMillisecondAreOneStampApart) {
  const KOID id = k_.new_koid();
  const auto a = commit(k_, make_object(id));
  auto next = make_object(id);
  next.version = 2;
  const auto b = commit(k_, next, EventKind::Updated);
  // A stamp is the millisecond shifted left by 16 bits plus a count. With the clock at rest only
  // the count rises, by one; in the next millisecond it starts again at 0, which leaves the bare
  // shifted value for the third commit.
  EXPECT_EQ(b.commit_ts, a.commit_ts + 1);
  EXPECT_EQ(b.seq, a.seq + 1);
  clock_->advance(1);
  next.version = 3;
  const auto c = commit(k_, next, EventKind::Updated);
  EXPECT_EQ(c.commit_ts, clock_->millis() << 16);
}

}  // namespace
}  // namespace zelkor::kernel
