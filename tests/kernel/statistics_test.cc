// Planner statistics: what analyze counts, the catalog form and its parser,
// and the cache in front of the catalog, absences included.

#include "kernel/statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "kernel/kernel_fixture.h"

namespace zelkor::kernel {
namespace {

using model::KOID;
using model::PropertyMap;
using model::Value;
using testing::MemoryStore;
using zelkor::testing::ManualClock;

// Checks that analyze turns the objects of a type into one catalog record, that statistics reads
// it back through the parser, and that lookups finding nothing are remembered. The fixture commits
// objects through one kernel over an in-memory store and a manual clock, so times and sequence
// numbers can be compared exactly. A second kernel opened on the same store shows what was
// persisted. The parser table needs no kernel, and the last test counts head reads to tell a
// remembered answer from a lookup.
class Stats : public ::testing::Test {
 protected:
  KOID add(std::string type, PropertyMap props, std::optional<std::string> tenant = std::nullopt,
           PropertyMap provenance = {}, std::vector<model::RelationshipRef> rels = {},
           std::optional<std::vector<float>> embedding = std::nullopt) {
    model::KnowledgeObject ko = testing::make_object(k_.new_koid(), std::move(type));
    ko.properties = std::move(props);
    ko.metadata.tenant = std::move(tenant);
    ko.provenance = std::move(provenance);
    ko.relationships = std::move(rels);
    // An engaged but empty vector still creates the semantic part; only nullopt leaves it out.
    if (embedding) {
      ko.semantic.emplace();
      ko.semantic->embedding = std::move(embedding);
    }
    // Copied out first, because the commit takes the object by move.
    const KOID koid = ko.koid;
    testing::commit(k_, std::move(ko));
    return koid;
  }

  // Clock and store stay declared before k_: members initialize in declaration order, and opening
  // the kernel uses both.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  Kernel k_ = testing::open_kernel(store_, clock_);
};

TEST_F(Stats, AnalyzeCountsTheLiveObjectsOfOneType) {
  const KOID other = add("other", {{"x", Value::integer(9)}});
  const model::RelationshipRef out1{"knows", other, model::Direction::Outbound};
  const model::RelationshipRef out2{"likes", other, model::Direction::Outbound};
  const Value nested = Value::list({Value::integer(1), Value::list({Value::text("a")})});
  add("P", {{"x", Value::integer(1)}, {"l", nested}}, "a",
      {{"valid_from", Value::integer(-5)}, {"valid_to", Value::integer(10)}}, {out1, out2});
  add("P", {{"x", Value::floating(1.0)}, {"l", nested}}, "b", {{"valid_from", Value::text("2020")}});
  add("P", {{"y", Value::text("t")}}, std::nullopt, {{"valid_to", Value::integer(-1)}}, {},
      std::vector<float>{});
  const KOID gone = add("P", {{"z", Value::integer(1)}}, "c");
  auto head = k_.head_object(gone);
  // The deletion is committed as the next version of the same object, so z and tenant c should
  // drop out of the counts below.
  head->value().version += 1;
  head->value().lifecycle = model::LifecycleState::Deleted;
  testing::commit(k_, std::move(**head), model::EventKind::Forgotten);
  // P is a prefix of this type's name; if it matched, x would gain a third distinct value and
  // row_count would be 4.
  add("Pq", {{"x", Value::integer(2)}});

  clock_->set(1'700'000'000'500);
  const uint64_t head_before = *k_.repository().current_seq();
  auto s = k_.analyze("P");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->type_name, "P");
  EXPECT_EQ(s->row_count, 3u);
  // Integer 1 and floating 1.0 count as two values of x, while the two equal nested lists count as
  // one value of l.
  EXPECT_EQ(s->distinct, (std::map<std::string, uint64_t>{{"l", 1}, {"x", 2}, {"y", 1}}));
  EXPECT_DOUBLE_EQ(s->fanout, 2.0 / 3.0);
  // The one row with an embedding has an empty vector, so presence counts, not length.
  EXPECT_DOUBLE_EQ(s->vector_density, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(s->temporal_density, 1.0 / 3.0);
  // Tenants a and b, plus the object without a tenant as a group of its own.
  EXPECT_EQ(s->tenants, 3u);
  EXPECT_EQ(s->captured_at, 1'700'000'000'500u);
  EXPECT_EQ(s->watermark, head_before + 1);
  EXPECT_EQ(*k_.repository().current_seq(), s->watermark);

  // Stored and read back by a fresh kernel; a second analyze replaces the
  // entry (delete, then create), two commits later.
  Kernel fresh = testing::open_kernel(store_, clock_);
  auto back = fresh.statistics("P");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, *s);
  auto second = k_.analyze("P");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->watermark, s->watermark + 2);
  EXPECT_EQ(**k_.statistics("P"), *second);
  // Later commits leave the record as it was.
  add("P", {{"x", Value::integer(5)}});
  // Four P objects are live now, yet the record still says three until analyze runs again.
  EXPECT_EQ(**k_.statistics("P"), *second);
}

