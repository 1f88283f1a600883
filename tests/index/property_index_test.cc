// Property index: key texts, equality probes, verify against the store,
// rebuild and its park point, and the ZLPI checkpoint.

#include "index/property_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "common/bytes.h"
#include "kernel/kernel_fixture.h"
#include "storage/fuzz_iters.h"
#include "support/child_process.h"
#include "support/koid.h"
#include "support/park.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

using kernel::Kernel;
using kernel::testing::MemoryStore;
using model::KOID;
using model::Value;
using zelkor::testing::ManualClock;
using zelkor::testing::TempDir;

// Numbered koids sort by n, so expected lists can be written in ascending n.
KOID prop_koid(uint32_t n) { return zelkor::testing::numbered_koid(0x10, n); }

// Replaces the whole property map, so an object holds exactly the properties a test names and no
// defaults can give it a key.
model::KnowledgeObject object(const KOID& koid, std::string type, model::PropertyMap props) {
  model::KnowledgeObject ko = kernel::testing::make_object(koid, std::move(type));
  ko.properties = std::move(props);
  return ko;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of crashing.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// One checkpoint entry: key length as a little-endian u64, the key, the number of koids as a
// little-endian u64, then the raw koids in the order given. For "[Int(1)]" that is 8 + 8 + 8 bytes
// before the first koid. Nothing is checked, so tests can also build entries that restore must
// refuse.
std::string entry(std::string_view key, std::initializer_list<KOID> koids) {
  std::string out;
  common::put_u64_le(out, key.size());
  out += key;
  common::put_u64_le(out, koids.size());
  for (const auto& k : koids) out += k.raw();
  return out;
}

// The count n is passed apart from the entries, so a test can claim more entries than it supplies.
// With no entries the result is 4 bytes of magic and 8 of count.
std::string zlpi(uint64_t n, const std::string& entries) {
  std::string out = "ZLPI";
  common::put_u64_le(out, n);
  return out + entries;
}

// Objects are filed by this text, so two values share a key exactly when their texts agree.
// Integer 1 and floating 1.0 therefore stay apart, as do 0.0 and -0.0, while map entries are put
// in key order so that insertion order does not matter.
TEST(PropertyIndexKey, RendersEachValueKindAsItsDebugText) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value::floating(1.0), "Float(1.0)"},
      {Value::floating(0.5), "Float(0.5)"},
      {Value::floating(-0.0), "Float(-0.0)"},
      {Value::floating(0.0001), "Float(0.0001)"},
      {Value::floating(1e16), "Float(1e16)"},
      {Value::floating(1.5e-5), "Float(1.5e-5)"},
      {Value::floating(-2.5e20), "Float(-2.5e20)"},
      {Value::floating(std::nan("")), "Float(NaN)"},
      {Value::floating(inf), "Float(inf)"},
      {Value::floating(-inf), "Float(-inf)"},
      {Value::text("say \"hi\""), R"(Text("say \"hi\""))"},
      {Value::text("a\\b"), R"(Text("a\\b"))"},
      {Value::text("a\tb"), R"(Text("a\tb"))"},
      {Value::text(std::string("a\0b", 3)), R"(Text("a\0b"))"},
      {Value::text("e\xcc\x81"), R"(Text("e\u{301}"))"},
      {Value::text("it's"), R"(Text("it's"))"},
      {Value::bytes(std::string("\x01\xff", 2)), "Bytes([1, 255])"},
      {Value::list({Value::integer(-3), Value::null(), Value::boolean(true)}), "List([Int(-3), Null, Bool(true)])"},
      {Value::map({{"b", Value::integer(2)}, {"a", Value::text("x")}}), R"(Map({"a": Text("x"), "b": Int(2)}))"},
  };
  for (const auto& c : cases) {
    const Value one[] = {c.value};
    EXPECT_EQ(render_key(one), std::string("[") + c.text + "]");
  }
  // Several values are joined in the order given, so the order of an index's key properties is
  // part of its keys.
  const Value pair[] = {Value::text("A1"), Value::integer(3)};
  EXPECT_EQ(render_key(pair), R"([Text("A1"), Int(3)])");
  EXPECT_EQ(render_key({}), "[]");
}

TEST(PropertyIndexKey, KeyOfNeedsEveryKeyProperty) {
  PropertyIndex two("i", "sku", {"sku", "size"});
  // The key follows the order the index declares, sku before size, and leaves out x, which is no
  // key property.
  EXPECT_EQ(two.key_of({{"sku", Value::text("A1")}, {"size", Value::integer(3)}, {"x", Value::null()}}),
            R"([Text("A1"), Int(3)])");
  // A missing key property gives no key at all, not a partial one, so such an object is not filed.
  EXPECT_EQ(two.key_of({{"sku", Value::text("A1")}}), std::nullopt);
  EXPECT_EQ(two.key_of({}), std::nullopt);
  PropertyIndex none("all", "sku", {});
  // With no key properties nothing can be missing, so every object gets the same key "[]".
  EXPECT_EQ(none.key_of({}), "[]");
}

