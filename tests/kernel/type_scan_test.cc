// The type scans read each listed object's head and version through ordered
// readers that walk the store's segments forward. Over random stores on the
// real engine (rows spread over many segments and the memtable: updates,
// retypes, forgets, tenants, access lists, validity bounds, epistemic
// states), they answer exactly as the reference: readable_object for each
// KOID of the type index, in order (scan_by_type_range over scan_type).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "kernel/kernel_fixture.h"
#include "kernel/store_doubles.h"
#include "model/codec.h"
#include "model/record_fields.h"

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KnowledgeObject;
using model::KOID;
using model::Value;

class TypeScanTest : public ::testing::Test {
 protected:
  TypeScanTest() = default;
  // A store of the engine's own sizes rather than the tiny ones that spread
  // a few objects over many segments.
  struct LargeBlocks {};
  explicit TypeScanTest(LargeBlocks) : store_(open_test_store(dir_.path(), 256 << 10, 16 << 10)) {}

  zelkor::testing::TempDir dir_;
  std::shared_ptr<storage::ZelkorStorageEngineV2> store_ = open_test_store(dir_.path());
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Fails the writes a test asks it to; passes all else to the engine.
  std::shared_ptr<WriteFailingStore> writes_ = std::make_shared<WriteFailingStore>(store_);
  Kernel k_ = open_kernel(writes_, clock_);

  static Value random_value(std::mt19937& rng) {
    switch (rng() % 4) {
      case 0: return Value::integer(static_cast<int64_t>(rng() % 10));
      case 1: return Value::floating(static_cast<double>(rng() % 10) / 2);
      case 2: return Value::text(std::string(1, static_cast<char>('a' + rng() % 4)));
      default: return Value::null();
    }
  }

  // `fail` makes the write fail (and remember with it).
  KOID remember(std::mt19937& rng, std::optional<KOID> koid, std::string type,
                WriteFailingStore::Fail fail = WriteFailingStore::Fail::No) {
    static const char* const kStatuses[] = {"observed", "asserted", "inferred"};
    RememberRequest req;
    const std::string owner = rng() % 3 == 0 ? "bob" : "alice";
    // Updates run as an administrator, who may write whatever the owner.
    req.context = KnowledgeContext::from(koid ? Subject::with_roles("root", {"admin"}) : Subject::create(owner));
    req.koid = koid;
    req.metadata.type_name = std::move(type);
    if (rng() % 4 == 0) req.metadata.tenant = rng() % 2 == 0 ? "t1" : "t2";
    for (const char* name : {"v", "w"}) {
      if (rng() % 4 != 0) req.properties[name] = random_value(rng);
    }
    req.security = model::SecurityDescriptor{owner, {}, {}};
    if (rng() % 3 == 0) {
      // The other owner, or a role (rules() below).
      static const char* const kNamed[] = {"staff", "banned", "dave"};
      req.security->acl.push_back({rng() % 2 == 0 ? (owner == "bob" ? "alice" : "bob") : kNamed[rng() % 3],
                                   rng() % 5 == 0 ? model::Action::Admin : model::Action::Read,
                                   rng() % 4 == 0 ? model::Effect::Deny : model::Effect::Allow});
    }
    if (!koid && rng() % 4 == 0) req.extensions["epistemic_status"] = Value::text(kStatuses[rng() % 3]);
    const auto now = static_cast<int64_t>(clock_->millis());
    if (rng() % 5 == 0) req.extensions["valid_from"] = Value::integer(now - 5 + static_cast<int64_t>(rng() % 20));
    if (rng() % 5 == 0) {
      int64_t to = now + static_cast<int64_t>(rng() % 20);
      // Never before valid_from, which remember refuses.
      if (auto from = req.extensions.find("valid_from"); from != req.extensions.end()) {
        to = std::max(to, from->second.as_int());
      }
      req.extensions["valid_to"] = Value::integer(to);
    } else if (koid && req.extensions.contains("valid_from")) {
      // An update keeps the version's valid_to, which may lie before the new valid_from.
      req.extensions["valid_to"] = Value::integer(req.extensions["valid_from"].as_int() + 10);
    }
    WriteFailingStore::failing = fail;
    auto r = k_.remember_trusted(std::move(req));
    WriteFailingStore::failing = WriteFailingStore::Fail::No;
    EXPECT_EQ(r.has_value(), fail == WriteFailingStore::Fail::No) << (r ? "" : r.error().to_string());
    clock_->advance(1);
    return r ? r->koid : KOID{};
  }

