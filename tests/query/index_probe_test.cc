// An index probe answers as the scan would while indexes are declared again
// and the maintainer lags behind the writes: the interleavings of a
// re-declaration, the maintainer's pieces and a statement, driven by hand
// (the maintainer's batches applied by the test, a hook inside an index's
// upsert).

#include <functional>

#include "query/cbo.h"
#include "query/query_fixture.h"

namespace zelkor::query::testing {
namespace {

// A property index with two points where a test acts: `after_upsert`
// runs once an upsert has reached the real index, as the maintainer's piece
// reaches it (between its first change and the record of its applied
// sequence); `before_scan` runs when a probe asks it, after the optimizer
// chose it.
class HookedIndex final : public index::Index {
 public:
  explicit HookedIndex(std::shared_ptr<index::Index> real) : real_(std::move(real)) {}
  std::function<void(const KOID&, const model::KnowledgeObject&)> after_upsert;
  std::function<void()> before_scan;

  std::string_view name() const override { return real_->name(); }
  index::IndexState state() const override { return real_->state(); }
  void set_state(index::IndexState s) override { real_->set_state(s); }
  model::Result<void> upsert(const KOID& k, const model::KnowledgeObject& o) override {
    ZK_CHECK(real_->upsert(k, o));
    if (after_upsert) after_upsert(k, o);
    return {};
  }
  model::Result<void> remove(const KOID& k) override { return real_->remove(k); }
  model::Result<void> commit_batch() override { return real_->commit_batch(); }
  model::Result<std::vector<KOID>> scan_eq(std::span<const Value> key) const override {
    if (before_scan) before_scan();
    return real_->scan_eq(key);
  }
  std::optional<std::uint64_t> count_eq(std::span<const Value> key) const override { return real_->count_eq(key); }
  bool covers(std::string_view t, std::string_view p) const override { return real_->covers(t, p); }
  index::IndexConsistency consistency() const override { return real_->consistency(); }
  std::uint64_t len() const override { return real_->len(); }
  void set_applied_seq(std::uint64_t s) override { real_->set_applied_seq(s); }
  std::uint64_t applied_seq() const override { return real_->applied_seq(); }
  model::Result<index::VerifyReport> verify(const kernel::Kernel& k) const override { return real_->verify(k); }
  model::Result<void> rebuild(const kernel::Kernel& k) override { return real_->rebuild(k); }
  model::Result<void> checkpoint(const std::filesystem::path& p) override { return real_->checkpoint(p); }
  model::Result<bool> restore(const std::filesystem::path& p, std::uint64_t s) override { return real_->restore(p, s); }

 private:
  std::shared_ptr<index::Index> real_;
};

class RedeclaredIndexes : public QueryFixture {
 protected:
  void SetUp() override {
    for (int i = 0; i < 20; ++i) objects_.push_back(put("T", {{"g", Value::integer(i)}}));
    auto text = index::QuarlenTextIndex::make();
    ASSERT_TRUE(text) << text.error().to_string();
    // Not started: its batches are the test's to apply.
    maintainer_ = std::make_unique<index::IndexMaintainer>(std::make_shared<index::HnswVectorIndex>(), *text);
  }

  void declare(const std::string& name) {
    auto made = k_.catalog_create_index(name, "T", std::vector<std::string>{"g"});
    ASSERT_TRUE(made) << made.error().to_string();
  }

  // The first declared index behind a HookedIndex, the only one registered.
  std::shared_ptr<HookedIndex> hook_first_index() {
    auto hooked = std::make_shared<HookedIndex>(k_.property_indexes().at(0));
    std::unique_lock lock(k_.index_registry().mu);
    k_.index_registry().list = {hooked};
    return hooked;
  }

  // The maintainer applies the events after those it applied last, up to
  // `last` (the journal head when 0), as one batch.
  void maintain(std::uint64_t last = 0) {
    auto events = k_.repository().scan_events_after(applied_);
    ASSERT_TRUE(events) << events.error().to_string();
    if (last != 0) std::erase_if(*events, [&](const model::KnowledgeEvent& e) { return e.seq > last; });
    auto applied = maintainer_->apply_batch(k_, *events);
    ASSERT_TRUE(applied) << applied.error().to_string();
    if (!events->empty()) applied_ = events->back().seq;
  }

  std::uint64_t head() { return k_.repository().current_seq().value(); }

