// A BM25 statement ranks each object by the version its row names: the
// text index is read at the journal head, objects whose commits the index
// has not applied yet are scored from their versions there, and a commit
// that lands while the statement runs runs it again. Checked against the
// literal ranking at the state the rows name: every object the statement
// keeps scored, best first.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "index/hnsw_vector_index.h"
#include "index/index_maintainer.h"
#include "index/quarlen_text_index.h"
#include "kernel/kernel_fixture.h"
#include "kernel/similarity.h"
#include "model/scoring.h"
#include "query/compiler.h"
#include "query/interpreter.h"
#include "query/planner.h"

namespace zelkor::query::testing {
namespace {

using kernel::KnowledgeContext;
using kernel::RememberRequest;
using kernel::Subject;
using kernel::testing::ManualClock;
using kernel::testing::MemoryStore;
using model::KOID;
using model::Value;

constexpr auto kCatchUp = std::chrono::seconds(30);

// The shapes of a BM25 statement: (what comes between MATCH T and SIMILAR
// TO, what comes after SCORE BM25 before RETURN, the rows it ranks, and
// whether its BM25 rows are fused with themselves).
struct Shape {
  const char* where;
  const char* tail;
  std::uint64_t k;
  bool fused;
};
constexpr Shape kShapes[] = {
    {"", "", 10, false},
    {"WHERE team == \"a\"", "", 10, false},
    {"WHERE team == \"a\"", "LIMIT 3", 3, false},
    {"", "USING EMBEDDING", 10, true},
};

std::string statement_of(const Shape& s, const std::string& text) {
  return fmt::format("MATCH T {} SIMILAR TO \"{}\" SCORE BM25 {} RETURN *", s.where, text, s.tail);
}

class Bm25Moment : public ::testing::Test {
 protected:
  Bm25Moment() {
    // The maintainer applies what it holds only when told to (a catch-up)
    // or once 64 events are in hand: between catch-ups the index trails by
    // exactly the commits since.
    auto text = index::QuarlenTextIndex::make();
    EXPECT_TRUE(text) << text.error().to_string();
    auto m = index::IndexMaintainer::start_at(k_, std::make_shared<index::HnswVectorIndex>(), *text, std::nullopt,
                                              std::nullopt);
    EXPECT_TRUE(m) << m.error().to_string();
    m_ = *m;
    k_.attach_indexes(m_);
    tuning_->maintainer_idle_wait_ms = 3'600'000;
    tuning_->maintainer_gather_ms = 3'600'000;
  }
  ~Bm25Moment() override {
    tuning_->after_stamp = nullptr;
    tuning_->run_begun = nullptr;
  }

  KOID write(std::string type, std::string owner, model::PropertyMap props, std::optional<KOID> koid = {},
             bool readable_by_bob = false) {
    RememberRequest req;
    req.context = KnowledgeContext::from(Subject::create(owner));
    req.metadata.type_name = std::move(type);
    req.properties = std::move(props);
    req.security = model::SecurityDescriptor{owner, {}, {}};
    if (readable_by_bob) req.security->acl.push_back({"bob", model::Action::Read, model::Effect::Allow});
    req.koid = koid;
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    clock_->advance(1);
    return r ? r->koid : KOID{};
  }