TEST_F(Stats, ATypeWithoutObjectsIsStillRecorded) {
  auto s = k_.analyze("Empty");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->row_count, 0u);
  EXPECT_TRUE(s->distinct.empty());
  // With no rows the ratios must be 0.0; a plain 0/0 would give NaN, which fails this comparison.
  EXPECT_EQ(s->fanout, 0.0);
  EXPECT_EQ(s->vector_density, 0.0);
  EXPECT_EQ(s->temporal_density, 0.0);
  EXPECT_EQ(s->tenants, 0u);
  auto entry = k_.catalog_entry("statistics", "Empty");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(**entry, statistics_props(*s));
}

TEST(StatisticsParse, CatalogFormTable) {
  Statistics s{"T", 4, {{"", 1}, {"a", 2}}, 0.5, 0.25, 0.0, 2, 11, 99};
  PropertyMap good = statistics_props(s);
  EXPECT_EQ(good.at("distinct:"), Value::integer(1));
  EXPECT_EQ(*parse_statistics("T", good), s);
  PropertyMap extra = good;
  extra["kind"] = Value::text("statistics");
  extra["something"] = Value::text("else");
  EXPECT_EQ(*parse_statistics("T", extra), s);

  // Copies the good form and replaces or erases one key, so each case has a single defect.
  const auto with = [&](std::string key, std::optional<Value> v) {
    PropertyMap p = good;
    if (v) {
      p.insert_or_assign(key, *v);
    } else {
      p.erase(key);
    }
    return p;
  };
  // Types are strict both ways: integer 2 is refused for fanout and floating 3.0 for row_count.
  // Fixed fields print as Some or None, distinct entries as the bare value.
  const struct {
    PropertyMap props;
    const char* detail;
  } cases[] = {
      {with("fanout", Value::integer(2)), "fanout is Some(Int(2))"},
      {with("distinct:a", Value::floating(2.0)), "distinct:a is Float(2.0)"},
      {with("distinct:a", Value::integer(-1)), "distinct:a is Int(-1)"},
      {with("watermark", std::nullopt), "watermark is None"},
      {with("row_count", Value::integer(-3)), "row_count is Some(Int(-3))"},
      {with("row_count", Value::floating(3.0)), "row_count is Some(Float(3.0))"},
      {with("vector_density", Value::floating(std::nan(""))), "vector_density is Some(Float(NaN))"},
      {with("temporal_density", Value::floating(-0.5)), "temporal_density is Some(Float(-0.5))"},
      {with("tenants", Value::text("2")), "tenants is Some(Text(\"2\"))"},
      {with("captured_at", std::nullopt), "captured_at is None"},
  };
  for (const auto& c : cases) {
    auto r = parse_statistics("T", c.props);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().to_string(), std::string("STORE: catalog statistics 'T' corrupt: ") + c.detail);
  }
}

TEST_F(Stats, ACorruptEntryFailsAndIsNotCached) {
  ASSERT_TRUE(k_.catalog_create_entry("statistics", "T", {{"row_count", Value::integer(1)}}));
  auto r = k_.statistics("T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "STORE: catalog statistics 'T' corrupt: fanout is None");
  // Had the failure been remembered as an absence, this call would succeed with an empty optional.
  EXPECT_FALSE(k_.statistics("T"));
}

TEST(StatisticsCacheMiss, AnUnknownTypeIsLookedUpOnceAndTheMemoryIsBounded) {
  auto clock = std::make_shared<ManualClock>(1'700'000'000'000);
  auto store = std::make_shared<testing::HeadCountingStore>(std::make_shared<MemoryStore>());
  Kernel k = testing::open_kernel(store, clock);
  // Reset after opening, so that head reads made by the kernel's start are not counted.
  store->head_reads = 0;
  EXPECT_EQ(*k.statistics("Nobody"), std::nullopt);
  const int one_lookup = store->head_reads.load();
  EXPECT_GT(one_lookup, 0);
  EXPECT_EQ(*k.statistics("Nobody"), std::nullopt);
  EXPECT_EQ(store->head_reads.load(), one_lookup);

  // analyze forgets the absence.
  ASSERT_TRUE(k.analyze("Nobody"));
  auto now = k.statistics("Nobody");
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->row_count, 0u);

  // Asks for T0 up to T(kMaxAbsent + 4), five more than fit, so T0 to T4 are dropped.
  for (size_t i = 0; i < StatisticsCache::kMaxAbsent + 5; ++i) ASSERT_TRUE(k.statistics("T" + std::to_string(i)));
  EXPECT_EQ(k.statistics_cache().absent_count(), StatisticsCache::kMaxAbsent);
  // The oldest absences went first.
  store->head_reads = 0;
  ASSERT_TRUE(k.statistics("T0"));
  const int looked_up = store->head_reads.load();
  EXPECT_GT(looked_up, 0);
  // Needs kMaxAbsent of at least 996, or the loop never reached T1000 and this call would read the
  // store.
  ASSERT_TRUE(k.statistics("T1000"));
  EXPECT_EQ(store->head_reads.load(), looked_up);
}

}  // namespace
}  // namespace zelkor::kernel