TEST(PropertyIndex, UpsertsRemovesAndProbes) {
  PropertyIndex idx("by_sku", "item", {"sku"});
  EXPECT_EQ(idx.state(), IndexState::Declared);
  EXPECT_EQ(idx.applied_seq(), 0u);
  // Inserted out of order; probes come back sorted.
  for (uint32_t n : {5u, 1u, 3u})
    ASSERT_TRUE(idx.upsert(prop_koid(n), object(prop_koid(n), "item", {{"sku", Value::integer(1)}})));
  // The same number as a float: it must land under a key of its own.
  ASSERT_TRUE(idx.upsert(prop_koid(9), object(prop_koid(9), "item", {{"sku", Value::floating(1.0)}})));
  const Value one[] = {Value::integer(1)};
  EXPECT_EQ(*idx.scan_eq(one), (std::vector<KOID>{prop_koid(1), prop_koid(3), prop_koid(5)}));
  const Value one_f[] = {Value::floating(1.0)};
  EXPECT_EQ(*idx.scan_eq(one_f), std::vector<KOID>{prop_koid(9)});
  // len() counts koids, not keys: three under Int(1) and one under Float(1.0).
  EXPECT_EQ(idx.len(), 4u);

  // Another type, or a missing key property, takes the KOID out.
  ASSERT_TRUE(idx.upsert(prop_koid(5), object(prop_koid(5), "other", {{"sku", Value::integer(1)}})));
  ASSERT_TRUE(idx.upsert(prop_koid(3), object(prop_koid(3), "item", {{"name", Value::integer(1)}})));
  EXPECT_EQ(*idx.scan_eq(one), std::vector<KOID>{prop_koid(1)});
  // Moving the last KOID of a key erases the key.
  ASSERT_TRUE(idx.upsert(prop_koid(9), object(prop_koid(9), "item", {{"sku", Value::integer(1)}})));
  EXPECT_TRUE(idx.scan_eq(one_f)->empty());
  // koid 9 has joined koid 1 under Int(1), so two koids share the one key left.
  EXPECT_EQ(idx.key_count(), 1u);
  ASSERT_TRUE(idx.remove(prop_koid(1)));
  ASSERT_TRUE(idx.remove(prop_koid(9)));
  EXPECT_EQ(idx.key_count(), 0u);
  EXPECT_EQ(idx.len(), 0u);

  EXPECT_TRUE(idx.covers("item", "sku"));
  EXPECT_FALSE(idx.covers("item", "name"));
  EXPECT_FALSE(idx.covers("other", "sku"));
  // An index over two properties needs both values for a probe, so it does not cover a question
  // about sku alone.
  EXPECT_FALSE(PropertyIndex("p", "item", {"sku", "size"}).covers("item", "sku"));
}