  void catch_up() {
    auto r = m_->wait_caught_up(k_, kCatchUp);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  model::Result<RowSet> query(const std::string& text, const std::string& principal) {
    auto plan = compile_with_subject(text, principal);
    if (!plan) return std::unexpected(model::KError::invalid_query(plan.error()));
    auto out = Interpreter::execute_with_report(k_, Planner::optimize(*plan), Subject::create(principal));
    if (!out) return std::unexpected(out.error());
    return std::move(out->first);
  }

  // Runs `statement` (whose search is for `text`), with `on_stamp` (when
  // set) run first at each stamp a search of it takes. At each stamp, while
  // the search holds the index still, notes what the index holds for
  // `text`: the last note is what the answer read.
  model::Result<RowSet> run_noting(const std::string& statement, const std::string& principal,
                                   const std::string& text, const std::function<void()>& on_stamp = {}) {
    seen_.reset();
    tuning_->after_stamp = [&](std::uint64_t) {
      if (on_stamp) on_stamp();
      Seen seen;
      seen.whole = m_->whole_through();
      auto hits = m_->text()->search(model::tokenize(text), std::numeric_limits<std::size_t>::max());
      EXPECT_TRUE(hits) << hits.error().to_string();
      if (hits) {
        for (const auto& h : *hits) seen.scores.emplace(h.koid, h.score);
      }
      seen_ = std::move(seen);
    };
    auto rows = query(statement, principal);
    tuning_->after_stamp = nullptr;
    return rows;
  }

  // The literal ranking at the store's state now, with the index as the
  // last statement run_noting ran read it: every object `match` (a
  // statement without its search) keeps gets the index's BM25 score for
  // `text`, or 0 without a hit, but an object written after what the index
  // held whole gets the token overlap of its version; best first, the
  // first `k`. Where none scores above 0, token overlap ranks them all.
  std::vector<ScoredRow> literal(const std::string& match, const std::string& principal, const std::string& text,
                                 std::uint64_t k) {
    auto kept = query(match, principal);
    EXPECT_TRUE(kept) << kept.error().to_string();
    EXPECT_TRUE(seen_.has_value() && seen_->whole.has_value());
    if (!kept || !seen_ || !seen_->whole) return {};
    const model::TokenSet tokens = model::tokenize(text);
    std::unordered_set<KOID> written;
    auto events = k_.repository().scan_events_after(*seen_->whole);
    EXPECT_TRUE(events) << events.error().to_string();
    if (!events) return {};
    for (const auto& e : *events) written.insert(e.koid);
    auto rank = [&](bool overlap) {
      std::vector<ScoredRow> rows;
      for (const auto& ko : std::get<Objects>(*kept)) {
        float score = 0.0f;
        if (overlap || written.contains(ko.koid)) {
          score = model::jaccard(tokens, model::tokenize(model::ko_text(ko)));
        } else if (auto it = seen_->scores.find(ko.koid); it != seen_->scores.end()) {
          score = it->second;
        }
        rows.push_back(ScoredRow{ko.koid, score, ko.metadata.type_name, ko.version});
      }
      std::ranges::sort(rows, [](const ScoredRow& a, const ScoredRow& b) {
        return kernel::scored_before(a.score, a.koid, b.score, b.koid);
      });
      if (rows.size() > k) rows.resize(static_cast<std::size_t>(k));
      return rows;
    };
    auto rows = rank(false);
    if (std::ranges::none_of(rows, [](const ScoredRow& r) { return r.score > 0.0f; })) rows = rank(true);
    return rows;
  }

  // The rows `statement_of(s, text)` answers by the literal ranking.
  std::vector<ScoredRow> literal_rows(const Shape& s, const std::string& principal, const std::string& text) {
    auto rows = literal(fmt::format("MATCH T {} RETURN *", s.where), principal, text, s.k);
    if (!s.fused) return rows;
    // The BM25 rows stand for both rankings; the token overlap that stands
    // in for them is fused with the vector ranking, which scores nothing.
    const bool bm25 = std::ranges::any_of(rows, [](const ScoredRow& r) { return r.score > 0.0f; });
    return fuse_scored(ir::Rrf{60}, bm25 ? rows : std::vector<ScoredRow>{}, rows);
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<index::SearchTuning> tuning_ = std::make_shared<index::SearchTuning>();
  kernel::Kernel k_ = kernel::testing::open_kernel(store_, clock_, 0x5A17, tuning_);
  std::shared_ptr<index::IndexMaintainer> m_;
  // What the index held at a search's stamp.
  struct Seen {
    std::optional<std::uint64_t> whole;
    std::unordered_map<KOID, float> scores;
  };
  std::optional<Seen> seen_;
};

std::string describe(const std::vector<ScoredRow>& rows) {
  std::string out;
  for (const auto& r : rows) out += fmt::format("{} v{} {:a}\n", r.koid.to_hex(), r.version, r.score);
  return out;
}

// Object X flips between "kiwi" and "plum" by a commit made right after the
// statement took its stamp, between its Scan and its scoring; the index
// then catches up with the flip before the statement runs again, or
// trails it. X's row names its version after the flip and scores it as
// that version: above 0 exactly when it holds "kiwi", and as the literal
// ranking scores it. With and without a property index on the WHERE's
// property.
TEST_F(Bm25Moment, ACommitBetweenScanAndScoreIsNotScoredAsAnotherVersion) {
  auto doc = [](const std::string& text, const char* team) {
    return model::PropertyMap{{"t", Value::text(text)}, {"team", Value::text(team)}};
  };
  for (int i = 0; i < 30; ++i) write("T", "alice", doc(fmt::format("fig w{}", i), i % 2 ? "a" : "b"));
  for (int i = 0; i < 4; ++i) write("T", "alice", doc(fmt::format("kiwi y{}", i), "a"));
  const KOID x = write("T", "alice", doc("kiwi x1 x2", "a"));
  for (bool with_index : {false, true}) {
    if (with_index) {
      ASSERT_TRUE(k_.catalog_create_index("t_team", "T", std::vector<std::string>{"team"}));
      ASSERT_TRUE(k_.analyze("T"));
    }
    for (const Shape& shape : kShapes) {
      for (bool index_applies_flip : {false, true}) {
        for (const char* to : {"plum x1 x2", "kiwi x1 x2"}) {
          const std::string statement = statement_of(shape, "kiwi");
          SCOPED_TRACE(fmt::format("{} to \"{}\", index {}, {}", statement, to,
                                   index_applies_flip ? "applies the flip" : "trails it",
                                   with_index ? "property index" : "no property index"));
          const bool holds_kiwi = std::string(to).starts_with("kiwi");
          write("T", "alice", doc(holds_kiwi ? "plum x1 x2" : "kiwi x1 x2", "a"), x);
          catch_up();
          bool flipped = false;
          bool caught_up = false;
          tuning_->run_begun = [&] {
            if (flipped && index_applies_flip && !std::exchange(caught_up, true)) catch_up();
          };
          auto rows = run_noting(statement, "alice", "kiwi", [&] {
            if (std::exchange(flipped, true)) return;
            write("T", "alice", doc(to, "a"), x);
          });
          tuning_->run_begun = nullptr;
          ASSERT_TRUE(rows) << rows.error().to_string();
          ASSERT_TRUE(flipped);
          const auto& got = std::get<std::vector<ScoredRow>>(*rows);
          auto head = k_.head_object(x);
          ASSERT_TRUE(head && *head);
          for (const ScoredRow& row : got) {
            if (row.koid != x) continue;
            EXPECT_EQ(row.version, (*head)->version);
            EXPECT_EQ(row.score > 0.0f, holds_kiwi);
          }
          if (holds_kiwi && shape.k > 5) {
            EXPECT_TRUE(std::ranges::any_of(got, [&](const ScoredRow& r) { return r.koid == x; }));
          }
          const auto expected = literal_rows(shape, "alice", "kiwi");
          EXPECT_EQ(got, expected) << "got\n" << describe(got) << "expected\n" << describe(expected);
        }
      }
    }
  }
}

// Random stores of two types, owners and access lists, texts of a few
// words, later versions and forgets; the maintainer catches up at random
// points, so that some statements run over an index that trails the head
// by up to a few dozen commits, and some statements meet a random commit
// right after their stamp. Every statement's rows are the literal ranking
// at the state they name.
TEST_F(Bm25Moment, RowsAreTheLiteralRankingAtTheStateTheyName) {
  static constexpr const char* kWords[] = {"kiwi", "plum", "fig", "lime", "date", "pear"};
  std::vector<KOID> made;
  std::size_t lagged = 0;     // statements over an index that trailed the head
  std::size_t positive = 0;   // statements whose rows score above 0
  std::size_t disturbed = 0;  // statements that met a commit after their stamp
  auto random_text = [](std::mt19937& rng) {
    std::string out;
    for (std::uint32_t n = 1 + rng() % 3; n > 0; --n) {
      out += fmt::format("{}{}", out.empty() ? "" : " ", kWords[rng() % std::size(kWords)]);
    }
    return out;
  };
  auto random_commit = [&](std::mt19937& rng) {
    const std::string owner = rng() % 4 == 0 ? "bob" : "alice";
    model::PropertyMap props = {{"t", Value::text(random_text(rng))}, {"team", Value::text(rng() % 2 ? "a" : "b")}};
    if (!made.empty() && rng() % 3 == 0) {
      const KOID koid = made[rng() % made.size()];
      auto head = k_.head_object(koid);
      if (!head || !*head || (*head)->lifecycle == model::LifecycleState::Deleted) return;
      const std::string was = (*head)->security.owner;
      if (rng() % 6 == 0) {
        ASSERT_TRUE(k_.forget(Subject::create(was), koid));
        clock_->advance(1);
        return;
      }
      write(rng() % 5 == 0 ? "U" : "T", was, std::move(props), koid, rng() % 2 == 0);
      return;
    }
    made.push_back(write(rng() % 4 == 0 ? "U" : "T", owner, std::move(props), std::nullopt, rng() % 2 == 0));
  };
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    catch_up();
    for (int i = 0; i < 20; ++i) random_commit(rng);
    for (int round = 0; round < 6; ++round) {
      // Up to 51 commits the index does not hold: fewer than a batch, so the
      // maintainer leaves them until told.
      auto head = k_.repository().current_seq();
      ASSERT_TRUE(head);
      if (rng() % 3 == 0 || *head - m_->whole_through().value_or(0) > 20) catch_up();
      for (std::uint32_t n = rng() % 31; n > 0; --n) random_commit(rng);
      const Shape& shape = kShapes[rng() % std::size(kShapes)];
      const std::string text = rng() % 4 == 0 ? fmt::format("{} {}", kWords[rng() % 6], kWords[rng() % 6])
                                              : std::string(kWords[rng() % 6]);
      const std::string principal = rng() % 3 == 0 ? "bob" : "alice";
      const std::string statement = statement_of(shape, text);
      SCOPED_TRACE(fmt::format("seed {} round {} {}: {}", seed, round, principal, statement));
      bool disturb = rng() % 3 == 0;
      std::mt19937 disturb_rng(rng());
      auto rows = run_noting(statement, principal, text, [&] {
        if (std::exchange(disturb, false)) {
          ++disturbed;
          random_commit(disturb_rng);
        }
      });
      ASSERT_TRUE(rows) << rows.error().to_string();
      const auto& got = std::get<std::vector<ScoredRow>>(*rows);
      head = k_.repository().current_seq();
      ASSERT_TRUE(head);
      lagged += seen_ && seen_->whole != *head ? 1 : 0;
      positive += std::ranges::any_of(got, [](const ScoredRow& r) { return r.score > 0.0f; }) ? 1 : 0;
      const auto expected = literal_rows(shape, principal, text);
      EXPECT_EQ(got, expected) << "got\n" << describe(got) << "expected\n" << describe(expected);
    }
  }
  EXPECT_GT(lagged, 20u);
  EXPECT_GT(positive, 30u);
  EXPECT_GT(disturbed, 10u);
}

}  // namespace
}  // namespace zelkor::query::testing
