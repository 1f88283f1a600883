// A BM25 statement answers as the kernel's text search does, for one
// state of the store: every row is the version that state holds, scored
// by BM25 over that state, all its objects ranked, equal scores in KOID
// order. Checked against a reference that shares nothing with the code:
// the states rebuilt from a commit log the writers keep themselves, and
// BM25 computed here from its formula over the words of each text.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kernel/similarity.h"
#include "query/query_fixture.h"

namespace zelkor::query::testing {
namespace {

using kernel::SimilarityFusion;
using kernel::SimilarityQuery;

constexpr std::uint64_t kRows = 10;  // what a SIMILAR TO statement returns at most
constexpr auto kRace = std::chrono::milliseconds(600);

// One commit as its writer saw it return.
struct Commit {
  std::uint64_t ts = 0;
  KOID koid;
  std::uint64_t version = 0;
  std::string text;
  std::string team;
  bool live = true;
};

// What the writers committed, in the order they recorded it.
class CommitLog {
 public:
  void add(Commit c) {
    std::lock_guard lock(mu_);
    commits_.push_back(std::move(c));
  }
  // Every commit, by commit stamp: the order of the journal.
  std::vector<Commit> in_stamp_order() const {
    std::lock_guard lock(mu_);
    std::vector<Commit> out = commits_;
    std::ranges::sort(out, {}, &Commit::ts);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Commit> commits_;
};

// The distinct words of a text: runs of ASCII letters and digits, lower-cased
// (the tests' texts use no others).
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.insert(std::exchange(word, {}));
    }
  }
  return out;
}

// An object as a state holds it: its two properties, both words of its text.
struct Entry {
  std::uint64_t version = 0;
  std::string text;
  std::string team;
  bool live = true;
};
using State = std::map<KOID, Entry>;  // by KOID, ascending

// One row of a ranking: what the code answers, or what the reference expects.
struct Row {
  KOID koid;
  std::uint64_t version = 0;
  double score = 0.0;
};

// BM25 (k1 1.2, b 0.75) of a one-word query over the live objects of
// `state` (of team "a" alone with `team_a`), each object's words counted once and its
// length its number of distinct words: best first, equal scores by KOID,
// then the objects without the word scoring 0 in KOID order. Every object
// of the state counts in the statistics.
std::vector<Row> literal_bm25(const State& state, const std::string& word, bool team_a) {
  double docs = 0.0, lengths = 0.0, holders = 0.0;
  for (const auto& [koid, e] : state) {
    if (!e.live) continue;
    const auto words = words_of(e.text + " " + e.team);
    docs += 1.0;
    lengths += static_cast<double>(words.size());
    holders += words.contains(word) ? 1.0 : 0.0;
  }
  const double idf = std::log(1.0 + (docs - holders + 0.5) / (holders + 0.5));
  const double avgdl = docs > 0.0 ? lengths / docs : 0.0;
  std::vector<Row> rows;
  for (const auto& [koid, e] : state) {
    if (!e.live || (team_a && e.team != "a")) continue;
    const auto words = words_of(e.text + " " + e.team);
    double score = 0.0;
    if (words.contains(word)) {
      const double dl = static_cast<double>(words.size());
      score = idf * (1.2 + 1.0) / (1.0 + 1.2 * (1.0 - 0.75 + 0.75 * dl / avgdl));
    }
    rows.push_back({koid, e.version, score});
  }
  std::ranges::stable_sort(rows, [](const Row& a, const Row& b) { return a.score > b.score; });
  return rows;
}