  // The statement's rows through the optimizer, with the index it chose.
  std::pair<std::vector<KOID>, std::optional<std::string>> lookup(std::int64_t g) {
    ir::LogicalPlan plan{{scan_of("T"), ir::Filter{{{"g", ir::PredOp::Eq, Value::integer(g)}}}}, std::nullopt, 1};
    auto out = Interpreter::execute_with_report(k_, std::move(plan));
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return {};
    return {koids(out->first), out->second.index};
  }

  std::vector<KOID> objects_;
  std::unique_ptr<index::IndexMaintainer> maintainer_;
  std::uint64_t applied_ = 0;
};

// The maintainer has not yet applied a rewrite when the second of two
// indexes over the same property is declared again: that one holds the
// rewrite, the first does not, and the optimizer finds only the second
// exact. The probe asks the second; the first, though registered before
// it and ready, would miss the object.
TEST_F(RedeclaredIndexes, TheProbeAsksTheIndexTheOptimizerFoundExact) {
  declare("t_g");
  declare("t_g_b");
  maintain();
  change(objects_[3], "T", {{"g", Value::integer(100)}});
  ASSERT_TRUE(k_.analyze("T"));
  ASSERT_TRUE(k_.rebuild_index("t_g_b"));

  EXPECT_EQ(lookup(100), std::pair(std::vector<KOID>{objects_[3]}, std::optional<std::string>("t_g_b")));
  EXPECT_EQ(koids(query("MATCH T WHERE g == 100 RETURN *")), std::vector<KOID>{objects_[3]});
  EXPECT_EQ(lookup(3).first, std::vector<KOID>{});

  // Caught up, the first index is exact again and answers.
  maintain();
  EXPECT_EQ(lookup(100), std::pair(std::vector<KOID>{objects_[3]}, std::optional<std::string>("t_g")));
}

// A re-declaration rebuilds the index from the store while the maintainer
// still holds events from before: an object rewritten twice, both events
// unapplied. The maintainer's piece then brings the first, older version
// to the rebuilt index; a statement run at that moment, before the piece
// records its sequence, still finds the object by its current value.
TEST_F(RedeclaredIndexes, AnEventOlderThanTheRebuildLeavesTheIndexExact) {
  declare("t_g");
  auto hooked = hook_first_index();
  maintain();
  const KOID o = objects_[5];
  change(o, "T", {{"g", Value::integer(100)}});
  const std::uint64_t first = head();
  change(o, "T", {{"g", Value::integer(200)}});
  ASSERT_TRUE(k_.analyze("T"));
  ASSERT_TRUE(k_.rebuild_index("t_g"));
  ASSERT_EQ(lookup(200), std::pair(std::vector<KOID>{o}, std::optional<std::string>("t_g")));

  int looked = 0;
  hooked->after_upsert = [&](const KOID& koid, const model::KnowledgeObject& ko) {
    if (koid != o || ko.properties.at("g") != Value::integer(100)) return;
    ++looked;
    const auto [rows, index] = lookup(200);
    EXPECT_EQ(rows, std::vector<KOID>{o}) << "probed " << index.value_or("nothing");
    EXPECT_EQ(lookup(100).first, std::vector<KOID>{});
  };
  maintain(first);
  EXPECT_EQ(looked, 1);
  maintain();
  hooked->after_upsert = nullptr;
  EXPECT_EQ(lookup(200), std::pair(std::vector<KOID>{o}, std::optional<std::string>("t_g")));
  EXPECT_EQ(lookup(100).first, std::vector<KOID>{});
}

// The maintainer lags by two rewrites of one object that leave it where it
// was (g 7, then 50, then 7 again): the lagging index files it under 7, as
// the store does, but from its first version, and the maintainer's next
// piece moves it to 50 for a while. Were the index found exact, that piece
// could land between the optimizer's choice and the probe.
TEST_F(RedeclaredIndexes, ALaggingIndexThatMatchesTheStoreByChanceIsNotExact) {
  declare("t_g");
  auto hooked = hook_first_index();
  maintain();
  const KOID o = objects_[7];
  change(o, "T", {{"g", Value::integer(50)}});
  const std::uint64_t away = head();
  change(o, "T", {{"g", Value::integer(7)}});
  ASSERT_TRUE(k_.analyze("T"));

  int scans = 0;
  hooked->before_scan = [&] {
    ++scans;
    maintain(away);
  };
  EXPECT_EQ(lookup(7), std::pair(std::vector<KOID>{o}, std::optional<std::string>()));
  EXPECT_EQ(scans, 0);
  hooked->before_scan = nullptr;
  maintain();
  EXPECT_EQ(lookup(7), std::pair(std::vector<KOID>{o}, std::optional<std::string>("t_g")));
}

}  // namespace
}  // namespace zelkor::query::testing
