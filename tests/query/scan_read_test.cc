// A Scan followed by a Filter tests the Filter on a partial read of each
// version and decodes whole only what passes; one followed by Sorts and a
// Limit reads only the sort keys and reads whole what the Limit keeps; one
// followed by a BM25 search reads nothing and the search checks only its
// hits. For a caller that reads only the shown parts of what it is handed,
// a plan whose operators read nothing else decodes only those. Over random
// stores (forgotten and retyped objects, several versions, objects the
// subject may not read, validity intervals) every statement answers exactly
// as the reference path, which decodes every object and leaves the Filter
// to its operator (in the shown parts, for that caller). A BM25 search
// after a Filter walks the text index's hits best first and tests each on a
// partial read: with indexes attached it answers as the reference path too.

#include <array>
#include <limits>
#include <map>
#include <random>

#include "kernel/similarity_doubles.h"
#include "query/cbo.h"
#include "query/query_fixture.h"

namespace zelkor::query::testing {
namespace {

using ScanRead = Interpreter::ScanRead;
using Returned = Interpreter::Returned;

model::KnowledgeObject shown_parts(const model::KnowledgeObject& ko) {
  model::KnowledgeObject out;
  out.koid = ko.koid;
  out.version = ko.version;
  out.commit_ts = ko.commit_ts;
  out.metadata.type_name = ko.metadata.type_name;
  out.metadata.schema_version = ko.metadata.schema_version;
  out.properties = ko.properties;
  out.lifecycle = ko.lifecycle;
  out.origin = ko.origin;
  return out;
}

// The objects of `rows` in their shown parts; other kinds unchanged.
RowSet shown_parts(RowSet rows) {
  if (auto* objects = std::get_if<Objects>(&rows)) {
    for (auto& ko : *objects) ko = shown_parts(ko);
  } else if (auto* pairs = std::get_if<std::vector<JoinedPair>>(&rows)) {
    for (auto& pair : *pairs) {
      pair.left = shown_parts(pair.left);
      if (pair.right) pair.right = shown_parts(*pair.right);
    }
  }
  return rows;
}

// Whether an operator of the plan reads parts of objects that are not shown.
bool reads_hidden_parts(const ir::PhysicalPlan& plan) {
  return std::ranges::any_of(plan.ops, [](const ir::PhysicalOp& op) {
    return std::holds_alternative<ir::Temporal>(op.op) || std::holds_alternative<ir::EpistemicFilter>(op.op) ||
           std::holds_alternative<ir::ProvenanceFilter>(op.op) || std::holds_alternative<ir::AnnSearch>(op.op) ||
           std::holds_alternative<ir::TextSearch>(op.op) || std::holds_alternative<ir::Traverse>(op.op) ||
           std::holds_alternative<ir::Fuse>(op.op) || std::holds_alternative<ir::Ingest>(op.op);
  });
}

bool same(const RowSet& a, const RowSet& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& rows) {
        using Rows = std::decay_t<decltype(rows)>;
        const Rows& other = std::get<Rows>(b);
        if constexpr (std::is_same_v<Rows, std::vector<JoinedPair>>) {
          return std::ranges::equal(rows, other, [](const JoinedPair& x, const JoinedPair& y) {
            return x.left == y.left && x.right == y.right;
          });
        } else {
          return rows == other;
        }
      },
      a);
}

class ScanRead_ : public QueryFixture {
 protected:
  model::Result<RowSet> run_text(std::string_view text, std::string_view principal, ScanRead read,
                                 Returned returned = Returned::Whole, bool* hidden_read = nullptr) {
    auto plan = compile_with_subject(text, principal);
    if (!plan) return std::unexpected(model::KError::invalid_query(plan.error()));
    auto report = ZK_TRY(cost_optimize(k_, Planner::optimize(*plan)));
    if (hidden_read != nullptr) *hidden_read = reads_hidden_parts(report.plan);
    return Interpreter::execute_physical(k_, report.plan, Subject::create(std::string(principal)), read, returned);
  }

  Value random_value(std::mt19937& rng) {
    switch (rng() % 5) {
      case 0: return Value::integer(static_cast<int64_t>(rng() % 10));
      case 1: return Value::floating(static_cast<double>(rng() % 10) / 2);
      case 2: return Value::text(std::string(1, static_cast<char>('a' + rng() % 4)));
      case 3: return Value::boolean(rng() % 2 == 0);
      default: return Value::null();
    }
  }

  model::PropertyMap with_text(std::mt19937& rng, std::span<const std::string_view> words, model::PropertyMap props) {
    if (!words.empty()) props["t"] = random_text(rng, words);
    return props;
  }

  // Up to three of `words`, the later ones rarer; sometimes none.
  static Value random_text(std::mt19937& rng, std::span<const std::string_view> words) {
    std::string out;
    for (uint32_t i = rng() % 4; i > 0; --i) {
      const std::size_t at = rng() % (rng() % words.size() + 1);
      out += fmt::format("{}{}", out.empty() ? "" : " ", words[at]);
    }
    return Value::text(std::move(out));
  }

