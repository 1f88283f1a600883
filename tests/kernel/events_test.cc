// Events and subscriptions: filters, the life of live and recorded
// subscriptions, and delivery order under concurrent commits.

#include <gtest/gtest.h>

#include <thread>

#include "index/index_layer.h"
#include "kernel/kernel_fixture.h"
#include "kernel/subscription_record.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using model::EventKind;
using model::KOID;

// try_recv reports an empty but still connected queue as Timeout, so comparing with this tells "no
// event yet" from Disconnected, which a replaced subscription gets.
constexpr auto kNothing = std::unexpected(common::RecvError::Timeout);

// An unset filter field puts no constraint on the event, and both set fields must match. A kind
// list that is set but empty is different from an unset one: it passes no event at all.
TEST(EventFilter, PassesByKoidAndKind) {
  const KOID a{{1}}, b{{2}};
  model::KnowledgeEvent ev;
  ev.koid = a;
  ev.kind = EventKind::Updated;
  using Kinds = std::vector<EventKind>;
  const struct {
    const char* name;
    EventFilter filter;
    bool passes;
  } cases[] = {
      {"no filter", {}, true},
      {"same koid", {a, std::nullopt}, true},
      {"other koid", {b, std::nullopt}, false},
      {"kind listed", {std::nullopt, Kinds{EventKind::Created, EventKind::Updated}}, true},
      {"kind not listed", {std::nullopt, Kinds{EventKind::Created, EventKind::Forgotten}}, false},
      {"empty kind list", {std::nullopt, Kinds{}}, false},
      {"both match", {a, Kinds{EventKind::Updated}}, true},
      {"koid matches, kind not", {a, Kinds{EventKind::Enriched}}, false},
      {"kind matches, koid not", {b, Kinds{EventKind::Updated}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes(c.filter, ev), c.passes);
  }
}

// The kernel works through faulty_, which wraps store_, so a test can make the kernel's reads or
// writes fail and still inspect the rows through store_. k_ is initialised from faulty_ and
// clock_, so it must stay declared after them.
class EventsTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<FaultyStore> faulty_ = std::make_shared<FaultyStore>(store_);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(faulty_, clock_);

  // Commits a new object and returns its KOID and sequence.
  std::pair<KOID, uint64_t> commit_new(EventKind kind = EventKind::Created) {
    const KOID id = k_.new_koid();
    return {id, commit(k_, make_object(id), kind).seq};
  }
  // Reads the row from store_ rather than from the manager's own map, so it shows what was really
  // written. Returns nullopt when there is no row of that name.
  std::optional<SubscriptionRecord> stored(const std::string& name) {
    auto v = store_->get(subscription_key(name)).value();
    if (!v) return std::nullopt;
    return decode_subscription(*v).value();
  }
};

TEST_F(EventsTest, SubscribersReceiveWhatTheirFilterPasses) {
  auto all = k_.subscribe("all", {}).value();
  auto none = k_.subscribe("none", {std::nullopt, std::vector<EventKind>{}}).value();
  auto forgets = k_.subscribe("forgets", {std::nullopt, std::vector<EventKind>{EventKind::Forgotten}}).value();
  const auto [a, s1] = commit_new();
  auto one = k_.subscribe("one", {a, std::nullopt}).value();
  const auto [b, s2] = commit_new();
  const auto [c, s3] = commit_new(EventKind::Forgotten);
  // Reuses the KOID of the first object, so this commit is the one event that the filter on `a`
  // lets through.
  auto again = make_object(a);
  again.version = 2;
  const uint64_t s4 = commit(k_, again, EventKind::Updated).seq;

  // Commits reach an open filter in the order they were made; the checks that follow then find the
  // queue empty.
  for (uint64_t want : {s1, s2, s3, s4}) EXPECT_EQ(all.try_recv()->seq, want);
  EXPECT_EQ(all.try_recv(), kNothing);
  EXPECT_EQ(none.try_recv(), kNothing);
  EXPECT_EQ(forgets.try_recv()->seq, s3);
  EXPECT_EQ(forgets.try_recv(), kNothing);
  EXPECT_EQ(one.try_recv()->seq, s4);  // subscribed after s1
  EXPECT_EQ(one.try_recv(), kNothing);
}