// Each object stays filed from the newest version the index was given: an
// older one (an event the maintainer had in hand before a rebuild read the
// store) changes nothing, whatever it holds; the same or a newer one
// replaces it. A removal always drops the object: a forgotten object is
// never written again.
TEST(PropertyIndex, AnOlderVersionNeverReplacesANewerOne) {
  const KOID k = prop_koid(1);
  struct Case {
    const char* what;
    uint64_t version;
    std::string type;
    model::PropertyMap props;
    std::optional<std::string> filed_under;  // of "A" and "B"
  };
  const std::vector<Case> cases = {
      {"older, another key", 4, "item", {{"sku", Value::text("B")}}, "A"},
      {"older, another type", 4, "other", {{"sku", Value::text("A")}}, "A"},
      {"older, no key", 4, "item", {}, "A"},
      {"same, another key", 5, "item", {{"sku", Value::text("B")}}, "B"},
      {"newer, another key", 6, "item", {{"sku", Value::text("B")}}, "B"},
      {"newer, another type", 6, "other", {{"sku", Value::text("A")}}, std::nullopt},
      {"newer, no key", 6, "item", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    PropertyIndex idx("by_sku", "item", {"sku"});
    auto held = object(k, "item", {{"sku", Value::text("A")}});
    // The filed object stands at version 5, which makes the 4, 5 and 6 of the cases older, equal
    // and newer.
    held.version = 5;
    ASSERT_TRUE(idx.upsert(k, held));
    auto given = object(k, c.type, c.props);
    given.version = c.version;
    ASSERT_TRUE(idx.upsert(k, given));
    for (const char* key : {"A", "B"}) {
      const Value probe[] = {Value::text(key)};
      // An empty optional equals neither "A" nor "B", so for the cases with std::nullopt both
      // probes must come back empty.
      const bool filed = c.filed_under == key;
      EXPECT_EQ(*idx.scan_eq(probe), filed ? std::vector<KOID>{k} : std::vector<KOID>{}) << c.what << " " << key;
    }
    // Removal takes no version. It must also succeed in the cases where the upsert has already
    // taken the object out.
    ASSERT_TRUE(idx.remove(k));
    EXPECT_EQ(idx.len(), 0u) << c.what;
  }
}

TEST(PropertyIndex, ScanEqRefusesAWrongArity) {
  PropertyIndex idx("pair", "item", {"sku", "size"});
  const Value one[] = {Value::text("A1")};
  auto r = idx.scan_eq(one);
  // count_eq has no error to return, so it answers a wrong number of values with nullopt, which
  // stays distinct from a count of 0.
  EXPECT_EQ(idx.count_eq(one), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "INVALID_QUERY: index 'pair' expects 2 key properties, got 1");
}

// A model of the index: KOID -> key; the index's lists must match it and
// never hold an empty list.
TEST(PropertyIndex, RandomOperationsMatchAModel) {
  // The fixed seed makes a failing step number repeatable.
  std::mt19937 rng(1234);
  PropertyIndex idx("m", "item", {"k"});
  std::map<KOID, Value> model;
  const int iters = static_cast<int>(zelkor::testing::fuzz_iters(2000));
  for (int i = 0; i < iters; ++i) {
    // Just 40 koids and 12 possible keys (integers and floats from 0 to 5) make steps collide
    // often, so koids move between keys and keys empty out.
    const KOID k = prop_koid(rng() % 40);
    const int op = static_cast<int>(rng() % 4);
    const Value v = (rng() % 2) ? Value::integer(rng() % 6) : Value::floating(static_cast<double>(rng() % 6));
    if (op == 0) {
      ASSERT_TRUE(idx.remove(k));
      model.erase(k);
    } else if (op == 1) {
      // An upsert with a type the index does not cover acts as a removal, so the model erases too.
      ASSERT_TRUE(idx.upsert(k, object(k, "other", {{"k", v}})));
      model.erase(k);
    } else {
      // Operations 2 and 3 both land here, so about half the steps file an object and the index
      // does not stay near empty.
      ASSERT_TRUE(idx.upsert(k, object(k, "item", {{"k", v}})));
      model.insert_or_assign(k, v);
    }
    const Value probe[] = {v};
    std::vector<KOID> want;
    for (const auto& [mk, mv] : model) {
      // The model compares debug texts as the index does, so Int(1) and Float(1.0) do not match.
      // Walking a std::map yields koids in ascending order, the order scan_eq promises.
      if (mv.debug() == v.debug()) want.push_back(mk);
    }
    ASSERT_EQ(*idx.scan_eq(probe), want) << "step " << i;
    ASSERT_EQ(idx.count_eq(probe), want.size()) << "step " << i;
    ASSERT_EQ(idx.len(), model.size());
    // The distinct texts in the model are the keys that may exist; a key left behind with an empty
    // list would make key_count() larger.
    std::set<std::string> keys;
    for (const auto& [mk, mv] : model) keys.insert(mv.debug());
    ASSERT_EQ(idx.key_count(), keys.size()) << "an emptied key was kept at step " << i;
  }
}

class PropertyIndexStore : public ::testing::Test {
 protected:
  // Commits a new object to the store and returns its koid. No index is told, so each test decides
  // what its index has seen.
  KOID remember(model::PropertyMap props, std::string type = "item") {
    const KOID k = k_.new_koid();
    kernel::testing::commit(k_, object(k, std::move(type), std::move(props)));
    return k;
  }

  // Members are initialised in the order they are declared, so the clock and the store must stand
  // before the kernel that is opened with them.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  Kernel k_ = kernel::testing::open_kernel(store_, clock_);
};

TEST_F(PropertyIndexStore, RebuildFillsFromCurrentVersionsUpToTheHead) {
  const KOID a = remember({{"sku", Value::text("A")}});
  const KOID b = remember({{"sku", Value::text("B")}});
  remember({{"sku", Value::text("A")}}, "other");
  remember({{"name", Value::text("A")}});
  const KOID gone = remember({{"sku", Value::text("A")}});
  // Forgetting is written as a further version of the object, marked Deleted. Its sku is still
  // "A", so a rebuild that ignored the lifecycle would file it beside a.
  auto head = k_.head_object(gone);
  head->value().version += 1;
  head->value().lifecycle = model::LifecycleState::Deleted;
  kernel::testing::commit(k_, std::move(**head), model::EventKind::Forgotten);

  PropertyIndex idx("by_sku", "item", {"sku"});
  // No object in the store has this koid, so rebuild must replace the old content rather than add
  // to it; otherwise the probe for "A" would find two koids.
  ASSERT_TRUE(idx.upsert(prop_koid(7), object(prop_koid(7), "item", {{"sku", Value::text("A")}})));
  ASSERT_TRUE(idx.rebuild(k_));
  const Value probe_a[] = {Value::text("A")};
  const Value probe_b[] = {Value::text("B")};
  EXPECT_EQ(*idx.scan_eq(probe_a), std::vector<KOID>{a});
  EXPECT_EQ(*idx.scan_eq(probe_b), std::vector<KOID>{b});
  // Having read the store up to the journal head, rebuild also moves the applied sequence there.
  EXPECT_EQ(idx.applied_seq(), *k_.repository().current_seq());
  EXPECT_EQ(idx.state(), IndexState::Declared) << "rebuild leaves the state to its caller";
}

TEST_F(PropertyIndexStore, VerifyIsCleanAtOnceWhenCurrent) {
  remember({{"sku", Value::text("A")}});
  PropertyIndex idx("by_sku", "item", {"sku"});
  // Current by its applied sequence, whatever it holds.
  ASSERT_TRUE(idx.upsert(prop_koid(1), object(prop_koid(1), "item", {{"sku", Value::text("Z")}})));
  // With the applied sequence at the head, verify answers without comparing: the stored object is
  // absent and the planted koid is unknown to the store, yet both lists come back empty.
  idx.set_applied_seq(*k_.repository().current_seq());
  EXPECT_EQ(*idx.verify(k_), (VerifyReport{"by_sku", {}, {}, 1, true}));
}

TEST_F(PropertyIndexStore, VerifyOnALaggingIndexFindsMissingAndExtra) {
  const KOID a = remember({{"sku", Value::text("A")}});
  const KOID b = remember({{"sku", Value::text("B")}});
  const KOID c = remember({{"sku", Value::text("C")}});
  PropertyIndex idx("by_sku", "item", {"sku"});
  ASSERT_TRUE(idx.rebuild(k_));
  // Planted: b dropped, c under a wrong key, two KOIDs no object explains.
  ASSERT_TRUE(idx.remove(b));
  // The object c still exists in the store, so a wrong key makes it missing, not extra.
  ASSERT_TRUE(idx.upsert(c, object(c, "item", {{"sku", Value::text("X")}})));
  ASSERT_TRUE(idx.upsert(prop_koid(2), object(prop_koid(2), "item", {{"sku", Value::text("A")}})));
  ASSERT_TRUE(idx.upsert(prop_koid(1), object(prop_koid(1), "item", {{"sku", Value::text("Q")}})));
  // rebuild left the applied sequence at the head, where verify would report clean without
  // looking. Setting it back to 1 forces the comparison.
  idx.set_applied_seq(1);
  auto report = idx.verify(k_);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->missing, (std::vector<KOID>{b, c}));
  // The planted koids went in as 2 and then 1; the report lists them sorted.
  EXPECT_EQ(report->extra, (std::vector<KOID>{prop_koid(1), prop_koid(2)}));
  // The entries are a, the misfiled c and the two planted koids; b was removed.
  EXPECT_EQ(report->entries, 4u);
  // verified says that the check was carried out, not that it found no differences.
  EXPECT_TRUE(report->verified);
  (void)a;
}