  // Objects of "Doc" and "Other" owned by alice or bob, some readable by
  // the other through an access list, with random properties, validity
  // bounds around now, later versions, retypes and forgets. With `words`,
  // every version also holds a text "t" of them.
  void fill(std::mt19937& rng, int n, std::span<const std::string_view> words = {}) {
    std::vector<KOID> made;
    for (int i = 0; i < n; ++i) {
      const std::string owner = rng() % 3 == 0 ? "bob" : "alice";
      auto req = request(rng() % 4 == 0 ? "Other" : "Doc", {}, owner);
      for (const char* name : {"v", "w", "name"}) {
        if (rng() % 4 != 0) req.properties[name] = random_value(rng);
      }
      if (!words.empty()) req.properties["t"] = random_text(rng, words);
      if (rng() % 3 == 0) {
        req.security->acl.push_back({owner == "bob" ? "alice" : "bob", model::Action::Read, model::Effect::Allow});
      }
      const auto now = static_cast<int64_t>(clock_->millis());
      const int64_t from = now - 10 + static_cast<int64_t>(rng() % 40);
      if (rng() % 5 == 0) req.extensions["valid_from"] = Value::integer(from);
      if (rng() % 5 == 0) req.extensions["valid_to"] = Value::integer(from + static_cast<int64_t>(rng() % 40));
      made.push_back(commit(std::move(req)));
      made_.push_back(made.back());
      if (made.size() > 3 && rng() % 5 == 0) {
        const KOID& k = made[rng() % made.size()];
        auto head = k_.head_object(k);
        if (!head || !*head || (*head)->lifecycle == model::LifecycleState::Deleted) continue;
        if ((*head)->security.owner != "alice") continue;
        switch (rng() % 3) {
          case 0: forget(k); break;
          case 1: change(k, "Doc", with_text(rng, words, {{"v", random_value(rng)}, {"w", random_value(rng)}})); break;
          default: change(k, "Other", with_text(rng, words, {{"v", random_value(rng)}})); break;
        }
      }
    }
  }

  // `statement` by `principal`, optimized, on a partial read and on the
  // whole decode: the same answer, or the same error. The whole decode's
  // answer, none on an error; `probed` counts plans given the index probe.
  std::optional<RowSet> both_reads(const std::string& statement, const char* principal, const std::string& where,
                                   size_t* probed = nullptr) {
    auto plan = compile_with_subject(statement, principal);
    EXPECT_TRUE(plan) << plan.error();
    if (!plan) return std::nullopt;
    auto report = cost_optimize(k_, Planner::optimize(*plan));
    EXPECT_TRUE(report) << report.error().to_string();
    if (!report) return std::nullopt;
    if (probed != nullptr) *probed += report->index ? 1 : 0;
    const auto caller = Subject::create(principal);
    auto partial = Interpreter::execute_physical(k_, report->plan, caller, ScanRead::Partial);
    auto whole = Interpreter::execute_physical(k_, report->plan, caller, ScanRead::Whole);
    EXPECT_EQ(partial.has_value(), whole.has_value()) << where;
    if (!partial || !whole) {
      if (!partial && !whole) {
        EXPECT_EQ(partial.error().to_string(), whole.error().to_string()) << where;
      }
      return std::nullopt;
    }
    EXPECT_TRUE(same(*partial, *whole)) << where;
    return std::move(*whole);
  }

  // Has the text index's hits stand for every commit so far.
  void hits_at_head(kernel::testing::HitMaintainer& m) {
    auto head = k_.repository().current_seq();
    ASSERT_TRUE(head) << head.error().to_string();
    m.whole = *head;
  }

  std::vector<KOID> made_;  // every object written, in order
};