// Whether `got` is the first `k` rows of `expected`: the same objects and
// versions in the same order, a score above 0 exactly where BM25 gives
// one, and scores that order as BM25's do (equal where they are equal, to
// the bit, and lower where they are lower), so that no row is scored on
// another scale than the rest.
bool same_ranking(const std::vector<Row>& got, const std::vector<Row>& expected, std::uint64_t k) {
  const std::size_t n = std::min<std::size_t>(expected.size(), k);
  if (got.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (got[i].koid != expected[i].koid || got[i].version != expected[i].version) return false;
    if ((got[i].score > 0.0) != (expected[i].score > 0.0)) return false;
    if (i == 0) continue;
    const double was = expected[i - 1].score, is = expected[i].score;
    // The reference is computed in doubles, the code in floats: scores
    // this close are the same score.
    const bool equal = std::abs(was - is) <= 1e-9 * std::max(1.0, was);
    const float a = static_cast<float>(got[i - 1].score), b = static_cast<float>(got[i].score);
    if (equal ? std::bit_cast<std::uint32_t>(a) != std::bit_cast<std::uint32_t>(b) : !(a > b)) return false;
  }
  return true;
}

std::string describe(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) out += fmt::format("  {} v{} {}\n", r.koid.to_hex(), r.version, r.score);
  return out;
}

// One answer and the stamps between which its moment lies: at or after
// the state the indexes held whole when it was asked, at or before the
// last stamp when it had been answered.
struct Answer {
  std::string asked;
  std::vector<Row> rows;
  std::uint64_t from_ts = 0;
  std::uint64_t to_ts = 0;
  // The rows the statement keeps (team "a" alone, or all), and how many.
  bool team_a = false;
  std::uint64_t k = kRows;
};

// A statement's shape: its WHERE (empty: none), its tail and what it keeps.
struct Shape {
  const char* where;
  const char* tail;
  bool team_a;
  std::uint64_t k;
};
constexpr Shape kShapes[] = {
    {"", "", false, kRows},
    {"WHERE team == \"a\"", "", true, kRows},
    {"WHERE team == \"a\"", "LIMIT 3", true, 3},
    // Tested on the search's rows rather than by the search: it asks for
    // more while fewer than k of its rows pass.
    {"WHERE team != \"b\"", "", true, kRows},
};

class Bm25Moment : public QueryFixture {
 protected:
  Bm25Moment() { m_ = indexed_now(k_); }