// Under the right key but from an older version, an object is missing
// its later versions, which the maintainer still has to apply: over two
// rewrites that bring it back to its key it passes through another one.
// A restored object written after the checkpoint's water mark (the
// checkpoint records no versions: an entry stands at the water mark) counts
// as missing too until the maintainer files it again.
TEST_F(PropertyIndexStore, VerifyCountsAnObjectFiledFromAnOlderVersionAsMissing) {
  const KOID a = remember({{"sku", Value::text("A")}});
  PropertyIndex idx("by_sku", "item", {"sku"});
  ASSERT_TRUE(idx.rebuild(k_));
  // The sku goes from A to B and back to A, so the key matches again at the end and only the
  // version tells that the entry is out of date.
  for (const char* sku : {"B", "A"}) {
    auto next = k_.head_object(a)->value();
    next.version += 1;
    next.properties["sku"] = Value::text(sku);
    kernel::testing::commit(k_, std::move(next), model::EventKind::Updated);
  }
  // Puts the index behind the head, so that verify compares with the store.
  idx.set_applied_seq(0);
  EXPECT_EQ(idx.verify(k_)->missing, std::vector<KOID>{a});
  ASSERT_TRUE(idx.upsert(a, k_.head_object(a)->value()));
  EXPECT_TRUE(idx.verify(k_)->missing.empty());

  TempDir dir;
  ASSERT_TRUE(idx.checkpoint(dir.path()));
  PropertyIndex restored("by_sku", "item", {"sku"});
  // The water mark 1 lies before the two rewrites, so the restored entry cannot vouch for the
  // current version even though the checkpoint was taken after the newest one was filed.
  ASSERT_TRUE(*restored.restore(dir.path(), 1));
  EXPECT_EQ(restored.verify(k_)->missing, std::vector<KOID>{a});
  ASSERT_TRUE(restored.upsert(a, k_.head_object(a)->value()));
  EXPECT_TRUE(restored.verify(k_)->missing.empty());
}