  // A role or policy object with these properties, written by an admin;
  // its commit reloads the rules.
  KOID rule_object(std::string_view type, model::PropertyMap properties, std::optional<KOID> koid = {}) {
    RememberRequest req;
    req.context = KnowledgeContext::from(Subject::with_roles("root", {"admin"}));
    req.koid = koid;
    req.metadata.type_name = std::string(type);
    req.properties = std::move(properties);
    auto r = k_.remember(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    clock_->advance(1);
    return r ? r->koid : KOID{};
  }
  static Value texts(std::initializer_list<const char*> items) {
    Value::List list;
    for (const char* t : items) list.push_back(Value::text(t));
    return Value::list(std::move(list));
  }
  static Value rule(const char* principal, const char* action, const char* effect) {
    return Value::map({{"principal", Value::text(principal)},
                       {"action", Value::text(action)},
                       {"effect", Value::text(effect)}});
  }
  KOID role(const char* name, std::initializer_list<const char*> parents, std::optional<KOID> koid = {}) {
    return rule_object(kRoleType, {{"name", Value::text(name)}, {"parents", texts(parents)}}, koid);
  }
  KOID policy(const char* type, Value::List rules, std::optional<KOID> koid = {}) {
    return rule_object(kPolicyType, {{"target_type", Value::text(type)}, {"rules", Value::list(std::move(rules))}},
                       koid);
  }
  // Roles that inherit (with a cycle and an inherited admin) and policies
  // that allow roles and deny one, so readers other than owners and admins
  // are let in by policies and access lists.
  void rules() {
    role("reader", {"staff"});
    role("lead", {"reader", "lead"});
    role("ops", {"admin"});
    policy("Doc", {rule("staff", "read", "allow"), rule("banned", "read", "deny")});
    policy("Other", {rule("reader", "admin", "allow")});
  }

  // Types "Doc", "Other" and "Doc/x" (whose type rows share Doc's prefix).
  void fill(std::mt19937& rng, int n) {
    static const char* const kTypes[] = {"Doc", "Doc", "Other", "Doc/x"};
    std::vector<KOID> made;
    for (int i = 0; i < n; ++i) {
      made.push_back(remember(rng, std::nullopt, kTypes[rng() % 4]));
      if (made.size() < 4 || rng() % 3 != 0) continue;
      const KOID k = made[rng() % made.size()];
      auto head = k_.head_object(k);
      ASSERT_TRUE(head && *head);
      if ((*head)->lifecycle == model::LifecycleState::Deleted) continue;
      if (rng() % 3 == 0) {
        ASSERT_TRUE(k_.forget(Subject::with_roles("root", {"admin"}), k));
      } else {
        remember(rng, k, kTypes[rng() % 4]);  // an update, perhaps a retype
      }
    }
  }

  // scan_listed_where over `koids` with bounds of none, one, a few, exactly
  // what passes and more, for three shares of a test on "v", against the
  // reference (scan_by_type_range, then the validity and the test).
  // Returns how many bounded scans left out objects the unbounded one keeps.
  size_t expect_bounded_as_reference(const Subject& s, std::string_view type, std::span<const KOID> koids,
                                     uint64_t now) {
    static const std::vector<std::string> tested = {"v"};
    size_t cut = 0;
    const auto reference = k_.scan_by_type_range(s, type, koids);
    EXPECT_TRUE(reference.has_value());
    if (!reference) return cut;
    // v present and an Int (about half), v == 2 (one in 20 or so), and
    // nothing.
    for (int share = 0; share < 3; ++share) {
      auto keep_values = [share](const model::Value* v) {
        if (share == 2 || v == nullptr || v->kind() != model::ValueKind::Int) return false;
        return share == 0 || v->as_int() == 2;
      };
      std::vector<KnowledgeObject> want;
      for (const KnowledgeObject& ko : *reference) {
        auto v = ko.properties.find("v");
        if (ko.valid_at(now) && keep_values(v == ko.properties.end() ? nullptr : &v->second)) want.push_back(ko);
      }
      for (size_t most : {size_t{0}, size_t{1}, size_t{3}, want.size(), size_t{1000}}) {
        Kernel::TypeScanRead read;
        read.tested = tested;
        read.keep = [&](std::span<const model::Value* const> values) { return keep_values(values[0]); };
        read.valid_at = now;
        read.most = most;
        auto got = k_.scan_listed_where(s, type, koids, read);
        EXPECT_TRUE(got.has_value()) << got.error().to_string();
        if (!got) continue;
        const std::vector<KnowledgeObject> first(want.begin(), want.begin() + std::min(most, want.size()));
        EXPECT_EQ(*got, first) << s.principal << " " << type << " share " << share << " most " << most << " of "
                               << koids.size() << " KOIDs";
        cut += most < want.size() ? 1 : 0;
      }
    }
    return cut;
  }

  std::vector<KnowledgeObject> reference(const Subject& s, std::string_view type,
                                         std::optional<model::EpistemicStatus> status) {
    auto koids = k_.repository().scan_type(type);
    EXPECT_TRUE(koids.has_value());
    auto objects = k_.scan_by_type_range(s, type, *koids);
    EXPECT_TRUE(objects.has_value());
    std::erase_if(*objects, [&](const KnowledgeObject& ko) { return status && ko.epistemic_status() != *status; });
    return *objects;
  }
};

TEST_F(TypeScanTest, OrderedReadsAnswerAsOneReadableObjectPerListedKoid) {
  rules();
  // Owners, strangers, admins (direct and inherited), readers by policy or
  // by access list only, a denied role, and tenants.
  std::vector<Subject> subjects = {Subject::create("alice"), Subject::create("bob"), Subject::create("carol"),
                                   Subject::with_roles("root", {"admin"}), Subject::with_roles("fay", {"ops"}),
                                   Subject::with_roles("dave", {"lead"}), Subject::create("dave"),
                                   Subject::with_roles("erin", {"banned", "reader"}),
                                   Subject::with_roles("gus", {"staff"})};
  for (Subject s : {Subject::create("alice"), Subject::with_roles("root", {"admin"}),
                    Subject::with_roles("gus", {"staff"})}) {
    s.tenant = "t1";
    subjects.push_back(s);
  }
  // "v" twice: a name listed again is tested and kept as once.
  const std::vector<std::string> tested = {"v", "w", "v"};
  size_t kept = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    fill(rng, 50);
    ASSERT_GT(store_->db().segment_count(), 3u);  // the rows lie in many segments and the memtable
    const uint64_t now = clock_->millis();
    for (const Subject& s : subjects) {
      for (const char* type : {"Doc", "Other", "Doc/x", "Absent"}) {
        for (auto status : {std::optional<model::EpistemicStatus>(), std::optional(model::EpistemicStatus::Asserted)}) {
          auto fast = k_.scan_by_type_filtered(s, type, status);
          ASSERT_TRUE(fast.has_value()) << fast.error().to_string();
          EXPECT_EQ(*fast, reference(s, type, status)) << "seed " << seed << " " << s.principal << " " << type;
        }
        const auto all = reference(s, type, std::nullopt);
        kept += all.size();
        // The partial read with a property test and a validity time, kept
        // whole and kept partial.
        auto keep_values = [](const model::Value* v, const model::Value* w) {
          return (v != nullptr && v->kind() == model::ValueKind::Int && v->as_int() >= 4) ||
                 (w != nullptr && *w == Value::text("a"));
        };
        auto keep = [&](const model::PropertyMap& p) {
          auto v = p.find("v");
          auto w = p.find("w");
          return keep_values(v == p.end() ? nullptr : &v->second, w == p.end() ? nullptr : &w->second);
        };
        // Mode 3 hands the kept versions' tested values to a sink instead.
        for (int mode = 0; mode < 4; ++mode) {
          const bool whole = mode < 2;
          const bool shown = mode == 1;
          std::vector<std::vector<std::optional<Value>>> taken;
          Kernel::TypeScanRead read;
          if (mode == 3) {
            read.take = [&taken](std::span<const model::Value* const> values) {
              auto& copy = taken.emplace_back();
              for (const model::Value* v : values) copy.push_back(v == nullptr ? std::nullopt : std::optional(*v));
            };
          }
          read.shown = shown;
          read.tested = tested;
          read.keep = [&](std::span<const model::Value* const> values) {
            EXPECT_EQ(values[0], values[2]);
            return keep_values(values[0], values[1]);
          };
          read.valid_at = now;
          read.whole = whole;
          auto fast = k_.scan_by_type_where(s, type, read);
          ASSERT_TRUE(fast.has_value()) << fast.error().to_string();
          std::vector<KnowledgeObject> want;
          for (const KnowledgeObject& ko : all) {
            if (!ko.valid_at(now) || !keep(ko.properties)) continue;
            if (whole && !shown) {
              want.push_back(ko);
              continue;
            }
            KnowledgeObject part;
            part.koid = ko.koid;
            part.version = ko.version;
            part.commit_ts = ko.commit_ts;
            part.metadata.type_name = ko.metadata.type_name;
            part.lifecycle = ko.lifecycle;
            if (shown) {
              part.metadata.schema_version = ko.metadata.schema_version;
              part.origin = ko.origin;
              part.properties = ko.properties;
            } else {
              for (const char* name : {"v", "w"}) {
                if (auto it = ko.properties.find(name); it != ko.properties.end()) part.properties.insert(*it);
              }
            }
            want.push_back(std::move(part));
          }
          if (mode == 3) {
            EXPECT_TRUE(fast->empty());
            std::vector<std::vector<std::optional<Value>>> want_taken;
            for (const KnowledgeObject& ko : want) {
              auto& values = want_taken.emplace_back();
              for (const std::string& name : tested) {
                auto it = ko.properties.find(name);
                values.push_back(it == ko.properties.end() ? std::nullopt : std::optional(it->second));
              }
            }
            EXPECT_EQ(taken, want_taken) << "seed " << seed << " " << s.principal << " " << type;
            continue;
          }
          EXPECT_EQ(*fast, want) << "seed " << seed << " " << s.principal << " " << type << " mode " << mode;
        }
      }
    }
    clock_->advance(7);  // some validity bounds now lie behind
  }
  EXPECT_GT(kept, 200u);  // the comparisons are not of empties
}

