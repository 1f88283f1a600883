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

namespace zelkor::kernel {
namespace {

using namespace testing;
using model::KnowledgeObject;
using model::KOID;
using model::Value;

class TypeScanTest : public ::testing::Test {
 protected:
  zelkor::testing::TempDir dir_;
  std::shared_ptr<storage::ZelkorStorageEngineV2> store_ = open_test_store(dir_.path());
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Kernel k_ = open_kernel(store_, clock_);

  static Value random_value(std::mt19937& rng) {
    switch (rng() % 4) {
      case 0: return Value::integer(static_cast<int64_t>(rng() % 10));
      case 1: return Value::floating(static_cast<double>(rng() % 10) / 2);
      case 2: return Value::text(std::string(1, static_cast<char>('a' + rng() % 4)));
      default: return Value::null();
    }
  }

  KOID remember(std::mt19937& rng, std::optional<KOID> koid, std::string type) {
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
      req.security->acl.push_back({owner == "bob" ? "alice" : "bob", model::Action::Read,
                                   rng() % 4 == 0 ? model::Effect::Deny : model::Effect::Allow});
    }
    if (!koid && rng() % 4 == 0) req.extensions["epistemic_status"] = Value::text(kStatuses[rng() % 3]);
    const auto now = static_cast<int64_t>(clock_->millis());
    if (rng() % 5 == 0) req.extensions["valid_from"] = Value::integer(now - 5 + static_cast<int64_t>(rng() % 20));
    if (rng() % 5 == 0) req.extensions["valid_to"] = Value::integer(now + static_cast<int64_t>(rng() % 20));
    auto r = k_.remember_trusted(std::move(req));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    clock_->advance(1);
    return r ? r->koid : KOID{};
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
  std::vector<Subject> subjects = {Subject::create("alice"), Subject::create("bob"), Subject::create("carol"),
                                   Subject::with_roles("root", {"admin"})};
  for (Subject s : {Subject::create("alice"), Subject::with_roles("root", {"admin"})}) {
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

}  // namespace
}  // namespace zelkor::kernel
