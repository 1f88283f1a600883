// What fused searches keep for one another (which index entries a subject
// may read, which objects it may not) against the literal algorithm, as
// the rules of access change: a role or policy commit that leaves what a
// subject may read leaves its memos to be carried past it, one that
// changes it does not; a memo shown at a later sequence serves a search at
// an earlier one; a reload that changes the rules at the same sequence
// drops what was shown under the old ones.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/hnsw_vector_index.h"
#include "index_api/index.h"
#include "kernel/kernel_fixture.h"
#include "kernel/similarity_doubles.h"
#include "kernel/similarity_internal.h"
#include "kernel/store_doubles.h"

namespace zelkor::kernel::memo_test {
namespace {

using namespace testing;
using model::KOID;
using model::Value;

// Indexes that hold the journal whole through `whole`, which the test
// keeps true: a real vector index of the embeddings, text hits from a list.
class WholeMaintainer final : public index::IndexMaintainerApi {
 public:
  std::shared_ptr<index::HnswVectorIndex> vec = std::make_shared<index::HnswVectorIndex>();
  std::shared_ptr<HitText> txt = std::make_shared<HitText>();
  std::optional<uint64_t> whole;

  model::Result<uint64_t> lag(const Kernel&) const override { return uint64_t{0}; }
  std::shared_ptr<index::VectorIndex> vectors() const override { return vec; }
  std::shared_ptr<index::TextIndex> text() const override { return txt; }
  model::Result<index::MaintainerStatus> status(const Kernel&) const override {
    return index::MaintainerStatus::of(std::nullopt, whole.value_or(0), whole.value_or(0));
  }
  std::optional<uint64_t> whole_through() const override { return whole; }
  std::optional<uint64_t> vector_dim() const override { return 3; }
};

// The counts of what searches took from the memos.
struct Taken {
  uint64_t unlisted_hits = 0;
  uint64_t unlisted_carried = 0;
  uint64_t listed_hits = 0;
  uint64_t listing_carried = 0;
  uint64_t listed_proofs = 0;