// A scan over a list of KOIDs (the type's, or any ascending list: KOIDs of
// other types, forgotten ones, KOIDs of nothing) keeps what
// scan_by_type_range keeps of that list, tested alike; a bound keeps the
// first of those, whatever the share that passes (all, many, few, none)
// and the subject's rights, so that the chunks it reads grow from small.
TEST_F(TypeScanTest, BoundedScansOfListsKeepTheFirstOfWhatTheReferenceKeeps) {
  rules();
  // An owner, a reader by policy, one by a few access lists, one of nothing.
  const std::vector<Subject> subjects = {Subject::create("alice"), Subject::with_roles("fay", {"staff"}),
                                         Subject::create("dave"), Subject::create("carol")};
  size_t cut = 0;  // bounded scans that left out objects the unbounded one keeps
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    std::mt19937 rng(40 + seed);
    fill(rng, 160);
    const uint64_t now = clock_->millis();
    auto all = k_.repository().scan_heads();
    ASSERT_TRUE(all.has_value());
    for (const char* type : {"Doc", "Other"}) {
      auto listed = k_.repository().scan_type(type);
      ASSERT_TRUE(listed.has_value());
      // Every head (of any type) but some, and a KOID no object has.
      std::vector<KOID> some;
      for (const auto& head : *all) {
        if (rng() % 4 != 0) some.push_back(head.koid);
      }
      KOID none;
      none.bytes.fill(0xEE);
      some.push_back(none);
      for (const auto& koids : {*listed, some}) {
        for (const Subject& s : subjects) cut += expect_bounded_as_reference(s, type, koids, now);
      }
    }
  }
  EXPECT_GT(cut, 30u);
}