TEST_F(EventsTest, ADroppedReceiverLeavesTheLiveMapAtTheNextBroadcast) {
  {
    // The receiver is destroyed at the end of this block, but the manager drops the entry only
    // when a broadcast finds the receiver gone.
    auto rx = k_.subscribe("gone", {}).value();
  }
  auto live = [&] { return k_.with_events([](const EventManager& m) { return m.is_live("gone"); }); };
  EXPECT_TRUE(live());  // not before the next broadcast
  commit_new();
  EXPECT_FALSE(live());
  EXPECT_TRUE(stored("gone").has_value());  // the row stays
}

TEST_F(EventsTest, SubscribingTwiceKeepsTheFirstStartAndTakesTheNewFilter) {
  // Taken before the first subscribe. One commit lies between the two subscribes, so a start
  // wrongly renewed by the second would be start + 1 and fail the comparison with the stored
  // record.
  const uint64_t start = k_.repository().current_seq().value();
  auto first = k_.subscribe("twice", {}).value();
  const auto [a, s1] = commit_new();
  const std::vector<EventKind> kinds{EventKind::Updated};
  auto second = k_.subscribe("twice", {std::nullopt, kinds}).value();
  commit_new(EventKind::Updated);

  EXPECT_EQ(first.try_recv()->seq, s1);  // queued before the second subscribe
  // The second subscribe replaces the live channel of that name. Events already queued in the old
  // one can still be read, and only then does it report Disconnected.
  EXPECT_EQ(first.try_recv(), std::unexpected(common::RecvError::Disconnected));
  EXPECT_EQ(second.try_recv()->seq, s1 + 1);
  const SubscriptionRecord want{{std::nullopt, kinds}, start};
  EXPECT_EQ(stored("twice"), want);
  EXPECT_EQ(k_.with_events([](const EventManager& m) { return m.persisted().at("twice"); }), want);
}

TEST_F(EventsTest, AFailedSubscriptionWriteChangesNothing) {
  auto old = k_.subscribe("name", {}).value();
  // The name already has a row and a live channel, so a failed subscribe must leave both as they
  // were; "fresh" has neither and must gain neither.
  const auto row_before = stored("name");
  faulty_->fail_writes = true;
  auto r = k_.subscribe("name", {KOID{{3}}, std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), faulty_->error);
  auto fresh = k_.subscribe("fresh", {});
  EXPECT_FALSE(fresh.has_value());
  faulty_->fail_writes = false;

  const auto [a, s] = commit_new();
  // Delivery here proves the failed call did not replace the channel, as a successful second
  // subscribe would have.
  EXPECT_EQ(old.try_recv()->seq, s);  // the old channel is still live
  EXPECT_EQ(stored("name"), row_before);
  EXPECT_FALSE(stored("fresh").has_value());
  k_.with_events([](const EventManager& m) {
    EXPECT_FALSE(m.persisted().contains("fresh"));
    EXPECT_EQ(m.persisted().at("name").filter, EventFilter{});
    EXPECT_FALSE(m.is_live("fresh"));
    return 0;
  });
}

TEST_F(EventsTest, AFailedJournalReadChangesNothing) {
  // Subscribing needs the current journal sequence as its start, so a failed read must surface as
  // the error itself, with no row written and no live entry added.
  faulty_->fail_reads = true;
  auto r = k_.subscribe("new", {});
  faulty_->fail_reads = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), faulty_->error);
  EXPECT_FALSE(stored("new").has_value());
  EXPECT_FALSE(k_.with_events([](const EventManager& m) { return m.is_live("new"); }));
}

// Uses a bare repository without a Kernel, so no event has been committed. The start must be 0
// both in memory and in the encoded row.
TEST(EventManagerTest, ASubscriptionOnAnEmptyJournalStartsAtZero) {
  auto store = std::make_shared<MemoryStore>();
  KnowledgeRepository repo(store);
  auto m = EventManager::load(repo).value();
  auto rx = m.subscribe(repo, "early", {}).value();
  EXPECT_EQ(m.persisted().at("early").start_seq, 0u);
  EXPECT_EQ(decode_subscription(store->get(subscription_key("early")).value().value()).value().start_seq, 0u);
}

// Both calls pass the same filter. If they shared a name, the second would replace the first and
// `a` would be cut off, so two deliveries and a live count of 2 show the names differ.
TEST_F(EventsTest, NotifyWritesNoRowAndNamesEachSubscriptionAfresh) {
  const auto rows_before = store_->rows();
  const int writes_before = faulty_->batches_written;
  auto a = k_.notify({}).value();
  auto b = k_.notify({}).value();
  EXPECT_EQ(store_->rows(), rows_before);
  EXPECT_EQ(faulty_->batches_written, writes_before);
  const auto [id, s] = commit_new();
  EXPECT_EQ(a.try_recv()->seq, s);
  EXPECT_EQ(b.try_recv()->seq, s);
  EXPECT_EQ(k_.with_events([](const EventManager& m) { return m.live_count(); }), 2u);
}