// Restored from a checkpoint at the journal head, an index holds every
// object as of that head: while the maintainer lags behind later commits,
// only the objects they wrote are missing, not every restored one.
TEST_F(PropertyIndexStore, ARestoredObjectUnchangedSinceTheWaterMarkIsCurrent) {
  const KOID a = remember({{"sku", Value::text("A")}});
  const KOID b = remember({{"sku", Value::text("B")}});
  PropertyIndex idx("by_sku", "item", {"sku"});
  ASSERT_TRUE(idx.rebuild(k_));
  TempDir dir;
  ASSERT_TRUE(idx.checkpoint(dir.path()));
  // Read before the commits below, so the mark stands for exactly what the checkpoint holds.
  const uint64_t water = *k_.repository().current_seq();

  clock_->advance(1);
  auto next = k_.head_object(b)->value();
  next.version += 1;
  next.properties["sku"] = Value::text("B");  // the same key, a later version
  kernel::testing::commit(k_, std::move(next), model::EventKind::Updated);
  const KOID c = remember({{"sku", Value::text("C")}});

  PropertyIndex restored("by_sku", "item", {"sku"});
  ASSERT_TRUE(*restored.restore(dir.path(), water));
  // Asks for the comparison directly, so neither the shortcut for a current index nor a kept
  // answer can stand in for it.
  auto report = restored.compare_with_store(k_);
  ASSERT_TRUE(report) << report.error().to_string();
  // b is missing although its key is unchanged, because its new version came after the water mark.
  // c was never in the checkpoint, and a is covered by it.
  EXPECT_EQ(report->missing, (std::vector<KOID>{b, c}));
  EXPECT_TRUE(report->extra.empty());
  // Once the maintainer files them, nothing is missing.
  ASSERT_TRUE(restored.upsert(b, k_.head_object(b)->value()));
  ASSERT_TRUE(restored.upsert(c, k_.head_object(c)->value()));
  EXPECT_TRUE(restored.compare_with_store(k_)->missing.empty());
  (void)a;
}

// A lagging index's verify answer is kept for the journal head and the
// index's generation: over random writes to the store and to the index it
// always equals a fresh comparison, and is recomputed only when one moved.
TEST_F(PropertyIndexStore, KeptVerifyAnswersAsAFreshComparison) {
  std::mt19937 rng(47);
  PropertyIndex idx("by_sku", "item", {"sku"});
  std::vector<KOID> live{remember({{"sku", Value::integer(0)}})};
  ASSERT_TRUE(idx.verify(k_));
  // The verify above was the first and had nothing kept to serve, so counting starts at 1.
  uint64_t expected_comparisons = 1;
  for (int step = 0; step < 120; ++step) {
    bool moved = true;
    // Cases 0 to 2 move the journal head, 3 and 4 move the index's generation, and the default
    // moves neither.
    switch (rng() % 6) {
      case 0:
      case 1:
        live.push_back(remember({{"sku", Value::integer(rng() % 4)}}, rng() % 4 == 0 ? "other" : "item"));
        break;
      case 2:
        {
          // Koids stay in live after they are forgotten, so one may be picked twice. Its head is
          // still there to read and simply gets another Deleted version.
          auto head = k_.head_object(live[rng() % live.size()]);
          ASSERT_TRUE(head && *head);
          head->value().version += 1;
          head->value().lifecycle = model::LifecycleState::Deleted;
          kernel::testing::commit(k_, std::move(**head), model::EventKind::Forgotten);
        }
        break;
      case 3: {
        // Half the time the koid comes from a small planted range the test never commits, which
        // produces extra entries; otherwise a live one is filed, perhaps under a wrong key.
        const KOID k = rng() % 2 ? prop_koid(rng() % 8) : live[rng() % live.size()];
        ASSERT_TRUE(idx.upsert(k, object(k, "item", {{"sku", Value::integer(rng() % 4)}})));
        break;
      }
      case 4:
        // The koid may not be in the index at all. The step still counts as a move, so even such a
        // removal must start a new comparison.
        ASSERT_TRUE(idx.remove(live[rng() % live.size()]));
        break;
      default:
        moved = false;  // nothing changes: the kept answer serves
    }
    // This runs on each step, also when nothing moved, so setting the applied sequence must not by
    // itself discard the kept answer.
    idx.set_applied_seq(0);  // lagging: never the head
    if (moved) ++expected_comparisons;
    // The second round repeats the question with nothing changed, so its answer has to be the kept
    // one.
    for (int again = 0; again < 2; ++again) {
      auto kept = idx.verify(k_);
      auto fresh = idx.compare_with_store(k_);
      ASSERT_TRUE(kept && fresh);
      ASSERT_EQ(*kept, *fresh) << "step " << step;
    }
    // The count is exact: a needless comparison fails here as surely as a skipped one. The direct
    // compare_with_store calls are not part of it.
    ASSERT_EQ(idx.verify_comparisons(), expected_comparisons) << "step " << step;
  }
}