TEST_F(ScanRead_, PartialReadAnswersAsTheWholeDecode) {
  const char* const statements[] = {
      "MATCH Doc WHERE v >= 3 RETURN *",
      "MATCH Doc WHERE v < 2.5 RETURN *",
      "MATCH Doc WHERE v == \"b\" RETURN *",
      "MATCH Doc WHERE v != 1 AND w > 0 RETURN *",
      "MATCH Doc WHERE name == true RETURN name",
      "MATCH Doc WHERE v >= 2 ORDER BY w DESC LIMIT 4 RETURN v, w",
      "MATCH Doc ORDER BY v, w DESC LIMIT 5 RETURN *",
      "MATCH Doc WHERE w != 1 ORDER BY name LIMIT 3 OFFSET 2 RETURN name",
      "MATCH Doc LIMIT 4 RETURN *",
      "MATCH Doc WHERE v > 0 ORDER BY w RETURN w",
      "MATCH Doc ORDER BY w DESC LIMIT 3 HISTORICAL RETURN *",
      "MATCH Doc WHERE w < 8 GROUP BY v, COUNT(*), SUM(w) RETURN *",
      "MATCH Doc WHERE v > 0 JOIN Other ON w == v RETURN *",
      "MATCH Doc WHERE v > 0 LEFT JOIN Doc ON v == w RETURN *",
      "MATCH Doc WHERE v >= 3 HISTORICAL RETURN *",
      "MATCH Doc WHERE v <= 5 AS_OF {} RETURN *",
      "MATCH Other WHERE v >= 1 RETURN *",
      "MATCH Doc SIMILAR TO \"a b\" SCORE BM25 RETURN *",
      "MATCH Doc SIMILAR TO \"c\" SCORE BM25 LIMIT 2 RETURN *",
      "MATCH Doc SIMILAR TO \"zzz\" SCORE BM25 RETURN *",
      "MATCH Doc SIMILAR TO \"a d\" SCORE BM25 USING EMBEDDING RETURN *",
      "MATCH Doc SIMILAR TO \"b\" SCORE BM25 HISTORICAL RETURN *",
      "MATCH Doc SIMILAR TO \"c a\" SCORE BM25 AS_OF {} RETURN *",
      "MATCH Doc GROUP BY name, COUNT(*), COUNT(v) RETURN *",
      "MATCH Doc GROUP BY v, w, COUNT(*), MAX(name), MIN(w) RETURN *",
      "MATCH Doc WHERE v >= 1 GROUP BY COUNT(*), SUM(v), AVG(v) RETURN *",
      "MATCH Doc GROUP BY v, COUNT(*), SUM(w) HISTORICAL RETURN *",
      "MATCH Doc GROUP BY w, COUNT(*), MIN(v) AS_OF {} RETURN *",
      // Aggregates folded as the Scan reads: over Int values only (the
      // range filter keeps no other kind), keys absent or null, a key also
      // filtered and aggregated, nothing kept, and shaped afterwards.
      "MATCH Doc WHERE v >= 2 GROUP BY w, COUNT(*), COUNT(name), MIN(v), MAX(v) RETURN *",
      "MATCH Doc WHERE v > 1 GROUP BY name, v, SUM(v), AVG(v), COUNT(w) RETURN *",
      "MATCH Doc WHERE w != 1 GROUP BY w, COUNT(*), MAX(w), MIN(w), COUNT(w) RETURN *",
      "MATCH Doc WHERE v > 100 GROUP BY v, COUNT(*) RETURN *",
      "MATCH Doc GROUP BY COUNT(*), COUNT(v), MAX(name) RETURN *",
      "MATCH Doc WHERE v >= 0 GROUP BY name, COUNT(*), SUM(v) ORDER BY name LIMIT 2 RETURN *",
      "MATCH Doc WHERE v < 5 GROUP BY w, name, COUNT(*) RETURN name",
      "MATCH Other GROUP BY v, COUNT(*) RETURN *",
      // Projected: only the properties shown (and tested again) decoded.
      "MATCH Doc WHERE v >= 1 ORDER BY name DESC RETURN v",
      "MATCH Doc WHERE w != 1 RETURN name, v, name",
      "MATCH Doc RETURN absent",
      "MATCH Doc WHERE v >= 1 LIMIT 3 RETURN w, name",
      "MATCH Doc WHERE w != 1 LIMIT 2 OFFSET 3 RETURN v",
      "MATCH Doc LIMIT 2 OFFSET 1 RETURN name, absent",
      "MATCH Doc ORDER BY w RETURN w, v",
      "MATCH Doc RETURN *",
      "MATCH Doc RETURN v",
      "MATCH Doc HISTORICAL RETURN *",
      "MATCH Doc JOIN Other ON v == v RETURN *",
      "MATCH Doc JOIN Other ON v == w AS_OF {} RETURN *",
      "MATCH Doc EPISTEMIC observed RETURN *",
      "MATCH Doc TRAVERSE cites RETURN *",
  };
  size_t answered = 0;  // statements that returned something, so the comparison is not of empties
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    fill(rng, 60);
    const std::string as_of = std::to_string(clock_->millis() - rng() % 40);
    for (std::string statement : statements) {
      if (auto at = statement.find("{}"); at != std::string::npos) statement.replace(at, 2, as_of);
      for (const char* principal : {"alice", "bob", "carol"}) {
        auto partial = run_text(statement, principal, ScanRead::Partial);
        bool hidden_read = false;
        auto shown = run_text(statement, principal, ScanRead::Partial, Returned::Shown, &hidden_read);
        auto whole = run_text(statement, principal, ScanRead::Whole);
        if (!whole) {
          // An aggregate over mixed kinds fails, and must fail alike.
          ASSERT_EQ(whole.error().code(), model::ErrorCode::InvalidQuery) << statement << ": " << whole.error().to_string();
          ASSERT_FALSE(partial) << statement;
          EXPECT_EQ(partial.error().to_string(), whole.error().to_string()) << statement;
          ASSERT_FALSE(shown) << statement;
          EXPECT_EQ(shown.error().to_string(), whole.error().to_string()) << statement;
          continue;
        }
        ASSERT_TRUE(partial) << statement << ": " << partial.error().to_string();
        EXPECT_TRUE(same(*partial, *whole)) << "seed " << seed << " " << principal << ": " << statement;
        ASSERT_TRUE(shown) << statement << ": " << shown.error().to_string();
        // A plan with an operator that reads more decodes whole as before.
        EXPECT_TRUE(same(hidden_read ? *shown : shown_parts(*shown), hidden_read ? *whole : shown_parts(*whole)))
            << "seed " << seed << " " << principal << ": " << statement;
        answered += std::visit([](const auto& rows) { return rows.empty() ? 0 : 1; }, *whole);
      }
    }
    clock_->advance(20);  // some validity bounds now lie behind
  }
  EXPECT_GT(answered, std::size(statements) * 6 * 3 / 2);
}