  // Commits `text` as a new object (no `koid`) or a new version of `koid`,
  // and logs it.
  KOID put(const std::string& text, const std::string& team, std::optional<KOID> koid = {}) {
    RememberRequest req = request("M", {{"t", Value::text(text)}, {"team", Value::text(team)}});
    req.koid = koid;
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r) return {};
    log_.add({r->commit_ts, r->koid, r->version, text, team, true});
    return r->koid;
  }
  void forget(const KOID& koid) {
    auto r = k_.forget(Subject::create("alice"), koid);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    log_.add({r->commit_ts, r->koid, r->version, "", "", false});
  }

  // The stamp of the state the indexes hold whole now (0 when they cannot tell).
  std::uint64_t whole_ts() {
    const auto whole = m_->whole_through();
    if (!whole || *whole == 0) return 0;
    auto event = k_.repository().get_event(*whole);
    return event && *event ? (*event)->ts : 0;
  }

  Answer statement(const Shape& s, const std::string& word) {
    Answer a;
    a.asked = fmt::format("MATCH M {} SIMILAR TO \"{}\" SCORE BM25 {} RETURN *", s.where, word, s.tail);
    a.from_ts = whole_ts();
    auto plan = compile_with_subject(a.asked, "alice");
    EXPECT_TRUE(plan) << plan.error();
    if (!plan) return a;
    auto out = Interpreter::execute_with_report(k_, Planner::optimize(*plan), Subject::create("alice"));
    a.to_ts = k_.snapshot();
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return a;
    for (const ScoredRow& r : std::get<std::vector<ScoredRow>>(out->first)) a.rows.push_back({r.koid, r.version, r.score});
    a.team_a = s.team_a;
    a.k = s.k;
    return a;
  }

  Answer find_similar(const std::string& word) {
    Answer a;
    a.asked = fmt::format("find_similar \"{}\" text_only", word);
    a.from_ts = whole_ts();
    SimilarityQuery q;
    q.context = KnowledgeContext::from(Subject::create("alice"));
    q.text = word;
    q.k = kRows;
    q.fusion = SimilarityFusion::text_only();
    auto out = k_.find_similar(std::move(q));
    a.to_ts = k_.snapshot();
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return a;
    for (const auto& r : *out) a.rows.push_back({r.ko.koid, r.ko.version, r.score});
    return a;
  }

  // How many `answers` for `word` match no state of the log within their
  // stamps; the first few are described.
  std::size_t of_no_state(const std::vector<Answer>& answers, const std::string& word, std::string& told) {
    const std::vector<Commit> commits = log_.in_stamp_order();
    // The states after each commit, by stamp.
    std::vector<std::pair<std::uint64_t, State>> states = {{0, State{}}};
    State state;
    for (const Commit& c : commits) {
      state[c.koid] = Entry{c.version, c.text, c.team, c.live};
      states.emplace_back(c.ts, state);
    }
    // Each state's ranking, computed once for each way of keeping.
    std::map<std::pair<std::size_t, bool>, std::vector<Row>> ranked;
    auto ranking = [&](std::size_t at, bool team_a) -> const std::vector<Row>& {
      auto [it, fresh] = ranked.try_emplace({at, team_a});
      if (fresh) it->second = literal_bm25(states[at].second, word, team_a);
      return it->second;
    };
    std::size_t wrong = 0;
    for (const Answer& a : answers) {
      auto first = std::ranges::lower_bound(states, a.from_ts, {}, &std::pair<std::uint64_t, State>::first);
      // The state at from_ts is that of the last commit at or before it.
      if (first != states.begin() && (first == states.end() || first->first > a.from_ts)) --first;
      bool found = false;
      for (auto it = first; it != states.end() && it->first <= a.to_ts && !found; ++it) {
        found = same_ranking(a.rows, ranking(static_cast<std::size_t>(it - states.begin()), a.team_a), a.k);
      }
      if (found) continue;
      if (++wrong <= 3) {
        told += fmt::format("{} (stamps {}..{}) answered\n{}", a.asked, a.from_ts, a.to_ts, describe(a.rows));
        if (first != states.end()) {
          told += fmt::format("the state at {} ranks\n{}", first->first,
                              describe(literal_bm25(first->second, word, a.team_a)));
        }
      }
    }
    return wrong;
  }

  // Runs `writers` (each called in a loop, with its own random source)
  // beside readers asking statements of every shape and find_similar for
  // `word`, until the race ends; then checks every answer against the log.
  void race(const std::string& word, std::vector<std::function<void(std::mt19937&)>> writers) {
    ASSERT_TRUE(m_->wait_caught_up(k_, std::chrono::seconds(30)));
    std::atomic<bool> stop{false};
    std::mutex answers_mu;
    std::vector<Answer> answers;
    auto keep = [&](Answer a) {
      std::lock_guard lock(answers_mu);
      answers.push_back(std::move(a));
    };
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < writers.size(); ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 rng(static_cast<std::uint32_t>(w + 1));
        while (!stop.load()) writers[w](rng);
      });
    }
    std::atomic<std::size_t> statements{0};
    for (int reader = 0; reader < 2; ++reader) {
      threads.emplace_back([&, reader] {
        for (std::size_t n = static_cast<std::size_t>(reader); !stop.load(); n += 2) {
          keep(statement(kShapes[n % std::size(kShapes)], word));
          statements.fetch_add(1);
        }
      });
    }
    // Fills the kernel's head cache as it searches.
    threads.emplace_back([&] {
      while (!stop.load()) keep(find_similar(word));
    });
    std::this_thread::sleep_for(kRace);
    stop.store(true);
    threads.clear();
    std::string told;
    EXPECT_EQ(of_no_state(answers, word, told), 0u) << "of " << answers.size() << " answers:\n" << told;
    EXPECT_GT(statements.load(), 20u);
    RecordProperty("answers", static_cast<int>(answers.size()));
    RecordProperty("statements", static_cast<int>(statements.load()));
    RecordProperty("commits", static_cast<int>(log_.in_stamp_order().size()));
  }

  std::shared_ptr<index::IndexMaintainer> m_;
  CommitLog log_;
};