class LargeBlockTypeScanTest : public TypeScanTest {
 protected:
  LargeBlockTypeScanTest() : TypeScanTest(LargeBlocks{}) {}
};

// Segment blocks of hundreds of rows, as the engine writes them: a list that
// skips most of a block's rows (an index's candidates, a few objects of a
// type among others) is read by walks that skip through the blocks, and
// keeps what the reference keeps, over segments as flushed (the memtable
// holding the newest rows) and after a compaction.
TEST_F(LargeBlockTypeScanTest, SparseListsKeepWhatTheReferenceKeeps) {
  rules();
  const std::vector<Subject> subjects = {Subject::create("alice"), Subject::with_roles("fay", {"staff"}),
                                         Subject::create("carol")};
  std::mt19937 rng(77);
  fill(rng, 700);
  size_t cut = 0;
  for (const char* when : {"as flushed", "compacted"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "compacted") {
      ASSERT_TRUE(store_->storage_compact());
    }
    const uint64_t now = clock_->millis();
    for (const char* type : {"Doc", "Other"}) {
      auto listed = k_.repository().scan_type(type);
      ASSERT_TRUE(listed.has_value());
      for (const size_t stride : {1, 9, 40}) {
        std::vector<KOID> sparse;
        for (size_t i = rng() % stride; i < listed->size(); i += stride) sparse.push_back((*listed)[i]);
        for (const Subject& s : subjects) cut += expect_bounded_as_reference(s, type, sparse, now);
      }
    }
  }
  EXPECT_GT(cut, 20u);
}