// LIMIT and OFFSET without ORDER BY keep the first objects in the Scan's
// order that pass the WHERE, which the Scan reads until it has them, over
// equalities that keep none of the objects, a few, half or all, each on a
// property and on its indexed twin (the probe read as one ordered pass),
// for an owner, readers of part of the store or of a few objects (access
// lists) and one who reads none, with AS_OF, validity bounds, retyped and
// forgotten objects: every statement answers as the reference path (the
// whole type or every candidate decoded, then each operator in turn),
// with the probe the optimizer chose and with the probe forced, and the
// statement over the indexed twin answers as the one over the property.
TEST_F(ScanRead_, LimitWithoutOrderAnswersAsTheWholeDecode) {
  // Properties holding 1 at their share, else another value or nothing.
  struct Share {
    const char* plain;
    const char* indexed;
    uint32_t percent;
  };
  const std::array<Share, 4> shares = {{{"z", "zi", 0}, {"f", "fi", 4}, {"h", "hi", 50}, {"a", "ai", 100}}};
  const char* const statements[] = {
      "MATCH Doc WHERE {p} == 1 LIMIT {l} RETURN *",
      "MATCH Doc WHERE {p} == 1 LIMIT {l} OFFSET {o} RETURN *",
      "MATCH Doc WHERE {p} == 1 AND w != 2 LIMIT {l} OFFSET {o} RETURN w",
      "MATCH Doc WHERE {p} == 1 LIMIT {l} OFFSET {o} AS_OF {t} RETURN *",
      "MATCH Doc WHERE {p} == 1 RETURN *",
      "MATCH Doc WHERE {p} == 1 ORDER BY w LIMIT {l} RETURN *",
      "MATCH Doc WHERE {p} == 1 GROUP BY w, COUNT(*) RETURN *",
      "MATCH Doc WHERE {p} == 1 SIMILAR TO \"a\" LIMIT {l} RETURN *",
      "MATCH Doc LIMIT {l} OFFSET {o} RETURN *",
  };
  size_t cut = 0;     // limited answers that left out objects passing the WHERE
  size_t probed = 0;  // statements whose Scan the optimizer gave the probe
  const std::array<const char*, 4> principals = {"alice", "bob", "dave", "carol"};
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    std::mt19937 rng(500 + seed);
    std::vector<KOID> made;
    for (int i = 0; i < 120; ++i) {
      const std::string owner = rng() % 4 == 0 ? "bob" : "alice";
      auto req = request(rng() % 8 == 0 ? "Other" : "Doc", {}, owner);
      for (const Share& share : shares) {
        Value v = Value::integer(2 + static_cast<int64_t>(rng() % 30));
        if (rng() % 100 < share.percent) v = Value::integer(1);
        if (rng() % 12 == 0) v = Value::floating(1.0);  // never equal to 1
        if (share.percent == 100 || rng() % 10 != 0) {
          req.properties[share.plain] = v;
          req.properties[share.indexed] = v;
        }
      }
      req.properties["w"] = Value::integer(static_cast<int64_t>(rng() % 4));
      if (rng() % 3 == 0) {
        req.security->acl.push_back({owner == "bob" ? "alice" : "bob", model::Action::Read, model::Effect::Allow});
      }
      if (rng() % 10 == 0) req.security->acl.push_back({"dave", model::Action::Read, model::Effect::Allow});
      const auto now = static_cast<int64_t>(clock_->millis());
      if (rng() % 8 == 0) req.extensions["valid_to"] = Value::integer(now + static_cast<int64_t>(rng() % 300));
      made.push_back(commit(std::move(req)));
      if (made.size() > 3 && rng() % 6 == 0) {
        const KOID& k = made[rng() % made.size()];
        auto head = k_.head_object(k);
        if (!head || !*head || (*head)->lifecycle == model::LifecycleState::Deleted) continue;
        if ((*head)->security.owner != "alice") continue;
        if (rng() % 2 == 0) {
          forget(k);
        } else {
          auto props = (*head)->properties;
          props.erase("h");
          props.erase("hi");
          change(k, rng() % 3 == 0 ? "Other" : "Doc", std::move(props));
        }
      }
    }
    // The twins' indexes, current, with statistics to choose them by.
    for (const Share& share : shares) {
      const std::string name = std::string("doc_") + share.indexed;
      if (seed == 1) {
        ASSERT_TRUE(k_.catalog_create_index(name, "Doc", std::vector<std::string>{share.indexed}));
      } else {
        ASSERT_TRUE(k_.rebuild_index(name));
      }
    }
    ASSERT_TRUE(k_.analyze("Doc"));
    // How many objects each equality keeps for each subject.
    std::map<std::pair<const char*, const char*>, size_t> passing;
    for (const Share& share : shares) {
      for (const char* principal : principals) {
        passing[{share.plain, principal}] =
            koids(query(fmt::format("MATCH Doc WHERE {} == 1 RETURN *", share.plain), principal)).size();
      }
    }
    const std::string as_of = std::to_string(clock_->millis() - rng() % 100);
    for (const std::string statement : statements) {
      for (const Share& share : shares) {
        if (share.percent != 0 && statement.find("{p}") == std::string::npos) continue;
        const std::string limit = std::to_string(std::array{1, 2, 5, 40}[rng() % 4]);
        const std::string offset = std::to_string(std::array{0, 1, 4}[rng() % 3]);
        auto text = [&](const char* property) {
          std::string out = statement;
          for (const auto& [from, to] : {std::pair<std::string, std::string>{"{p}", property}, {"{l}", limit},
                                         {"{o}", offset}, {"{t}", as_of}}) {
            for (auto at = out.find(from); at != std::string::npos; at = out.find(from)) {
              out.replace(at, from.size(), to);
            }
          }
          return out;
        };
        for (const char* principal : principals) {
          const std::string plain = text(share.plain);
          const std::string indexed = text(share.indexed);
          auto want = both_reads(plain, principal, std::string(principal) + ": " + plain);
          auto got = both_reads(indexed, principal, std::string(principal) + ": " + indexed, &probed);
          ASSERT_TRUE(want && got) << principal << ": " << indexed;
          EXPECT_TRUE(same(*got, *want)) << "seed " << seed << " " << principal << ": " << indexed;
          // The probe forced, whatever the optimizer chose, against the
          // plain statement's reference answer.
          auto plan = compile_with_subject(indexed, principal);
          ASSERT_TRUE(plan) << plan.error();
          auto report = cost_optimize(k_, Planner::optimize(*plan));
          ASSERT_TRUE(report) << report.error().to_string();
          report->plan.ops[0].access = ir::AccessMethod::IndexProbe;
          report->plan.journal_seq = k_.repository().current_seq().value();
          for (const auto& idx : k_.property_indexes()) {
            if (idx->name() == std::string("doc_") + share.indexed) report->plan.probe_index = idx;
          }
          ASSERT_TRUE(report->plan.probe_index);
          auto forced = Interpreter::execute_physical(k_, report->plan, Subject::create(principal));
          ASSERT_TRUE(forced) << forced.error().to_string();
          EXPECT_TRUE(same(*forced, *want)) << "seed " << seed << " forced probe " << principal << ": " << indexed;
          if (statement.starts_with("MATCH Doc WHERE {p} == 1 LIMIT")) {
            cut += std::get<Objects>(*want).size() < passing[{share.plain, principal}] ? 1 : 0;
          }
        }
      }
    }
    clock_->advance(50);  // some validity bounds now lie behind
  }
  EXPECT_GT(cut, 10u);
  EXPECT_GT(probed, 20u);
  std::printf("%zu limited answers cut, %zu statements probed\n", cut, probed);
}