TEST_F(PropertyIndexStore, RebuildOfAReadyCurrentIndexDoesNothing) {
  const KOID a = remember({{"sku", Value::text("A")}});
  PropertyIndex idx("by_sku", "item", {"sku"});
  // The index is declared ready and current while it is still empty, so a rebuild that did any
  // work would show up as an entry.
  idx.set_state(IndexState::Ready);
  idx.set_applied_seq(*k_.repository().current_seq());
  ASSERT_TRUE(idx.rebuild(k_));
  EXPECT_EQ(idx.len(), 0u);
  // Now the state alone differs, with the applied sequence still at the head: both conditions must
  // hold for rebuild to do nothing.
  idx.set_state(IndexState::Building);
  ASSERT_TRUE(idx.rebuild(k_));
  const Value probe[] = {Value::text("A")};
  EXPECT_EQ(*idx.scan_eq(probe), std::vector<KOID>{a});
}

// The park point announces itself and holds only the named index; a ready,
// current index never reaches it. Run in a child so the environment stays
// the child's.
TEST_F(PropertyIndexStore, RebuildParkPoint) {
  remember({{"sku", Value::text("A")}});
  TempDir dir;
  const std::string marker = (dir.path() / "parked").string();
  // Each exit code names the step that failed: 2 the index with another name, 3 the ready and
  // current one, 4 the parked rebuild, 5 a marker that never appeared, 6 wrong content afterwards.
  // _exit ends the child without running the exit handlers it inherited from the test process.
  const auto child = zelkor::testing::run_forked([&]() -> int {
    ::setenv("INDEX_REBUILD_PARK", "parked", 1);
    ::setenv("INDEX_REBUILD_PARK_AT", marker.c_str(), 1);
    PropertyIndex other("other", "item", {"sku"});
    // The name does not match the variable, so the rebuild must succeed and leave no marker file.
    if (!other.rebuild(k_) || std::filesystem::exists(marker)) ::_exit(2);
    PropertyIndex current("parked", "item", {"sku"});
    current.set_state(IndexState::Ready);
    // This index does have the parked name. Being ready and at the head, it must return before the
    // park point, again without a marker.
    current.set_applied_seq(*k_.repository().current_seq());
    if (!current.rebuild(k_) || std::filesystem::exists(marker)) ::_exit(3);
    PropertyIndex parked("parked", "item", {"sku"});
    if (!parked.rebuild(k_)) ::_exit(4);
    // The marker proves that the rebuild reached the park point; the entry count after it proves
    // that the rebuild then ran to its end.
    if (!std::filesystem::exists(marker)) ::_exit(5);
    ::_exit(parked.len() == 1 ? 0 : 6);
  });
  EXPECT_EQ(child.exit_code, 0);
}