// Each object is decided by the rules in force when the scan comes to it,
// as authorize decides: a reload installed mid-scan (here from the scan's
// own callback) decides every object after it, and none before it.
TEST_F(TypeScanTest, ARulesChangeMidScanDecidesTheObjectsAfterIt) {
  role("reader", {"staff"});
  const KOID doc_policy = policy("Doc", {});
  // Dave reads every fourth Doc through its access list, the others only
  // while the policy lets "staff" read.
  constexpr int kDocs = 40;
  for (int i = 0; i < kDocs; ++i) {
    RememberRequest req;
    req.context = KnowledgeContext::from(Subject::create("alice"));
    req.metadata.type_name = "Doc";
    req.properties["i"] = Value::integer(i);
    req.security = model::SecurityDescriptor{"alice", {}, {}};
    if (i % 4 == 0) req.security->acl.push_back({"dave", model::Action::Read, model::Effect::Allow});
    ASSERT_TRUE(k_.remember_trusted(std::move(req)));
    clock_->advance(1);
  }
  const Subject dave = Subject::with_roles("dave", {"reader"});
  const std::vector<std::string> tested = {"i"};
  // Scans as dave and changes the policy to `rules` from the callback of
  // the `at`-th object kept; the numbers of the objects kept.
  auto scan_changing = [&](size_t at, Value::List rules) {
    std::vector<int64_t> kept;
    Kernel::TypeScanRead read;
    read.tested = tested;
    read.keep = [&](std::span<const model::Value* const> values) {
      kept.push_back(values[0]->as_int());
      if (kept.size() == at) policy("Doc", rules, doc_policy);
      return true;
    };
    EXPECT_TRUE(k_.scan_by_type_where(dave, "Doc", read).has_value());
    return kept;
  };
  std::vector<int64_t> want;
  // Granted at the third object kept (number 8): all from 9 on.
  for (int i = 0; i < kDocs; ++i) {
    if (i % 4 == 0 || i > 8) want.push_back(i);
  }
  EXPECT_EQ(scan_changing(3, {rule("staff", "read", "allow")}), want);
  // Revoked at the tenth (number 9): only the access list's from 10 on.
  want.clear();
  for (int i = 0; i < kDocs; ++i) {
    if (i % 4 == 0 || i <= 9) want.push_back(i);
  }
  EXPECT_EQ(scan_changing(10, {}), want);
  auto after = k_.scan_by_type_filtered(dave, "Doc", std::nullopt);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), static_cast<size_t>(kDocs / 4));
}

// Scans racing reloads: every object is decided by either rules (those
// that every version of the rules lets dave read are always there, no
// other is), and once the reloads stop the scans answer as the reference.
TEST_F(TypeScanTest, ScansRacingRuleChangesDecideByOneRulesOrTheOther) {
  const KOID reader = role("reader", {"staff"});
  policy("Doc", {rule("staff", "read", "allow")});
  std::mt19937 rng(5);
  fill(rng, 120);
  const Subject dave = Subject::with_roles("dave", {"reader"});
  auto koids_of = [](const std::vector<KnowledgeObject>& objects) {
    std::vector<KOID> out;
    for (const auto& ko : objects) out.push_back(ko.koid);
    return out;
  };
  // What dave reads while "reader" inherits "staff", and while it does not.
  const auto with_staff = koids_of(reference(dave, "Doc", std::nullopt));
  role("reader", {"nobody"}, reader);
  const auto without = koids_of(reference(dave, "Doc", std::nullopt));
  ASSERT_GT(with_staff.size(), without.size() + 5);
  ASSERT_FALSE(without.empty());

  std::atomic<bool> done = false;
  std::vector<std::string> failures(3);
  std::vector<std::thread> scanners;
  for (int t = 0; t < 3; ++t) {
    scanners.emplace_back([&, t] {
      Kernel::TypeScanRead read;
      while (!done && failures[t].empty()) {
        auto got = t == 0 ? k_.scan_by_type_filtered(dave, "Doc", std::nullopt) : k_.scan_by_type_where(dave, "Doc", read);
        if (!got) {
          failures[t] = got.error().to_string();
          break;
        }
        const auto koids = koids_of(*got);
        for (const KOID& k : without) {
          if (std::ranges::find(koids, k) == koids.end()) failures[t] = "an object both rules let dave read is missing";
        }
        for (const KOID& k : koids) {
          if (std::ranges::find(with_staff, k) == with_staff.end()) failures[t] = "an object neither rule lets dave read";
        }
      }
    });
  }
  for (int i = 0; i < 30; ++i) role("reader", {i % 2 == 0 ? "staff" : "nobody"}, reader);
  done = true;
  for (auto& t : scanners) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  auto last = k_.scan_by_type_filtered(dave, "Doc", std::nullopt);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(koids_of(*last), without);
}