// Text hits over the store's objects (every type, forgotten ones, a KOID of
// nothing), ties among them, and in a quarter of the rounds one thing the
// kernel's fast search gives up on: scores of 0 (few or many), a score that
// is not a number, one KOID twice, an index that cannot hand hits out one
// at a time, or a lag that cannot be read.
void random_text_hits(std::mt19937& rng, const std::vector<KOID>& made, kernel::testing::HitMaintainer& m) {
  auto& hits = m.txt->hits;
  hits.clear();
  m.txt->scans = true;
  m.lag_result = 0;
  const uint32_t flaw = rng() % 4 == 0 ? rng() % 6 : 6;
  const bool spread = rng() % 3 == 0;
  for (const KOID& koid : made) {
    if (rng() % 10 < 3) continue;
    float score = spread ? static_cast<float>(rng() % 1000 + 1) / 100.0f : static_cast<float>(rng() % 4 + 1) / 2.0f;
    if ((flaw == 0 && rng() % 20 == 0) || (flaw == 1 && rng() % 3 == 0)) score = 0.0f;
    if (flaw == 2 && rng() % 20 == 0) score = std::numeric_limits<float>::quiet_NaN();
    hits.push_back({koid, score});
  }
  KOID unknown;
  unknown.bytes[15] = static_cast<uint8_t>(rng() % 255 + 1);
  hits.push_back({unknown, 1.5f});
  if (flaw == 3) hits.push_back({hits.front().koid, 0.75f});
  if (flaw == 4) m.txt->scans = false;
  if (flaw == 5) {
    m.lag_result = std::unexpected(rng() % 2 == 0 ? model::KError::store("lag unreadable")
                                                  : model::KError::index_lag_exceeded());
  }
}