TEST(PropertyIndexCheckpoint, RoundTripsUnderTheHexName) {
  TempDir dir;
  PropertyIndex idx("ab", "item", {"sku"});
  // With n % 2 as the value, koids 3 and 1 share Int(1) in that order, and koid 2 stands alone
  // under Int(0).
  for (uint32_t n : {3u, 1u, 2u}) {
    ASSERT_TRUE(idx.upsert(prop_koid(n), object(prop_koid(n), "item", {{"sku", Value::integer(n % 2)}})));
  }
  ASSERT_TRUE(idx.upsert(prop_koid(4), object(prop_koid(4), "item", {{"sku", Value::text("é")}})));
  ASSERT_TRUE(idx.checkpoint(dir.path() / "nested" / "dir"));
  // The file name is the index name in hex: "ab" is the bytes 0x61 and 0x62. No extension is
  // added.
  const auto file = dir.path() / "nested" / "dir" / "6162";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(checkpoint_file(dir.path(), "ab"), dir.path() / "6162");

  PropertyIndex back("ab", "item", {"sku"});
  // The file carries no sequence number, so the caller supplies the water mark and restore takes
  // 42 as the applied sequence.
  auto r = back.restore(dir.path() / "nested" / "dir", 42);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(back.applied_seq(), 42u);
  for (const Value& v : {Value::integer(0), Value::integer(1), Value::text("é")}) {
    const Value probe[] = {v};
    EXPECT_EQ(*back.scan_eq(probe), *idx.scan_eq(probe));
  }
  // List order survives: KOID 3 was filed before KOID 1.
  const std::string bytes = file_bytes(file);
  // Probes return sorted koids and so cannot show the order in the file, which is why the raw
  // bytes are searched. The expected entry has koid 3 before koid 1.
  EXPECT_NE(bytes.find(entry("[Int(1)]", {prop_koid(3), prop_koid(1)})), std::string::npos);

  // Nothing to restore: false, nothing changes.
  PropertyIndex absent("cd", "item", {"sku"});
  // The outer result is a success and the value inside is false, which keeps an absent file
  // distinct from a damaged one.
  EXPECT_FALSE(*absent.restore(dir.path(), 9));
  EXPECT_EQ(absent.applied_seq(), 0u);
}

TEST(PropertyIndexCheckpoint, TwelveByteFileRestoresEmpty) {
  TempDir dir;
  write_bytes(dir.path() / "6162", zlpi(0, ""));
  PropertyIndex idx("ab", "item", {"sku"});
  // The entry filed beforehand must disappear: restoring a file replaces the content, even when
  // the file holds nothing.
  ASSERT_TRUE(idx.upsert(prop_koid(1), object(prop_koid(1), "item", {{"sku", Value::integer(1)}})));
  EXPECT_TRUE(*idx.restore(dir.path(), 7));
  EXPECT_EQ(idx.len(), 0u);
  EXPECT_EQ(idx.applied_seq(), 7u);
}

TEST(PropertyIndexCheckpoint, OldFilesWithEmptyListsRestoreWithoutThem) {
  TempDir dir;
  write_bytes(dir.path() / "6162",
              zlpi(3, entry("[Int(1)]", {}) + entry("[Int(2)]", {prop_koid(1)}) + entry("[Int(3)]", {})));
  PropertyIndex idx("ab", "item", {"sku"});
  EXPECT_TRUE(*idx.restore(dir.path(), 1));
  EXPECT_EQ(idx.len(), 1u);
  EXPECT_EQ(idx.key_count(), 1u);
  ASSERT_TRUE(idx.checkpoint(dir.path()));
  // The two keys without koids were dropped on restore, so writing the index again gives a count
  // of 1 instead of 3.
  EXPECT_EQ(file_bytes(dir.path() / "6162"), zlpi(1, entry("[Int(2)]", {prop_koid(1)})));
}

TEST(PropertyIndexCheckpoint, RepeatedKeysAndKoidsKeepTheLaterEntry) {
  TempDir dir;
  // Read in order: Int(1) gets koids 1 and 2, then Int(2) takes koid 2, then the second Int(1)
  // replaces the whole first list with koid 3. koid 1 ends up nowhere, and 2 koids remain.
  write_bytes(dir.path() / "6162", zlpi(3, entry("[Int(1)]", {prop_koid(1), prop_koid(2)}) +
                                               entry("[Int(2)]", {prop_koid(2)}) + entry("[Int(1)]", {prop_koid(3)})));
  PropertyIndex idx("ab", "item", {"sku"});
  ASSERT_TRUE(*idx.restore(dir.path(), 1));
  const Value one[] = {Value::integer(1)};
  const Value two[] = {Value::integer(2)};
  EXPECT_EQ(*idx.scan_eq(one), std::vector<KOID>{prop_koid(3)});
  EXPECT_EQ(*idx.scan_eq(two), std::vector<KOID>{prop_koid(2)});
  EXPECT_EQ(idx.len(), 2u);
}