TEST_F(EventsTest, OpeningLoadsNamedRowsAndRemovesAnonymousOnes) {
  auto named = k_.subscribe("kept", {KOID{{5}}, std::nullopt}).value();
  // Rows a store may hold from starts that recorded their anonymous
  // subscriptions.
  SubscriptionRecord anon_rec{{}, 3};
  // Written straight into store_, past the manager, because notify itself leaves no rows to clean
  // up.
  put_rows(*store_, {{subscription_key("__anon__0123456789abcdef0123456789abcdef"), encode_subscription(anon_rec)},
                     {subscription_key("__anon__ffffffffffffffffffffffffffffffff"), encode_subscription(anon_rec)}});

  // Only rows carry over to a new kernel, not channels: "kept" is loaded with its filter, yet
  // nothing is live until someone subscribes again.
  Kernel reopened = open_kernel(faulty_, clock_);
  EXPECT_EQ(rows_under(*store_, kSubscriptionPrefix).size(), 1u);
  EXPECT_TRUE(stored("kept").has_value());
  reopened.with_events([](const EventManager& m) {
    EXPECT_EQ(m.persisted().size(), 1u);
    EXPECT_EQ(m.persisted().at("kept").filter.koid, KOID{{5}});
    EXPECT_EQ(m.live_count(), 0u);
    return 0;
  });
  // A second open finds nothing to remove and writes nothing.
  const int writes = faulty_->batches_written;
  open_kernel(faulty_, clock_);
  EXPECT_EQ(faulty_->batches_written, writes);
}

TEST_F(EventsTest, AnUndecodableSubscriptionRowFailsOpen) {
  // The explicit length 2 keeps the zero byte, at which a plain C string would end. The leading 2
  // is the koid tag the decoder refuses, and one such row must fail the whole open rather than be
  // skipped.
  put_rows(*store_, {{subscription_key("bad"), std::string("\x02\x00", 2) + std::string(8, '\0')}});
  auto r = Kernel::open(faulty_, clock_, 1, index::index_layer());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "CODEC: invalid filter koid tag 2");
}

TEST(EventOrder, ConcurrentSubscribersSeeEveryCommitInJournalOrder) {
  constexpr int kSubscribers = 4, kCommitters = 8, kEach = 40;
  auto store = std::make_shared<MemoryStore>();
  Kernel k = open_kernel(store, std::make_shared<ManualClock>());
  // Read before any subscriber or writer exists, so the expected sequences do not depend on what
  // the journal held at the start.
  const uint64_t base = k.repository().current_seq().value();

  std::vector<EventReceiver> receivers;
  // All receivers are in place before the writers start, since a later subscriber would miss
  // commits. The loop alternates unrecorded and recorded subscriptions, so both kinds are tested
  // for order.
  for (int i = 0; i < kSubscribers; ++i) {
    receivers.push_back(i % 2 == 0 ? k.notify({}).value() : k.subscribe("sub" + std::to_string(i), {}).value());
  }
  std::vector<std::thread> readers;
  // Sized up front, so each reader appends only to its own inner vector and the threads need no
  // lock.
  std::vector<std::vector<uint64_t>> seen(kSubscribers);
  for (int i = 0; i < kSubscribers; ++i) {
    readers.emplace_back([&, i] {
      while (seen[i].size() < kCommitters * kEach) {
        auto ev = receivers[i].recv_timeout(60s);
        // Giving up on an error lets the join below finish, so a lost event shows as a short list
        // instead of a hang.
        if (!ev) return;
        seen[i].push_back(ev->seq);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kCommitters; ++w) {
    writers.emplace_back([&] {
      Kernel mine = k.clone_handle();
      for (int i = 0; i < kEach; ++i) commit(mine, make_object(mine.new_koid()));
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  for (int i = 0; i < kSubscribers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(seen[i].size(), static_cast<size_t>(kCommitters * kEach));
    // Each reader expects 8 * 40 = 320 events. With base 0 they must be exactly 1 to 320, so a
    // gap, a duplicate or a swapped pair fails at the first wrong position.
    for (size_t j = 0; j < seen[i].size(); ++j) ASSERT_EQ(seen[i][j], base + j + 1);
  }
}

}  // namespace
}  // namespace zelkor::kernel