// WHERE and BM25 together, over indexed and unindexed properties, AS_OF,
// other search operators and a subject who may read part of the store or
// none of it: with the text index's hits, the walk over them answers as the
// full read followed by the Filter and the kernel's ranking.
TEST_F(ScanRead_, Bm25AfterAFilterAnswersAsTheWholeDecode) {
  const char* const statements[] = {
      "MATCH Doc WHERE v >= 3 SIMILAR TO \"a b\" SCORE BM25 RETURN *",
      "MATCH Doc SIMILAR TO \"c\" SCORE BM25 WHERE v == 2 RETURN *",
      "MATCH Doc WHERE v == \"b\" AND w > 0 SIMILAR TO \"a\" SCORE BM25 LIMIT 3 RETURN *",
      "MATCH Doc WHERE v == true SIMILAR TO \"a\" SCORE BM25 RETURN *",
      "MATCH Doc WHERE w != 1 SIMILAR TO \"b d\" SCORE BM25 RETURN *",
      "MATCH Doc WHERE name == \"a\" SIMILAR TO \"a\" SCORE BM25 RETURN name",
      "MATCH Doc WHERE v < 100 SIMILAR TO \"a\" SCORE BM25 LIMIT 4 OFFSET 1 RETURN *",
      "MATCH Doc WHERE v > 100 SIMILAR TO \"a\" SCORE BM25 RETURN *",
      "MATCH Doc WHERE v >= 1 SIMILAR TO \"c a\" SCORE BM25 AS_OF {} RETURN *",
      "MATCH Doc WHERE v == 2 SIMILAR TO \"c a\" SCORE BM25 AS_OF {} RETURN *",
      "MATCH Doc WHERE w >= 0 SIMILAR TO \"b\" SCORE BM25 HISTORICAL RETURN *",
      "MATCH Doc WHERE v > 2 SIMILAR TO \"a b\" SCORE BM25 USING EMBEDDING RETURN *",
      "MATCH Other WHERE v > 0 SIMILAR TO \"a\" SCORE BM25 RETURN *",
      "MATCH Doc WHERE v != 3 SIMILAR TO \"a\" SCORE BM25 TRAVERSE cites RETURN *",
  };
  auto m = std::make_shared<kernel::testing::HitMaintainer>();
  k_.attach_indexes(m);
  size_t answered = 0;  // statements that returned something
  size_t probed = 0;    // statements whose Scan the optimizer gave the index probe
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    fill(rng, 40);
    // An equality on v may be answered by its index: declared once, and
    // with the statistics brought up to date after every load (no
    // maintainer follows the commits here), so that the probe is chosen.
    if (seed == 1) {
      ASSERT_TRUE(k_.catalog_create_index("doc_v", "Doc", std::vector<std::string>{"v"}));
    } else {
      ASSERT_TRUE(k_.rebuild_index("doc_v"));
    }
    ASSERT_TRUE(k_.analyze("Doc"));
    hits_at_head(*m);
    const std::string as_of = std::to_string(clock_->millis() - rng() % 40);
    for (std::string statement : statements) {
      if (auto at = statement.find("{}"); at != std::string::npos) statement.replace(at, 2, as_of);
      for (const char* principal : {"alice", "bob", "carol"}) {
        random_text_hits(rng, made_, *m);
        const std::string where = "seed " + std::to_string(seed) + " " + principal + ": " + statement;
        auto whole = both_reads(statement, principal, where, &probed);
        if (!whole) continue;
        answered += std::visit([](const auto& rows) { return rows.empty() ? 0 : 1; }, *whole);
      }
    }
    clock_->advance(20);  // some validity bounds now lie behind
  }
  EXPECT_GT(answered, std::size(statements) * 8 * 3 / 3);
  EXPECT_GT(probed, 8u);
}