TEST(PropertyIndexCheckpoint, EveryRestoreErrorLeavesTheIndexAlone) {
  const std::string good = entry("[Int(1)]", {prop_koid(1)});
  // Builds a file with one entry whose key is whole but whose koid count is 2^60 with no koids
  // behind it. At 16 bytes each that is 2^64 bytes, which wraps to 0 in 64 bits, so a length check
  // that simply multiplied would let it pass.
  std::string huge_m;
  common::put_u64_le(huge_m, 1);
  common::put_u64_le(huge_m, 8);
  huge_m = "ZLPI" + huge_m + "[Int(1)]";
  common::put_u64_le(huge_m, uint64_t{1} << 60);
  // The cuts fall in different fields. Ten bytes of the entry hold the key length and 2 of the 8
  // key bytes; twenty hold the whole key and 4 of the 8 count bytes. The bare "ZLPX" reports bad
  // magic, not truncation, so the magic is judged before the count is read. The key \xff\xfe is
  // not valid UTF-8 and is refused even though its list is empty.
  const struct {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"under 4 bytes", "ZLP", "STORE: property checkpoint corrupt: truncated"},
      {"empty", "", "STORE: property checkpoint corrupt: truncated"},
      {"magic without N", "ZLPI\x01", "STORE: property checkpoint corrupt: truncated"},
      {"bad magic", zlpi(0, "").replace(0, 4, "ZLPX"), "STORE: property checkpoint 'ab' corrupt: bad magic"},
      {"short magic-like", "ZLPX", "STORE: property checkpoint 'ab' corrupt: bad magic"},
      {"missing entry", zlpi(2, good), "STORE: property checkpoint corrupt: truncated"},
      {"key past end", zlpi(1, good.substr(0, 10)), "STORE: property checkpoint corrupt: truncated"},
      {"count cut", zlpi(1, good.substr(0, 20)), "STORE: property checkpoint corrupt: truncated"},
      {"koid cut", zlpi(1, good.substr(0, good.size() - 1)), "STORE: property checkpoint corrupt: truncated"},
      {"oversized M", huge_m, "STORE: property checkpoint corrupt: truncated"},
      {"bad key", zlpi(1, entry("\xff\xfe", {})), "STORE: property checkpoint 'ab' corrupt: bad key"},
      {"trailing", zlpi(1, good) + "x", "STORE: property checkpoint 'ab' corrupt: trailing bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_bytes(dir.path() / "6162", c.bytes);
    PropertyIndex idx("ab", "item", {"sku"});
    // An entry and an applied sequence are in place first, so a restore that changed the index
    // before it found the error would be noticed.
    ASSERT_TRUE(idx.upsert(prop_koid(9), object(prop_koid(9), "item", {{"sku", Value::integer(5)}})));
    idx.set_applied_seq(3);
    auto r = idx.restore(dir.path(), 99);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    EXPECT_EQ(idx.len(), 1u) << c.what;
    EXPECT_EQ(idx.applied_seq(), 3u) << c.what;
  }
}

TEST(PropertyIndexCheckpoint, UnreadableOrUnwritableFilesAreStoreErrors) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "6162");  // a directory where the file should be
  PropertyIndex idx("ab", "item", {"sku"});
  auto r = idx.restore(dir.path(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("STORE: read property checkpoint: ")) << r.error().to_string();
  // The directory of that name also blocks writing, and the error says which operation failed.
  auto w = idx.checkpoint(dir.path());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().to_string().starts_with("STORE: write property checkpoint: ")) << w.error().to_string();
  // A plain file stands where a parent directory is needed, so creating the checkpoint directory
  // fails before any file is written.
  write_bytes(dir.path() / "plain", "x");
  auto d = idx.checkpoint(dir.path() / "plain" / "sub");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().to_string().starts_with("STORE: create property checkpoint dir: ")) << d.error().to_string();
}

// Bounded mutation run: restore never crashes and either fails or yields an
// index whose every list is non-empty.
TEST(PropertyIndexCheckpoint, MutatedFilesNeverCrash) {
  TempDir dir;
  // The starting file is valid and covers a list of two koids, a list of one and an empty list, so
  // edits can reach each shape.
  const std::string base = zlpi(
      3, entry("[Int(1)]", {prop_koid(1), prop_koid(2)}) + entry("[Text(\"x\")]", {prop_koid(3)}) + entry("[]", {}));
  std::mt19937 rng(77);
  const int iters = static_cast<int>(zelkor::testing::fuzz_iters(800));
  for (int i = 0; i < iters; ++i) {
    std::string bytes = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        // Removes 1 to 8 bytes; std::string::erase stops at the end, so a position near it is no
        // problem.
        case 1: bytes.erase(at, 1 + rng() % 8); break;
        default: bytes.insert(at, 1, static_cast<char>(rng())); break;
      }
      // A later edit takes rng() % bytes.size(), which needs at least one byte.
      if (bytes.empty()) bytes = "Z";
    }
    write_bytes(dir.path() / "6162", bytes);
    PropertyIndex idx("ab", "item", {"sku"});
    auto r = idx.restore(dir.path(), 1);
    if (r) {
      // A koid is filed under one key at a time, so if no list is empty there cannot be more keys
      // than koids. A refused file is an equally good outcome and needs no check.
      ASSERT_LE(idx.key_count(), idx.len());
    }
  }
}

}  // namespace
}  // namespace zelkor::index