// Scans keep the type's list between them while no commit writes the type:
// a writer's scan right after its commit sees the object, while other
// threads commit and scan the same type.
TEST_F(TypeScanTest, AScanAfterACommitSeesItWhileOthersCommitAndScan) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 25;
  const Subject root = Subject::with_roles("root", {"admin"});
  std::atomic<bool> done = false;
  std::vector<std::string> failures(kWriters + 1);
  auto scanned = [&](const KOID& koid) -> std::optional<bool> {
    auto got = k_.scan_by_type_filtered(root, "Doc", std::nullopt);
    if (!got) return std::nullopt;
    return std::ranges::find(*got, koid, &KnowledgeObject::koid) != got->end();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter && failures[t].empty(); ++i) {
        RememberRequest req;
        req.context = KnowledgeContext::from(root);
        req.metadata.type_name = i % 3 == 0 ? "Other" : "Doc";
        auto r = k_.remember_trusted(std::move(req));
        if (!r) {
          failures[t] = r.error().to_string();
        } else if (scanned(r->koid) != (i % 3 != 0)) {
          failures[t] = "the scan after commit " + std::to_string(i) + " answered otherwise";
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      if (!scanned(KOID{})) failures[kWriters] = "scan failed";
    }
  });
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  done = true;
  threads.back().join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  auto all = k_.scan_by_type_filtered(root, "Doc", std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<size_t>(kWriters * (kPerWriter - (kPerWriter + 2) / 3)));
  EXPECT_EQ(*all, reference(root, "Doc", std::nullopt));
}

// The list a scan keeps is brought forward by the commits after it: scans
// between single commits (new objects, updates, retypes, forgets, writes
// that failed before or after reaching the store) answer as the reference,
// which reads the type's rows afresh, for every type and reader.
TEST_F(TypeScanTest, ScansBetweenCommitsAnswerAsAFreshReadOfTheRows) {
  using Fail = WriteFailingStore::Fail;
  rules();
  Subject tenant_reader = Subject::with_roles("gus", {"staff"});
  tenant_reader.tenant = "t1";
  const std::vector<Subject> subjects = {Subject::with_roles("root", {"admin"}), Subject::create("alice"),
                                         Subject::create("bob"), tenant_reader};
  static const char* const kTypes[] = {"Doc", "Doc", "Other", "Doc/x"};
  static const char* const kScanned[] = {"Doc", "Other", "Doc/x", "Absent"};
  std::mt19937 rng(11);
  std::vector<KOID> made;
  size_t compared = 0;
  for (int step = 0; step < 300; ++step) {
    const Fail fail = rng() % 6 != 0 ? Fail::No : (rng() % 2 == 0 ? Fail::Before : Fail::After);
    if (made.empty() || rng() % 2 == 0) {
      const KOID k = remember(rng, std::nullopt, kTypes[rng() % 4], fail);
      if (fail == Fail::No) made.push_back(k);
    } else {
      const KOID k = made[rng() % made.size()];
      auto head = k_.head_object(k);
      ASSERT_TRUE(head && *head);
      if ((*head)->lifecycle == model::LifecycleState::Deleted) continue;
      if (rng() % 4 == 0) {
        WriteFailingStore::failing = fail;
        const auto r = k_.forget(Subject::with_roles("root", {"admin"}), k);
        WriteFailingStore::failing = Fail::No;
        ASSERT_EQ(r.has_value(), fail == Fail::No) << step;
      } else {
        remember(rng, k, kTypes[rng() % 4], fail);  // an update, perhaps a retype
      }
    }
    // Most steps scan one or two types; some leave several commits unscanned.
    for (int scans = static_cast<int>(rng() % 3); scans > 0; --scans) {
      const char* type = kScanned[rng() % 4];
      const Subject& s = subjects[rng() % subjects.size()];
      auto fast = k_.scan_by_type_filtered(s, type, std::nullopt);
      ASSERT_TRUE(fast.has_value()) << fast.error().to_string();
      const auto want = reference(s, type, std::nullopt);
      ASSERT_EQ(*fast, want) << "step " << step << " " << s.principal << " " << type;
      Kernel::TypeScanRead read;
      read.whole = true;
      auto where = k_.scan_by_type_where(s, type, read);
      ASSERT_TRUE(where.has_value()) << where.error().to_string();
      ASSERT_EQ(*where, want) << "step " << step << " " << s.principal << " " << type;
      compared += want.size();
    }
  }
  EXPECT_GT(compared, 2000u);  // the comparisons are not of empties
}