// Searches that fewer objects match than the statement ranks (10): the
// text index names at most nine objects (of any type, forgotten ones among
// them, or none), so the answer's tail is objects scoring 0 in KOID order,
// read until enough pass the WHERE, the subject's rights (an owner, a
// reader through an access list, a reader of nothing) and validity. As
// the full read followed by the Filter and the kernel's ranking, with and
// without a WHERE, under AS_OF, over stores that grow past the batches the
// tail is read in.
TEST_F(ScanRead_, Bm25WithFewerHitsThanRowsAnswersAsTheWholeDecode) {
  // (type, WHERE or nothing, what follows the search)
  const std::array<std::array<const char*, 3>, 9> statements = {{
      {"Doc", "", "SIMILAR TO \"a\" SCORE BM25 RETURN *"},
      {"Doc", "", "SIMILAR TO \"b c\" SCORE BM25 LIMIT 3 RETURN *"},
      {"Doc", "WHERE v == 2", "SIMILAR TO \"a\" SCORE BM25 RETURN *"},
      {"Doc", "WHERE v >= 1", "SIMILAR TO \"a\" SCORE BM25 RETURN *"},
      {"Doc", "WHERE w == \"c\" AND v != 1", "SIMILAR TO \"a b\" SCORE BM25 RETURN *"},
      {"Doc", "WHERE name == true", "SIMILAR TO \"b\" SCORE BM25 LIMIT 5 RETURN name"},
      {"Doc", "WHERE v < 4", "SIMILAR TO \"c\" SCORE BM25 AS_OF {} RETURN *"},
      {"Doc", "", "SIMILAR TO \"a\" SCORE BM25 AS_OF {} RETURN *"},
      {"Other", "WHERE w >= 0", "SIMILAR TO \"a\" SCORE BM25 RETURN *"},
  }};
  auto m = std::make_shared<kernel::testing::HitMaintainer>();
  k_.attach_indexes(m);
  size_t filled = 0;  // answers holding rows that score above 0 and rows that score 0
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(100 + seed);
    fill(rng, 120);
    hits_at_head(*m);
    const std::string as_of = std::to_string(clock_->millis() - rng() % 40);
    for (const auto& [type, where_clause, tail] : statements) {
      std::string statement = fmt::format("MATCH {} {} {}", type, where_clause, tail);
      if (auto at = statement.find("{}"); at != std::string::npos) statement.replace(at, 2, as_of);
      for (const char* principal : {"alice", "bob", "carol"}) {
        // Mostly objects the WHERE keeps now, so that some hits pass.
        auto kept = query(fmt::format("MATCH {} {} RETURN *", type, where_clause), principal);
        ASSERT_TRUE(kept) << kept.error().to_string();
        const Objects& pool = std::get<Objects>(*kept);
        m->txt->hits.clear();
        m->txt->scans = rng() % 5 != 0;
        for (uint32_t i = rng() % 8 == 0 ? 0 : 1 + rng() % 9; i > 0; --i) {
          const KOID koid = !pool.empty() && rng() % 3 != 0 ? pool[rng() % pool.size()].koid : made_[rng() % made_.size()];
          m->txt->hits.push_back({koid, static_cast<float>(rng() % 3 + 1)});
        }
        const std::string where = "seed " + std::to_string(seed) + " " + principal + ": " + statement;
        auto whole = both_reads(statement, principal, where);
        if (!whole) continue;
        if (const auto* rows = std::get_if<std::vector<ScoredRow>>(&*whole)) {
          const bool positive = std::ranges::any_of(*rows, [](const ScoredRow& r) { return r.score > 0.0f; });
          const bool zero = std::ranges::any_of(*rows, [](const ScoredRow& r) { return r.score == 0.0f; });
          filled += positive && zero ? 1 : 0;
        }
      }
    }
    clock_->advance(20);  // some validity bounds now lie behind
  }
  EXPECT_GT(filled, statements.size() * 6 * 3 / 4);
  std::printf("%zu answers filled with rows scoring 0\n", filled);
}

// A Limit right after a BM25 search keeps the head of the search's
// ranking: the statement with LIMIT n OFFSET o answers the rows o to o + n
// of the same statement without them, whether the hits or the tail of rows
// scoring 0 end there, with and without a WHERE, under AS_OF, with the text
// index answering or not.
TEST_F(ScanRead_, Bm25BeforeALimitAnswersTheHeadOfItsRanking) {
  const std::array<const char*, 5> searches = {
      "MATCH Doc SIMILAR TO \"a\" SCORE BM25",
      "MATCH Doc WHERE v >= 1 SIMILAR TO \"a b\" SCORE BM25",
      "MATCH Doc WHERE w == \"c\" AND v != 1 SIMILAR TO \"b\" SCORE BM25",
      "MATCH Doc WHERE v < 4 SIMILAR TO \"c\" SCORE BM25 AS_OF {}",
      "MATCH Other WHERE w >= 0 SIMILAR TO \"a\" SCORE BM25",
  };
  auto m = std::make_shared<kernel::testing::HitMaintainer>();
  k_.attach_indexes(m);
  size_t cut_in_tail = 0;  // limited answers ending among rows scoring 0 after a positive one
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(300 + seed);
    fill(rng, 100);
    hits_at_head(*m);
    const std::string as_of = std::to_string(clock_->millis() - rng() % 40);
    for (std::string search : searches) {
      if (auto at = search.find("{}"); at != std::string::npos) search.replace(at, 2, as_of);
      for (const char* principal : {"alice", "bob"}) {
        m->txt->hits.clear();
        m->txt->scans = rng() % 4 != 0;
        for (uint32_t i = rng() % 6 == 0 ? 0 : 1 + rng() % 12; i > 0; --i) {
          m->txt->hits.push_back({made_[rng() % made_.size()], static_cast<float>(rng() % 3 + 1)});
        }
        auto all = query(search + " RETURN *", principal);
        ASSERT_TRUE(all) << all.error().to_string();
        const auto* ranked = std::get_if<std::vector<ScoredRow>>(&*all);
        ASSERT_NE(ranked, nullptr) << search;
        for (const auto& [limit, offset] : {std::pair<size_t, size_t>{1, 0}, {3, 0}, {1 + rng() % 12, rng() % 4}}) {
          const std::string statement = fmt::format("{} LIMIT {} OFFSET {} RETURN *", search, limit, offset);
          const std::string where = "seed " + std::to_string(seed) + " " + principal + ": " + statement;
          auto head = both_reads(statement, principal, where);
          ASSERT_TRUE(head) << where;
          const size_t from = std::min(offset, ranked->size());
          const std::vector<ScoredRow> expected(ranked->begin() + static_cast<std::ptrdiff_t>(from),
                                                ranked->begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(offset + limit, ranked->size())));
          const auto* got = std::get_if<std::vector<ScoredRow>>(&*head);
          ASSERT_NE(got, nullptr) << where;
          EXPECT_EQ(*got, expected) << where;
          const bool tail = !expected.empty() && expected.back().score == 0.0f && (*ranked)[0].score > 0.0f;
          cut_in_tail += tail && offset + limit < ranked->size() ? 1 : 0;
        }
      }
    }
    clock_->advance(20);
  }
  EXPECT_GT(cut_in_tail, 10u);
}