// BM25 over a quiet store, checked to the score: the statistics are then
// exactly those of the objects (no replaced version counts yet).
TEST_F(Bm25Moment, QuietStatementScoresAreBm25OfTheStore) {
  const char* texts[] = {"kiwi a1", "kiwi a2 b2", "plum", "kiwi", "fig kiwi plum date", "date fig"};
  for (const char* t : texts) put(t, "a");
  ASSERT_TRUE(m_->wait_caught_up(k_, std::chrono::seconds(30)));
  State state;
  for (const Commit& c : log_.in_stamp_order()) state[c.koid] = Entry{c.version, c.text, c.team, c.live};
  for (const std::string word : {"kiwi", "plum", "date", "nosuch"}) {
    SCOPED_TRACE(word);
    const Answer a = statement(kShapes[0], word);
    const auto expected = literal_bm25(state, word, false);
    EXPECT_TRUE(same_ranking(a.rows, expected, kRows)) << describe(a.rows) << "expected\n" << describe(expected);
    for (std::size_t i = 0; i < std::min(a.rows.size(), expected.size()); ++i) {
      EXPECT_NEAR(a.rows[i].score, expected[i].score, 1e-5 * std::max(1.0, expected[i].score));
    }
  }
}

// Twenty objects hold "kiwi aN"; X, the longest and the last made, holds
// "kiwi zz yy ww" and so ranks below all twenty: never among the ten rows,
// whether or not the index has applied X's rewrite (to the same text) yet.
TEST_F(Bm25Moment, ARewrittenObjectIsRankedAsItsVersionScores) {
  for (int i = 0; i < 20; ++i) put(fmt::format("kiwi a{}", i), i % 2 ? "a" : "b");
  const KOID x = put("kiwi zz yy ww", "a");
  race("kiwi", {[&](std::mt19937&) { put("kiwi zz yy ww", "a", x); }});
}

// X flips between two texts of three words each; Y, never written, holds
// three too: X scores as Y does whenever it holds "kiwi" (not by another
// measure), and 0 when it holds "plum", at every moment.
TEST_F(Bm25Moment, AFlippingObjectScoresOnTheScaleOfTheRest) {
  for (int i = 0; i < 6; ++i) put(fmt::format("fig w{}", i), "a");
  put("kiwi y1 y2", "a");
  const KOID x = put("kiwi x1 x2", "a");
  race("kiwi", {[&](std::mt19937& rng) {
    static constexpr const char* kTexts[] = {"kiwi x1 x2", "kiwi x1 x3", "plum x1 x2"};
    put(kTexts[rng() % 3], "a", x);
  }});
}

// Every object ties for "kiwi" while writers rewrite them (to texts of the
// same length), forget them and make new ones: the rows are the smallest
// live KOIDs, in order, at one moment.
TEST_F(Bm25Moment, TiesStayInKoidOrderWhileObjectsComeAndGo) {
  // Rewrites share the list; a forget takes it alone, so that no object is
  // rewritten once forgotten.
  std::shared_mutex mu;
  std::vector<KOID> live;
  for (int i = 0; i < 24; ++i) live.push_back(put(fmt::format("kiwi t{}", i), i % 2 ? "a" : "b"));
  auto rewrite = [&](std::mt19937& rng) {
    std::shared_lock lock(mu);
    put(fmt::format("kiwi r{}", rng() % 100), rng() % 2 ? "a" : "b", live[rng() % live.size()]);
  };
  auto remake = [&](std::mt19937& rng) {
    {
      std::unique_lock lock(mu);
      if (live.size() < 16) return;
      const std::size_t at = rng() % live.size();
      forget(live[at]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const KOID made = put(fmt::format("kiwi n{}", rng() % 100), rng() % 2 ? "a" : "b");
    std::unique_lock lock(mu);
    live.push_back(made);
  };
  race("kiwi", {rewrite, rewrite, remake, remake});
}

}  // namespace
}  // namespace zelkor::query::testing