  static Taken of(const index::SearchTuning& t) {
    return {.unlisted_hits = t.counts.unlisted_memo_hits.load(),
            .unlisted_carried = t.counts.unlisted_carried.load(),
            .listed_hits = t.counts.listed_memo_hits.load(),
            .listing_carried = t.counts.listing_carried.load(),
            .listed_proofs = t.counts.listed_proofs.load()};
  }
  Taken since(const Taken& before) const {
    return {.unlisted_hits = unlisted_hits - before.unlisted_hits,
            .unlisted_carried = unlisted_carried - before.unlisted_carried,
            .listed_hits = listed_hits - before.listed_hits,
            .listing_carried = listing_carried - before.listing_carried,
            .listed_proofs = listed_proofs - before.listed_proofs};
  }
};

std::string describe(const Result<std::vector<ScoredKO>>& r) {
  if (!r) return "error " + r.error().to_string();
  std::string out;
  for (const auto& s : r.value()) {
    out += fmt::format("{} v{} owner {} {:a}\n", s.ko.koid.to_hex(), s.ko.version, s.ko.security.owner, s.score);
  }
  return out;
}

// find_similar and the literal algorithm: the same objects, versions,
// order, score bits and lag.
::testing::AssertionResult answers_literally(const Kernel& k, const SimilarityQuery& q) {
  const auto fast = k.find_similar(q);
  const auto literal = similarity::find_similar_reference(k, q);
  bool same = fast.has_value() == literal.has_value() && (!fast || fast->size() == literal->size());
  for (size_t i = 0; same && fast && i < fast->size(); ++i) {
    const ScoredKO& a = (*fast)[i];
    const ScoredKO& b = (*literal)[i];
    same = a.ko == b.ko && std::bit_cast<uint32_t>(a.score) == std::bit_cast<uint32_t>(b.score) &&
           a.index_lag == b.index_lag;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fast:\n" << describe(fast) << "literal:\n" << describe(literal);
}

const std::vector<std::string> kTypes = {"note", "task", "memo"};
const Subject kRoot = Subject::with_roles("root", {"admin"});

// A store of objects mostly alice's, some bob's and zed's, a few granting
// the role "auditor" reading, with a policy that lets "reader" read notes;
// its indexes attached, holding the journal head after every write.
class RulesStore {
 public:
  explicit RulesStore(uint64_t seed, std::shared_ptr<storage::StorageEngine> store = nullptr)
      : rng_(seed), store_(store ? std::move(store) : std::make_shared<MemoryStore>()) {
    k_.attach_indexes(m_);
    policy("note", "reader", "allow");
    for (int i = pick(120, 200); i > 0; --i) write(std::nullopt);
    (void)m_->vec->maybe_rebuild();
    m_->vec->settle_buckets();
    at_head();
  }

  Kernel& kernel() { return k_; }
  WholeMaintainer& indexes() { return *m_; }
  ManualClock& clock() { return *clock_; }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // A new object, or `koid`'s next version: a random owner, sometimes an
  // access list, and the embedding it had (`keep_vector`) or a new one.
  KOID write(std::optional<KOID> koid, bool keep_vector = false) {
    clock_->advance(1);
    RememberRequest req;
    req.context = KnowledgeContext::from(kRoot);
    if (koid) {
      req.koid = *koid;
      req.metadata = must_head(*koid).metadata;
    } else {
      req.expected_version = 0;
      req.metadata.type_name = kTypes[static_cast<size_t>(pick(0, 2))];
    }
    req.properties["body"] = Value::text("x");
    std::vector<float> v = {float(pick(-1, 2)), float(pick(-1, 2)), float(pick(0, 2))};
    if (keep_vector && koid) v = vectors_.at(*koid);
    req.semantic.emplace().embedding = v;
    model::SecurityDescriptor sec;
    const int who = pick(0, 19);
    sec.owner = who < 17 ? "alice" : who < 19 ? "bob" : "zed";
    if (pick(0, 4) == 0) sec.acl.push_back({"auditor", model::Action::Read, model::Effect::Allow});
    if (pick(0, 9) == 0) sec.acl.push_back({"reader", model::Action::Read, model::Effect::Deny});
    req.security = std::move(sec);
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    vectors_[r->koid] = v;
    m_->vec->upsert(r->koid, "m", v);
    if (!koid) {
      koids_.push_back(r->koid);
      m_->txt->hits.push_back({r->koid, float(pick(1, 4))});
    }
    return r->koid;
  }

  // The policy of `type` written anew: one rule for `principal`.
  void policy(const std::string& type, const std::string& principal, const std::string& effect) {
    RememberRequest p;
    p.context = KnowledgeContext::from(kRoot);
    if (auto it = rules_.find("policy " + type); it != rules_.end()) p.koid = it->second;
    p.metadata.type_name = "zelkor:policy";
    p.properties["target_type"] = Value::text(type);
    p.properties["rules"] = Value::list({Value::map({{"principal", Value::text(principal)},
                                                      {"action", Value::text("read")},
                                                      {"effect", Value::text(effect)}})});
    commit_rule("policy " + type, std::move(p));
  }

  // The role `name` written anew with these parents.
  void role(const std::string& name, const std::vector<std::string>& parents) {
    RememberRequest r;
    r.context = KnowledgeContext::from(kRoot);
    if (auto it = rules_.find("role " + name); it != rules_.end()) r.koid = it->second;
    r.metadata.type_name = "zelkor:role";
    r.properties["name"] = Value::text(name);
    Value::List list;
    for (const auto& p : parents) list.push_back(Value::text(p));
    r.properties["parents"] = Value::list(std::move(list));
    commit_rule("role " + name, std::move(r));
  }

  std::optional<KOID> rule(const std::string& what) const {
    auto it = rules_.find(what);
    return it == rules_.end() ? std::nullopt : std::optional<KOID>(it->second);
  }

  KOID some_object() { return koids_[static_cast<size_t>(pick(0, static_cast<int>(koids_.size()) - 1))]; }

  // The indexes hold the journal head.
  void at_head() {
    auto seq = k_.repository().current_seq();
    ASSERT_TRUE(seq.has_value()) << seq.error().to_string();
    m_->whole = *seq;
  }

  SimilarityQuery query(const Subject& subject) {
    SimilarityQuery q;
    q.context = KnowledgeContext::from(subject);
    q.text = "x";
    q.vector = {float(pick(-1, 2)), float(pick(-1, 2)), float(pick(0, 2))};
    q.k = static_cast<uint64_t>(pick(5, 40));
    q.fusion = SimilarityFusion::rrf(60);
    return q;
  }

 private:
  model::KnowledgeObject must_head(const KOID& koid) {
    auto head = k_.head_object(koid);
    EXPECT_TRUE(head.has_value() && *head);
    return **head;
  }
  void commit_rule(const std::string& what, RememberRequest req) {
    clock_->advance(1);
    auto r = k_.remember_trusted(std::move(req));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    rules_.emplace(what, r->koid);
  }

  std::mt19937_64 rng_;
  std::shared_ptr<storage::StorageEngine> store_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<index::SearchTuning> tuning_ = std::make_shared<index::SearchTuning>();
  Kernel k_ = open_kernel(store_, clock_, 0x5A17, tuning_);
  std::shared_ptr<WholeMaintainer> m_ = std::make_shared<WholeMaintainer>();
  std::vector<KOID> koids_;
  std::map<KOID, std::vector<float>> vectors_;
  std::map<std::string, KOID> rules_;
};

// Searches take the walk, where the memos serve, not the scoring of what
// a subject may read.
void walk(Kernel& k) { k.tuning().way = index::SearchWay::Walk; }

// Role and policy commits between the searches of two subjects: "alice"
// (holding no role; a few objects she may not read, kept whole) and "bob"
// holding "staff" (many he may not read, kept as a sign of too many).
// Some commits leave what a subject may read: a policy for someone else,
// a role no one holds, a policy or role written again as it was, a plain
// write. Others change it: a policy that lets alice read tasks or stops
// her, the role "staff" made to inherit "auditor" (named in access lists)
// or "reader" (named in the note policy). The first search of each
// subject after a commit takes its memo, carried past the commits since
// its last search, where its view of the rules is one it searched under
// before, and no memo where the view is new; every answer is the literal
// algorithm's.
TEST(SimilarityMemo, RoleAndPolicyCommitsLeaveTheMemosOfSubjectsTheyDoNotConcern) {
  enum class Step {
    Plain,
    PolicyForZed,
    RoleNoOneHolds,
    GrantAliceTasks,
    RevokeAliceTasks,
    StaffNone,
    StaffAuditor,
    StaffReader
  };
  const Subject alice = Subject::create("alice");
  const Subject bob = Subject::with_roles("bob", {"staff"});
  int unchanged = 0;  // first searches after a commit that left the subject's view
  int renewed = 0;    // ... that moved it to a view it had searched under before
  int fresh = 0;      // ... that moved it to a new one
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    RulesStore s(seed * 101);
    walk(s.kernel());
    // The test's own account of what each subject may read: whether alice
    // may read tasks (none: no task policy), and the parents of "staff"
    // (none: no such role).
    std::optional<bool> alice_tasks;
    std::optional<std::string> staff;
    std::set<std::optional<bool>> alice_seen;
    std::set<std::optional<std::string>> bob_seen;
    for (int round = 0; round < 24; ++round) {
      const std::optional<bool> alice_before = alice_tasks;
      const std::optional<std::string> staff_before = staff;
      if (round > 0) {
        switch (static_cast<Step>(s.pick(0, 7))) {
          case Step::Plain:
            if (s.pick(0, 1) == 0) {
              s.write(std::nullopt);
            } else {
              s.write(s.some_object());
            }
            break;
          case Step::PolicyForZed: s.policy("memo", "zed", s.pick(0, 1) == 0 ? "allow" : "deny"); break;
          case Step::RoleNoOneHolds: s.role("other", {s.pick(0, 1) == 0 ? "reader" : "auditor"}); break;
          case Step::GrantAliceTasks:
            s.policy("task", "alice", "allow");
            alice_tasks = true;
            break;
          case Step::RevokeAliceTasks:
            s.policy("task", "alice", "deny");
            alice_tasks = false;
            break;
          case Step::StaffNone:
            s.role("staff", {});
            staff = "";
            break;
          case Step::StaffAuditor:
            s.role("staff", {"auditor"});
            staff = "auditor";
            break;
          case Step::StaffReader:
            s.role("staff", {"reader"});
            staff = "reader";
            break;
        }
        ASSERT_NO_FATAL_FAILURE(s.at_head());
      }
      // A task policy that denies and none at all let alice read the same;
      // a "staff" without parents and none at all give bob the same names.
      const auto alice_view = [](std::optional<bool> tasks) { return tasks.value_or(false); };
      const auto bob_view = [](const std::optional<std::string>& parent) { return parent.value_or(""); };
      const bool alice_moved = alice_view(alice_tasks) != alice_view(alice_before);
      const bool bob_moved = bob_view(staff) != bob_view(staff_before);
      for (const Subject* subject : {&alice, &bob}) {
        const bool is_alice = subject == &alice;
        const bool moved = is_alice ? alice_moved : bob_moved;
        const bool seen = is_alice ? !alice_seen.insert(alice_view(alice_tasks)).second
                                   : !bob_seen.insert(bob_view(staff)).second;
        for (int qi = 0; qi < 3; ++qi) {
          const Taken before = Taken::of(s.kernel().tuning());
          const SimilarityQuery q = s.query(*subject);
          ASSERT_TRUE(answers_literally(s.kernel(), q))
              << fmt::format("seed {} round {} {} query {}", seed, round, subject->principal, qi);
          if (qi > 0 || round == 0) continue;
          const Taken took = Taken::of(s.kernel().tuning()).since(before);
          const std::string where = fmt::format("seed {} round {} {}", seed, round, subject->principal);
          if (!moved) {
            // Its memo of the last search, carried past this commit.
            ++unchanged;
            EXPECT_EQ(took.unlisted_hits, 1u) << where;
            EXPECT_EQ(took.unlisted_carried, 1u) << where;
          } else if (seen) {
            // Its memo of the last search under this view, carried past
            // every commit since.
            ++renewed;
            EXPECT_EQ(took.unlisted_hits, 1u) << where;
          } else {
            ++fresh;
            EXPECT_EQ(took.unlisted_hits, 0u) << where;
            EXPECT_EQ(took.listed_hits, 0u) << where;
          }
        }
      }
    }
  }
  EXPECT_GT(unchanged, 100);
  EXPECT_GT(renewed, 10);
  EXPECT_GT(fresh, 10);
  std::printf("%d unchanged, %d back to a view seen before, %d new views\n", unchanged, renewed, fresh);
}

// A memo shown at a later sequence serves a search at an earlier one, as
// concurrent searches of indexes at two sequences meet it: carried back
// through the commits between (owners changed with the embeddings kept, so
// the vector index holds both states; a new object without an index entry;
// a policy for someone else), each judged as of the earlier stamp. The
// later memo stays for the searches that follow.
TEST(SimilarityMemo, AMemoOfALaterSequenceServesAnEarlierSearchAsTheLiteralAlgorithm) {
  const Subject alice = Subject::create("alice");
  const Subject bob = Subject::create("bob");
  Taken back_total;  // of the earlier searches
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    RulesStore s(seed * 7919);
    walk(s.kernel());
    const uint64_t early = *s.indexes().whole;
    for (int i = s.pick(1, 6); i > 0; --i) s.write(s.some_object(), /*keep_vector=*/true);
    {
      // An object no index holds: it may be unlisted later, not earlier.
      RememberRequest req;
      req.context = KnowledgeContext::from(kRoot);
      req.expected_version = 0;
      req.metadata.type_name = kTypes[0];
      model::SecurityDescriptor sec;
      sec.owner = "bob";
      req.security = std::move(sec);
      s.clock().advance(1);
      ASSERT_TRUE(s.kernel().remember_trusted(std::move(req)).has_value());
    }
    s.policy("memo", "zed", "allow");
    ASSERT_NO_FATAL_FAILURE(s.at_head());
    const uint64_t late = *s.indexes().whole;
    for (const Subject* subject : {&alice, &bob}) {
      const std::string who = fmt::format("seed {} {}", seed, subject->principal);
      s.indexes().whole = late;
      // Until one search has shown which entries the subject may read (not
      // every search asks).
      bool listed_late = false;
      for (int qi = 0; qi < 8 && !listed_late; ++qi) {
        const Taken before = Taken::of(s.kernel().tuning());
        ASSERT_TRUE(answers_literally(s.kernel(), s.query(*subject))) << who << " late query " << qi;
        listed_late = Taken::of(s.kernel().tuning()).since(before).listed_proofs > 0;
      }
      s.indexes().whole = early;
      for (int qi = 0; qi < 6; ++qi) {
        const Taken before = Taken::of(s.kernel().tuning());
        ASSERT_TRUE(answers_literally(s.kernel(), s.query(*subject))) << who << " early query " << qi;
        const Taken took = Taken::of(s.kernel().tuning()).since(before);
        // Carried back each time: the later memo stays in place.
        EXPECT_EQ(took.unlisted_carried, 1u) << who << " early query " << qi;
        if (listed_late) {
          EXPECT_EQ(took.listed_proofs, 0u) << who << " early query " << qi;
          back_total.listing_carried += took.listing_carried;
        }
      }
      s.indexes().whole = late;
      const Taken before = Taken::of(s.kernel().tuning());
      ASSERT_TRUE(answers_literally(s.kernel(), s.query(*subject))) << who << " late again";
      EXPECT_EQ(Taken::of(s.kernel().tuning()).since(before).unlisted_carried, 0u) << who << " late again";
    }
  }
  // Bob may not read most entries: which he may was carried back too.
  EXPECT_GT(back_total.listing_carried, 4u);
}

// A few writes between searches, hundreds of times: each search lands on a
// new sequence, and the objects of its state are carried from the last
// search's, never found anew by a pass over the heads, through new objects
// and objects moving between the groups of their access fields and back,
// past the folds of each group's change since its base into a new base;
// which entries a subject lists is carried with them. Every answer is the
// literal algorithm's, for a subject refused a few objects, one refused
// most, and one that may read the notes (the listing holds what it lists,
// most of which sits in groups that fold).
TEST(SimilarityMemo, ObjectsCarriedPastManyCommitsAndFoldsAnswerAsTheLiteralAlgorithm) {
  const Subject alice = Subject::create("alice");
  const Subject bob = Subject::create("bob");
  const Subject reader = Subject::create("reader");  // notes, through their policy
  RulesStore s(2024);
  walk(s.kernel());
  const index::SearchCounts& counts = s.kernel().tuning().counts;
  ASSERT_TRUE(answers_literally(s.kernel(), s.query(alice))) << "first";
  const uint64_t passes = counts.moment_objects_passes.load();
  const uint64_t carried = counts.moment_objects_carried.load();
  const uint64_t folded = counts.moment_groups_folded.load();
  const uint64_t listings_before = counts.listed_proofs.load() + counts.listing_carried.load();
  const uint64_t made_before = counts.moment_listings_made.load();
  // Not scaled down under the sanitizers: fewer would reach no fold.
  const int rounds = 150;
  for (int round = 0; round < rounds; ++round) {
    for (int i = s.pick(4, 14); i > 0; --i) s.write(s.pick(0, 3) == 0 ? std::nullopt : std::optional(s.some_object()));
    ASSERT_NO_FATAL_FAILURE(s.at_head());
    ASSERT_TRUE(answers_literally(s.kernel(), s.query(alice))) << "round " << round << " alice";
    if (round % 4 == 0) {
      ASSERT_TRUE(answers_literally(s.kernel(), s.query(bob))) << "round " << round << " bob";
    }
    if (round % 2 == 1) {
      ASSERT_TRUE(answers_literally(s.kernel(), s.query(reader))) << "round " << round << " reader";
    }
  }
  EXPECT_EQ(counts.moment_objects_passes.load(), passes);
  EXPECT_EQ(counts.moment_objects_carried.load() - carried, static_cast<uint64_t>(rounds));
  EXPECT_GT(counts.moment_groups_folded.load() - folded, 0u);
  // Which entries a subject lists was carried with the objects far more
  // often than made from them.
  const uint64_t listings = counts.listed_proofs.load() + counts.listing_carried.load() - listings_before;
  const uint64_t made = counts.moment_listings_made.load() - made_before;
  EXPECT_GT(listings, 20u);
  EXPECT_LE(4 * made, listings);
  std::printf("%d carries, %lu groups folded; %lu listings, %lu made from the objects\n", rounds,
              static_cast<unsigned long>(counts.moment_groups_folded.load() - folded),
              static_cast<unsigned long>(listings), static_cast<unsigned long>(made));
}

// At one journal sequence, the rules in force may change without a commit:
// a reload that failed after a policy commit leaves the old rules in force
// until its retry. What a search showed under the old rules is not taken
// under the new ones where they let the subject read otherwise, and is
// taken where a reload left what it may read as it was.
TEST(SimilarityMemo, ARetriedReloadAtTheSameSequenceDropsWhatWasShownUnderTheOldRules) {
  auto failing = std::make_shared<ScanFailingStore>(std::make_shared<MemoryStore>());
  RulesStore s(31, failing);
  walk(s.kernel());
  const Subject alice = Subject::create("alice");
  auto search = [&](const std::string& where) {
    const Taken before = Taken::of(s.kernel().tuning());
    EXPECT_TRUE(answers_literally(s.kernel(), s.query(alice))) << where;
    return Taken::of(s.kernel().tuning()).since(before);
  };
  search("before");
  failing->fail_reads_of = s.rule("policy note");  // the reload reads every rule
  s.policy("task", "alice", "allow");
  failing->fail_reads_of.reset();
  ASSERT_TRUE(s.kernel().auth_status().reload_failed);
  ASSERT_NO_FATAL_FAILURE(s.at_head());
  // Under the old rules: carried past the commit, then kept.
  EXPECT_EQ(search("old rules").unlisted_carried, 1u);
  EXPECT_EQ(search("old rules again").unlisted_hits, 1u);
  s.clock().advance(1000);  // the next search retries the reload
  EXPECT_EQ(search("new rules").unlisted_hits, 0u);
  EXPECT_FALSE(s.kernel().auth_status().reload_failed);
  EXPECT_EQ(search("new rules again").unlisted_hits, 1u);
  ASSERT_TRUE(s.kernel().refresh_auth_cache().has_value());  // the same rules again
  const Taken reloaded = search("reloaded");
  EXPECT_EQ(reloaded.unlisted_hits, 1u);
  EXPECT_EQ(reloaded.unlisted_carried, 0u);
}

}  // namespace
}  // namespace zelkor::kernel::memo_test