// SCORE BM25 over the text index the maintainer keeps, for words that no
// object the statement keeps may hold: held only by objects of the other
// type, objects the WHERE drops, objects the subject may not read, old
// versions, forgotten objects or ones no longer valid, or by nothing. The
// search answers as the whole decode, which reads every object and ranks
// them by token overlap (all scoring 0, in KOID order), for owners and
// subjects who read little or nothing, with and without a WHERE (over an
// indexed property too), before a LIMIT with an OFFSET and under AS_OF;
// for a word of 40 bytes, which the index keeps in no form, and a text
// of no word.
TEST_F(ScanRead_, Bm25WithNoSharedWordAnswersAsTheWholeDecode) {
  static constexpr std::string_view kWords[] = {"amber", "birch", "cedar", "dune", "ember", "fjord", "gale",
                                                "longwordlongwordlongwordlongwordlongword"};
  const char* const statements[] = {
      "MATCH Doc SIMILAR TO \"{q}\" SCORE BM25 RETURN *",
      "MATCH Doc SIMILAR TO \"{q}\" SCORE BM25 LIMIT 3 OFFSET 2 RETURN *",
      "MATCH Doc WHERE v == 2 SIMILAR TO \"{q}\" SCORE BM25 RETURN *",
      "MATCH Doc WHERE v >= 1 SIMILAR TO \"{q}\" SCORE BM25 LIMIT 4 RETURN *",
      "MATCH Doc WHERE w != 1 AND v < 5 SIMILAR TO \"{q}\" SCORE BM25 RETURN *",
      "MATCH Doc WHERE v > 100 SIMILAR TO \"{q}\" SCORE BM25 RETURN *",
      "MATCH Doc WHERE v == 2 SIMILAR TO \"{q}\" SCORE BM25 AS_OF {t} RETURN *",
      "MATCH Other WHERE w >= 0 SIMILAR TO \"{q}\" SCORE BM25 RETURN *",
  };
  std::shared_ptr<index::IndexMaintainer> maintainer;
  size_t unshared = 0;  // answers of rows that all score 0
  size_t shared = 0;    // answers with a row scoring above 0
  size_t probed = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(500 + seed);
    fill(rng, 60, kWords);
    if (seed == 1) {
      maintainer = indexed_now(k_);
      ASSERT_NE(maintainer, nullptr);
      ASSERT_TRUE(k_.catalog_create_index("doc_v", "Doc", std::vector<std::string>{"v"}));
    }
    ASSERT_TRUE(k_.analyze("Doc"));
    ASSERT_TRUE(maintainer->wait_caught_up(k_, std::chrono::seconds(30)));
    const std::string as_of = std::to_string(clock_->millis() - rng() % 40);
    for (const char* statement_format : statements) {
      for (const char* principal : {"alice", "bob", "carol"}) {
        const std::string_view rare = kWords[4 + rng() % 4];
        for (const std::string& q : {std::string(rare), fmt::format("{} {}", rare, kWords[4 + rng() % 4]),
                                     std::string(rng() % 2 == 0 ? "zzz" : "--")}) {
          const std::string statement =
              fmt::format(fmt::runtime(statement_format), fmt::arg("q", q), fmt::arg("t", as_of));
          const std::string where = "seed " + std::to_string(seed) + " " + principal + ": " + statement;
          auto whole = both_reads(statement, principal, where, &probed);
          if (!whole) continue;
          const auto& rows = std::get<std::vector<ScoredRow>>(*whole);
          const bool positive = std::ranges::any_of(rows, [](const ScoredRow& r) { return r.score > 0.0f; });
          (positive ? shared : unshared) += rows.empty() ? 0 : 1;
        }
      }
    }
    clock_->advance(20);  // some validity bounds now lie behind
  }
  EXPECT_GT(unshared, 80u);
  EXPECT_GT(shared, 45u);
  EXPECT_GT(probed, 30u);
}

}  // namespace
}  // namespace zelkor::query::testing