// Scans racing commits of the same type (new objects, retypes, forgets,
// failed writes, on several threads): each scan answers in KOID order,
// holds every object whose commit ended before the scan began and that no
// commit touches again, and only objects of the type; once the commits
// stop, scans answer as the reference, also after one more commit.
TEST_F(TypeScanTest, ScansRacingCommitsMissNothingCommittedBefore) {
  using Fail = WriteFailingStore::Fail;
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 40;
  const Subject root = Subject::with_roles("root", {"admin"});
  std::mutex mu;
  std::vector<KOID> settled;  // GUARDED_BY(mu): Doc objects no commit touches again
  std::atomic<bool> done = false;
  std::vector<std::string> failures(kWriters + 2);
  // The KOID committed (or none when the write failed as asked); an error
  // otherwise.
  auto commit = [&](std::optional<KOID> koid, const char* type, Fail fail) -> std::expected<KOID, std::string> {
    RememberRequest req;
    req.context = KnowledgeContext::from(root);
    req.koid = koid;
    req.metadata.type_name = type;
    WriteFailingStore::failing = fail;
    auto r = k_.remember_trusted(std::move(req));
    WriteFailingStore::failing = Fail::No;
    if (r.has_value() != (fail == Fail::No)) return std::unexpected(r ? "a failed write succeeded" : r.error().to_string());
    return r ? r->koid : KOID{};
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      // Objects this writer may still change, and whether each is a Doc
      // (as far as the writer knows: a failed retype may have gone through).
      std::vector<std::pair<KOID, bool>> mine;
      for (int i = 0; i < kPerWriter && failures[t].empty(); ++i) {
        const Fail fail = rng() % 5 != 0 ? Fail::No : (rng() % 2 == 0 ? Fail::Before : Fail::After);
        const unsigned what = rng() % 4;
        if (mine.empty() || what == 0) {
          const auto k = commit(std::nullopt, "Doc", fail);
          if (!k) failures[t] = k.error();
          if (k && fail == Fail::No) mine.emplace_back(*k, true);
        } else if (what == 1) {
          // Settled: never touched again.
          const auto [k, doc] = mine.back();
          mine.pop_back();
          std::lock_guard lock(mu);
          if (doc) settled.push_back(k);
        } else if (what == 2) {
          auto& [k, doc] = mine[rng() % mine.size()];
          const bool to_doc = rng() % 2 == 0;
          const auto r = commit(k, to_doc ? "Doc" : "Other", fail);
          if (!r) failures[t] = r.error();
          // After a failed write, unknown: not settled as a Doc.
          doc = to_doc && fail == Fail::No;
        } else {
          const KOID k = mine[rng() % mine.size()].first;
          WriteFailingStore::failing = fail;
          const auto r = k_.forget(root, k);
          WriteFailingStore::failing = Fail::No;
          if (r.has_value() != (fail == Fail::No)) failures[t] = "a forget answered otherwise";
          // Gone, or perhaps gone: not settled as a Doc either way.
          std::erase_if(mine, [&](const auto& m) { return m.first == k; });
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      Kernel::TypeScanRead read;
      read.whole = true;
      while (!done && failures[kWriters + t].empty()) {
        std::vector<KOID> before;
        {
          std::lock_guard lock(mu);
          before = settled;
        }
        auto got = t == 0 ? k_.scan_by_type_filtered(root, "Doc", std::nullopt) : k_.scan_by_type_where(root, "Doc", read);
        if (!got) {
          failures[kWriters + t] = got.error().to_string();
          break;
        }
        std::vector<KOID> koids;
        for (const KnowledgeObject& ko : *got) {
          koids.push_back(ko.koid);
          if (ko.metadata.type_name != "Doc") failures[kWriters + t] = "an object of another type";
        }
        if (std::ranges::adjacent_find(koids, std::greater_equal<>()) != koids.end()) {
          failures[kWriters + t] = "not in KOID order";
        }
        for (const KOID& k : before) {
          if (!std::ranges::binary_search(koids, k)) failures[kWriters + t] = "a settled object is missing";
        }
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  done = true;
  threads[kWriters].join();
  threads[kWriters + 1].join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  for (int round = 0; round < 2; ++round) {
    for (const char* type : {"Doc", "Other"}) {
      auto got = k_.scan_by_type_filtered(root, type, std::nullopt);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, reference(root, type, std::nullopt)) << type << " round " << round;
    }
    ASSERT_TRUE(commit(std::nullopt, round == 0 ? "Doc" : "Other", Fail::No));
  }
  EXPECT_GT(settled.size(), 8u);
}

// Versions stored as bare records (without the header) are decoded whole,
// the others read in part, and one scan meets both: the type scan tests
// and keeps each as its headed twin. Half the versions are rewritten,
// alternately, so a bare one stands next to a headed one throughout.
TEST_F(TypeScanTest, BareRecordsAreTestedAndKeptAsTheirHeadedTwins) {
  rules();
  std::mt19937 rng(11);
  fill(rng, 60);
  // "w" untested: a version kept in part drops it.
  const std::vector<std::string> tested = {"v", "v"};
  const uint64_t now = clock_->millis();
  std::vector<KOID> koids;  // of every type, in the order made
  for (const char* type : {"Doc", "Other", "Doc/x"}) {
    auto listed = k_.repository().scan_type(type);
    ASSERT_TRUE(listed.has_value());
    koids.insert(koids.end(), listed->begin(), listed->end());
  }
  std::ranges::shuffle(koids, rng);
  using Taken = std::vector<std::vector<std::optional<Value>>>;
  struct Answer {
    std::vector<KnowledgeObject> scanned;
    Taken taken;
    bool operator==(const Answer&) const = default;
  };
  // Kept whole, kept in part, and handed to a sink.
  auto answer = [&](const Subject& s, int mode) {
    Answer a;
    Kernel::TypeScanRead read;
    read.tested = tested;
    read.keep = [](std::span<const model::Value* const> values) {
      return values[0] == nullptr || values[0]->kind() != model::ValueKind::Int || values[0]->as_int() >= 3;
    };
    read.valid_at = now;
    read.whole = mode == 0;
    if (mode == 2) {
      read.take = [&a](std::span<const model::Value* const> values) {
        auto& copy = a.taken.emplace_back();
        for (const model::Value* v : values) copy.push_back(v == nullptr ? std::nullopt : std::optional(*v));
      };
    }
    auto scanned = k_.scan_by_type_where(s, "Doc", read);
    EXPECT_TRUE(scanned.has_value()) << scanned.error().to_string();
    if (scanned) a.scanned = std::move(*scanned);
    return a;
  };
  const Subject subjects[] = {Subject::create("alice"), Subject::create("bob"), Subject::with_roles("fay", {"staff"}),
                              Subject::with_roles("root", {"admin"})};
  std::vector<Answer> headed;
  for (const Subject& s : subjects) {
    for (int mode = 0; mode < 3; ++mode) headed.push_back(answer(s, mode));
  }

  size_t rewritten = 0;
  for (size_t i = 0; i < koids.size(); i += 2) {
    auto head = k_.repository().get_head(koids[i]);
    ASSERT_TRUE(head && *head);
    auto ko = k_.repository().get_object_version(koids[i], (*head)->commit_ts);
    ASSERT_TRUE(ko && *ko);
    const Bytes bare = model::encode_ko(**ko);
    ASSERT_FALSE(model::has_record_header(bare));
    put_rows(*store_, {{version_key(koids[i], (*head)->commit_ts), bare}});
    ++rewritten;
  }
  ASSERT_GT(rewritten, 20u);
  size_t kept = 0;
  size_t at = 0;
  for (const Subject& s : subjects) {
    for (int mode = 0; mode < 3; ++mode, ++at) {
      EXPECT_EQ(answer(s, mode), headed[at]) << s.principal << " mode " << mode;
      kept += headed[at].scanned.size() + headed[at].taken.size();
    }
  }
  EXPECT_GT(kept, 40u);  // the comparisons are not of empties
}

}  // namespace
}  // namespace zelkor::kernel
