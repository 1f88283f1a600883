// The catalog: the version row at open, index declarations with their
// lifecycle, the listing's refusals, atomic creation, and recovery of a
// declaration whose build did not finish.

#include "index/index_layer.h"
#include "kernel/catalog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "index/property_index.h"
#include "kernel/kernel_fixture.h"
#include "support/child_process.h"

namespace zelkor::kernel {
namespace {

using index::IndexState;
using model::KOID;
using model::PropertyMap;
using model::Value;
using testing::MemoryStore;
using zelkor::testing::ManualClock;
using zelkor::testing::TempDir;

// Passes everything through until armed; once armed, every scan after the
// next write batch fails, so a declaration's entry is written and its build
// then fails.
class FailAfterWriteStore final : public storage::StorageEngine {
 public:
  explicit FailAfterWriteStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> armed{false};
  // Set by the first batch after arming and kept until a test clears it: resetting armed alone
  // leaves the scans failing.
  std::atomic<bool> failing{false};

  model::Result<std::optional<Bytes>> get(BytesView key) override { return inner_->get(key); }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    return inner_->get_many(keys);
  }
  // Only this prefix scan fails. Point reads, predecessor and scan_from still reach the inner
  // store, so a build has to go through scan for the injected failure to stop it.
  model::Result<std::vector<storage::KeyValue>> scan(BytesView prefix) override {
    if (failing) return std::unexpected(model::KError::store("zelkor-v2: io: injected scan failure"));
    return inner_->scan(prefix);
  }
  model::Result<std::optional<storage::KeyValue>> predecessor(BytesView prefix, BytesView bound) override {
    return inner_->predecessor(prefix, bound);
  }
  model::Result<std::vector<storage::KeyValue>> scan_from(BytesView prefix, BytesView start) override {
    return inner_->scan_from(prefix, start);
  }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override {
    auto r = inner_->write_batch(batch);
    // The batch has already gone to the inner store when the flag is set, so the entry it carries
    // is kept and only what scans afterwards fails. A batch sent before arming changes nothing.
    if (armed) failing = true;
    return r;
  }

 private:
  std::shared_ptr<storage::StorageEngine> inner_;
};

// Every test starts with a kernel already opened over an empty in-memory store. The store is
// shared, so a second kernel opened on it sees the rows the first one wrote.
class Catalog : public ::testing::Test {
 protected:
  // A later millisecond: a reopened kernel's KOID generator starts afresh.
  Kernel reopen() {
    clock_->advance(1);
    // The new kernel is returned and k_ stays as it is. A test that goes on writing after the
    // reopened kernel has committed assigns the result to k_, so that its next commit continues
    // from the newer state.
    return testing::open_kernel(store_, clock_);
  }

  KOID add(std::string type, PropertyMap props) { return add_to(k_, std::move(type), std::move(props)); }
  static KOID add_to(const Kernel& k, std::string type, PropertyMap props) {
    model::KnowledgeObject ko = testing::make_object(k.new_koid(), std::move(type));
    ko.properties = std::move(props);
    // Copied out before the object is moved into the commit.
    const KOID koid = ko.koid;
    testing::commit(k, std::move(ko));
    return koid;
  }

  model::KnowledgeObject entry(std::string_view kind, std::string_view name) {
    auto e = k_.catalog_entry_object(kind, name);
    // A fatal assertion can't be used in a function that returns a value, so a missing entry is
    // reported here and an empty object handed back instead of dereferencing nothing.
    EXPECT_TRUE(e && *e) << kind << " " << name;
    return e && *e ? **e : model::KnowledgeObject{};
  }

  // Rewrites an entry's whole property map through the catalog's own path.
  void rewrite(std::string_view kind, std::string_view name, PropertyMap props) {
    // The entry is read right before the update because the update is checked against the version
    // it carries. The new map replaces the old one whole, so callers repeat kind and name, by
    // which later lookups find the row.
    auto r = k_.update_catalog_row(entry(kind, name), std::move(props));
    ASSERT_TRUE(r) << r.error().to_string();
  }

  std::string open_error() {
    // Opens a second kernel beside k_, which stays usable. That lets a test store a row that
    // refuses to open and then repair it through k_.
    auto k = Kernel::open(store_, clock_, 1, index::index_layer());
    return k ? "opened" : k.error().to_string();
  }

  // The clock and the store are declared before k_ because members are initialized in declaration
  // order and k_ is opened from both.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  Kernel k_ = testing::open_kernel(store_, clock_);
};

TEST_F(Catalog, FreshStoreHoldsTheVersionRowAtSequenceOne) {
  auto rows = k_.scan_catalog_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.properties, catalog::version_props());
  EXPECT_EQ(row.metadata.type_name, "zelkor:catalog");
  EXPECT_EQ(row.metadata.tenant, "zelkor:catalog");
  EXPECT_EQ(row.security.owner, "zelkor:system");
  EXPECT_EQ(*k_.repository().current_seq(), 1u);
  EXPECT_EQ(row.history.front().seq, 1u);
  // Catalog objects stay out of the type index.
  EXPECT_TRUE(k_.repository().scan_type("zelkor:catalog")->empty());

  const auto before = store_->rows();
  Kernel again = reopen();
  // Opening a store that already has its version row writes nothing at all: comparing every row
  // also catches a repeated commit that would leave the row count of the catalog the same.
  EXPECT_EQ(store_->rows(), before);
  EXPECT_EQ(again.scan_catalog_rows()->size(), 1u);
}

TEST_F(Catalog, VersionRowTable) {
  // Int 0 migrates as a new version of the same object.
  const KOID row = entry("version", "catalog").koid;
  rewrite("version", "catalog", {{"kind", Value::text("version")}, {"name", Value::text("catalog")},
                                 {"version", Value::integer(0)}});
  // The migration was committed by the reopened kernel, so that one takes the place of k_ for the
  // rewrites that follow.
  k_ = reopen();
  auto now = k_.catalog_entry_object("version", "catalog");
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->koid, row);
  // Version 1 was written when the fixture opened the store, version 2 is the rewrite to 0 above,
  // and version 3 is the migration during the reopen.
  EXPECT_EQ((*now)->version, 3u);
  EXPECT_EQ((*now)->properties, catalog::version_props());

  rewrite("version", "catalog", {{"kind", Value::text("version")}, {"name", Value::text("catalog")},
                                 {"version", Value::integer(2)}});
  EXPECT_EQ(open_error(), "STORE: catalog version 2 unsupported: this build supports up to 1");

  rewrite("version", "catalog", {{"kind", Value::text("version")}, {"name", Value::text("catalog")},
                                 {"version", Value::text("1")}});
  // Text that reads as a supported number is not converted: the value's type is checked before its
  // size.
  EXPECT_EQ(open_error(), "STORE: catalog version row corrupt: version must be an Int, got Some(Text(\"1\"))");

  rewrite("version", "catalog", {{"kind", Value::text("version")}, {"name", Value::text("catalog")}});
  EXPECT_EQ(open_error(), "STORE: catalog version row corrupt: version must be an Int, got None");

  // The regular row is put back first, so the refusal below can only come from the added one. Its
  // name is "other", which shows that the check at open goes by kind and takes in every version
  // row, not just the one named "catalog".
  rewrite("version", "catalog", catalog::version_props());
  ASSERT_TRUE(k_.write_catalog_row({{"kind", Value::text("version")}, {"name", Value::text("other")},
                                    {"version", Value::integer(3)}}));
  EXPECT_EQ(open_error(), "STORE: catalog version 3 unsupported: this build supports up to 1");
}

TEST_F(Catalog, DeclaringBuildsAndRecordsReady) {
  const KOID a = add("item", {{"sku", Value::text("A")}, {"size", Value::integer(3)}});
  add("item", {{"sku", Value::text("B")}, {"size", Value::integer(3)}});
  const std::vector<std::string> props = {"sku", "size"};
  ASSERT_TRUE(k_.catalog_create_index("by_sku", "item", props));

  auto list = k_.catalog_list_indexes();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<catalog::IndexDecl>{{"by_sku", "item", props, IndexState::Ready}}));
  // Two versions of one entry: "declared", then "ready".
  const auto e = entry("index", "by_sku");
  auto versions = k_.repository().scan_object_versions(e.koid);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].object.properties.at("state"), Value::text("declared"));
  EXPECT_EQ((*versions)[1].object.properties.at("state"), Value::text("ready"));

  auto live = k_.property_indexes();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->state(), IndexState::Ready);
  // One value per declared property, in the order of the declaration. Both items have size 3, so a
  // lookup that ignored sku would return two objects.
  const Value probe[] = {Value::text("A"), Value::integer(3)};
  EXPECT_EQ(*live[0]->scan_eq(probe), std::vector<KOID>{a});

  // A second declaration changes nothing.
  const uint64_t seq = *k_.repository().current_seq();
  // The type differs from the first declaration on purpose: entries are unique by kind and name,
  // whatever they declare.
  auto again = k_.catalog_create_index("by_sku", "other", props);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "INVALID_OBJECT: catalog entry 'index' 'by_sku' already exists");
  EXPECT_EQ(*k_.repository().current_seq(), seq);
  EXPECT_EQ(k_.property_indexes().size(), 1u);

  // The reopened kernel registers it ready without building it.
  Kernel reopened = reopen();
  auto reg = reopened.property_indexes();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]->state(), IndexState::Ready);
  // Two items of the type are in the store, so a length of 0 shows that the ready state came from
  // the entry and that no build ran.
  EXPECT_EQ(reg[0]->len(), 0u);
  EXPECT_EQ(*reopened.repository().current_seq(), seq);
}

// Every name declared can be saved: the property index's checkpoint file
// is named by the name in hex, so a name past 127 bytes of UTF-8 is refused
// before anything is written, and one within the limit checkpoints.
TEST_F(Catalog, AnIndexNameIsDeclaredOnlyWhenItsCheckpointFileCanBeNamed) {
  add("item", {{"sku", Value::text("A")}});
  const std::vector<std::string> sku = {"sku"};
  std::string e_acute_63;
  // Each of these characters takes two bytes in UTF-8, so 63 of them make 126 bytes. One more "a"
  // gives 127 and is accepted, one more accented letter gives 128 and is refused, although both
  // names have 64 characters.
  for (int i = 0; i < 63; ++i) e_acute_63 += "\u00e9";
  struct Case {
    std::string name;
    bool accepted;
  };
  // Hex doubles the length: 127 bytes become 254 digits, while 128 become 256, more than the 255
  // bytes that common file systems allow in one file name.
  const Case cases[] = {
      {std::string(127, 'i'), true},
      {e_acute_63 + "a", true},  // 127 bytes in 64 characters
      {std::string(128, 'j'), false},
      {e_acute_63 + "\u00e9", false},  // 128 bytes
      {std::string(200, 'k'), false},
  };
  TempDir saved;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, since an accepted declaration before it has raised both the
    // sequence and the number of registered indexes.
    const uint64_t seq = *k_.repository().current_seq();
    const size_t registered = k_.property_indexes().size();
    auto declared = k_.catalog_create_index(c.name, "item", sku);
    if (!c.accepted) {
      ASSERT_FALSE(declared);
      EXPECT_EQ(declared.error().to_string(),
                fmt::format("INVALID_OBJECT: index name too long: {} bytes of UTF-8, at most 127 (the index is saved "
                            "in a file named by its name in hex)",
                            c.name.size()));
      EXPECT_EQ(*k_.repository().current_seq(), seq);
      EXPECT_EQ(k_.property_indexes().size(), registered);
      continue;
    }
    ASSERT_TRUE(declared) << declared.error().to_string();
    // A new index is registered at the end of the list, and the name check below confirms it is
    // this one.
    auto live = k_.property_indexes().back();
    ASSERT_EQ(live->name(), c.name);
    // Writes a real file, so the limit is tested against the file system and not only against the
    // number in the message.
    auto written = live->checkpoint(saved.path());
    EXPECT_TRUE(written) << written.error().to_string();
  }
}

TEST_F(Catalog, OpenRemovesDroppingAndRebuildsUnfinishedDeclarations) {
  const KOID a = add("item", {{"sku", Value::text("A")}});
  const std::vector<std::string> sku = {"sku"};
  ASSERT_TRUE(k_.catalog_create_index("gone", "item", sku));
  // This entry has no state at all. The listing reads that as declared, and the next open
  // therefore builds it just like an entry whose build was cut short.
  ASSERT_TRUE(k_.write_catalog_row({{"kind", Value::text("index")}, {"name", Value::text("stateless")},
                                    {"type_name", Value::text("item")}, {"properties", Value::list({Value::text("sku")})}}));
  PropertyMap dropping = entry("index", "gone").properties;
  dropping["state"] = Value::text("dropping");
  rewrite("index", "gone", dropping);
  // Taken while the entry can still be found by name. After the reopen only the KOID leads to the
  // deleted object.
  const KOID gone = entry("index", "gone").koid;
  EXPECT_EQ(k_.catalog_list_indexes()->at(1).state, IndexState::Declared);

  Kernel reopened = reopen();
  auto list = reopened.catalog_list_indexes();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<catalog::IndexDecl>{{"stateless", "item", sku, IndexState::Ready}}));
  auto head = reopened.repository().get_head(gone);
  ASSERT_TRUE(head && *head);
  // Dropping does not erase the object: it commits a further version marked Deleted, so the head
  // and the events stay readable.
  EXPECT_EQ((*head)->lifecycle, model::LifecycleState::Deleted);
  const auto events = reopened.repository().scan_events().value();
  const auto drop = std::ranges::find_if(events, [&](const model::KnowledgeEvent& ev) {
    // The object has an event for each of its versions, so the version of the head picks out the
    // drop and not the creation or the rewrite.
    return ev.koid == gone && ev.version == (*head)->version;
  });
  ASSERT_NE(drop, events.end());
  EXPECT_EQ(drop->kind, model::EventKind::Forgotten);
  // The removal happened during the open, without a caller, so the event names the system as
  // origin and principal.
  EXPECT_EQ(drop->origin, model::Origin::system());
  EXPECT_EQ(drop->principal, "zelkor:system");
  auto reg = reopened.property_indexes();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]->name(), "stateless");
  EXPECT_EQ(reg[0]->state(), IndexState::Ready);
  const Value probe[] = {Value::text("A")};
  EXPECT_EQ(*reg[0]->scan_eq(probe), std::vector<KOID>{a});
  // Removing it again finds nothing.
  auto twice = reopened.catalog_drop_entry("index", "gone");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "INVALID_OBJECT: catalog entry 'index' 'gone' not found");
}

TEST_F(Catalog, CorruptDeclarationsFailTheListingAndTheOpen) {
  // Gives a declaration that is valid apart from the overrides, so each case fails for the one
  // property it changes. The absent state is no error in itself.
  const auto base = [](PropertyMap extra) {
    PropertyMap p{{"kind", Value::text("index")}, {"name", Value::text("i")}, {"type_name", Value::text("t")},
                  {"properties", Value::list({Value::text("a")})}};
    // Plain insert would keep the value already in the map, and overrides of name, type_name or
    // properties would have no effect.
    for (auto& [k, v] : extra) p.insert_or_assign(k, v);
    return p;
  };
  // A row without a usable name can't be quoted by name, so its message differs from the others. A
  // null type_name counts as missing, a single Text does not pass as a list of one, and states are
  // matched with their case, so "Ready" is unknown.
  const struct {
    PropertyMap props;
    const char* error;
  } cases[] = {
      {base({{"name", Value::integer(1)}}), "STORE: catalog index row corrupt: missing name"},
      {base({{"type_name", Value::null()}}), "STORE: catalog index 'i' corrupt: missing type_name"},
      {base({{"properties", Value::text("a")}}), "STORE: catalog index 'i' corrupt: properties must be a list"},
      {base({{"properties", Value::list({Value::text("a"), Value::integer(7)})}}),
       "STORE: catalog index 'i' corrupt: property Int(7)"},
      {base({{"state", Value::integer(2)}}), "STORE: catalog index 'i' corrupt: state Int(2)"},
      {base({{"state", Value::text("Ready")}}), "STORE: catalog index 'i' corrupt: unknown state 'Ready'"},
  };
  for (const auto& c : cases) {
    // The store is replaced before reopen(), which opens whatever store_ points to. Each case thus
    // sees only its own corrupt row and not the one from the case before.
    store_ = std::make_shared<MemoryStore>();
    k_ = reopen();
    // Entries of other kinds are never examined beyond their kind.
    ASSERT_TRUE(k_.write_catalog_row({{"kind", Value::text("statistics")}, {"name", Value::integer(5)}}));
    // Writing a row does not check it as a declaration; only reading it back does. That is what
    // allows these rows to be stored.
    ASSERT_TRUE(k_.write_catalog_row(c.props));
    auto list = k_.catalog_list_indexes();
    ASSERT_FALSE(list) << c.error;
    EXPECT_EQ(list.error().to_string(), c.error);
    EXPECT_EQ(open_error(), c.error);
  }
  // The helper can add or replace properties but not remove one, so the absent list is made by
  // hand. It gives the same message as a value that is not a list.
  auto missing = base({});
  missing.erase("properties");
  store_ = std::make_shared<MemoryStore>();
  k_ = reopen();
  ASSERT_TRUE(k_.write_catalog_row(missing));
  EXPECT_EQ(k_.catalog_list_indexes().error().to_string(),
            "STORE: catalog index 'i' corrupt: properties must be a list");
}

TEST_F(Catalog, AFailedLoadLeavesTheRegistryAsItWas) {
  const std::vector<std::string> sku = {"sku"};
  ASSERT_TRUE(k_.catalog_create_index("kept", "item", sku));
  const auto before = k_.property_indexes();
  // The store now holds one good and one bad declaration. The load has to refuse both together
  // instead of registering the good one again or dropping it from the registry.
  ASSERT_TRUE(k_.write_catalog_row({{"kind", Value::text("index")}, {"name", Value::text("bad")}}));
  auto r = catalog::load_property_indexes(k_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "STORE: catalog index 'bad' corrupt: missing type_name");
  // The registry hands out pointers, so equality here means the very same index objects and not
  // just equal names.
  EXPECT_EQ(k_.property_indexes(), before);
}

TEST_F(Catalog, NamesNotDeclaredAreRefused) {
  EXPECT_EQ(k_.rebuild_index("nope").error().to_string(), "INVALID_OBJECT: index 'nope' not found");
  EXPECT_EQ(k_.set_index_state("nope").error().to_string(), "INVALID_OBJECT: catalog index 'nope' not found");
  EXPECT_EQ(k_.catalog_drop_entry("index", "nope").error().to_string(),
            "INVALID_OBJECT: catalog entry 'index' 'nope' not found");
}

TEST_F(Catalog, UpdateCarriesTheVersionRead) {
  // Read at version 1. The rewrite below commits version 2 although the properties are the same,
  // so an update that still starts from version 1 must be refused, or it would silently replace a
  // version its caller has not seen.
  const auto stale = entry("version", "catalog");
  rewrite("version", "catalog", catalog::version_props());
  auto r = k_.update_catalog_row(stale, catalog::version_props());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), model::ErrorCode::VersionConflict);
}

TEST_F(Catalog, ConcurrentCreationsOfOneEntryLetExactlyOneThrough) {
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Looking for an existing entry and writing the new one must be a single step. With a gap
      // between them, two threads could both find nothing and both write.
      auto r = k_.catalog_create_entry("statistics", "T", {{"row_count", Value::integer(1)}});
      if (r) {
        ++ok;
      } else if (r.error().to_string() == "INVALID_OBJECT: catalog entry 'statistics' 'T' already exists") {
        // Counted by the exact message, so a thread that fails for another reason is in neither
        // counter and the totals of 1 and 7 no longer hold.
        ++exists;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), 7);
  // The counters only show what the callers were told; this counts the entries that are really
  // stored.
  int found = 0;
  const auto rows = k_.scan_catalog_rows().value();
  for (const auto& ko : rows) found += ko.properties.contains("row_count") ? 1 : 0;
  EXPECT_EQ(found, 1);
}

TEST_F(Catalog, AFailedBuildStaysDeclaredUntilASameShapeRebuild) {
  auto faulty = std::make_shared<FailAfterWriteStore>(store_);
  // Every write goes through this kernel alone from here on.
  Kernel k = testing::open_kernel(faulty, clock_);
  const KOID a = add_to(k, "item", {{"sku", Value::text("A")}});
  // Armed after the item is committed. The next batch is then the one that stores the declaration,
  // and the first scan after it, made by the build, fails.
  faulty->armed = true;
  const std::vector<std::string> sku = {"sku"};
  auto r = k.catalog_create_index("by_sku", "item", sku);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "STORE: zelkor-v2: io: injected scan failure");
  faulty->armed = false;
  // Both flags have to be cleared: with failing still set, the listing and the rebuild below could
  // not scan the store.
  faulty->failing = false;
  EXPECT_EQ(k.catalog_list_indexes()->at(0).state, IndexState::Declared);
  auto live = k.property_indexes();
  ASSERT_EQ(live.size(), 1u);
  // The stored entry and the live index differ here: the entry still says declared, while the
  // registered index stopped in the middle of its build. The rebuild has to bring both to ready.
  EXPECT_EQ(live[0]->state(), IndexState::Building);

  ASSERT_TRUE(k.rebuild_index("by_sku"));
  // Read through the pointer taken before the rebuild: the registered index itself is filled, so
  // holders of it see the result without asking the registry again.
  EXPECT_EQ(live[0]->state(), IndexState::Ready);
  EXPECT_EQ(k.catalog_list_indexes()->at(0).state, IndexState::Ready);
  const Value probe[] = {Value::text("A")};
  EXPECT_EQ(*live[0]->scan_eq(probe), std::vector<KOID>{a});
  // A rebuild of a ready index records nothing more.
  const uint64_t seq = *k.repository().current_seq();
  ASSERT_TRUE(k.rebuild_index("by_sku"));
  EXPECT_EQ(*k.repository().current_seq(), seq);
}

// Writes every batch, but reports a failure when told to, as a write that
// reached the store and failed after it.
class WrittenButFailedStore final : public testing::HeadCountingStore {
 public:
  using HeadCountingStore::HeadCountingStore;
  bool fail = false;

  model::Result<void> write_batch(const storage::WriteBatch& batch) override {
    // The batch goes to the store first, so a failure reported below leaves its rows in place
    // while the kernel is told that the commit failed.
    ZK_CHECK(HeadCountingStore::write_batch(batch));
    if (fail) return std::unexpected(model::KError::store("zelkor-v2: io: injected failure after the write"));
    return {};
  }
};

// The catalog is read from the objects the kernel knows may hold an entry,
// not from every head: over random commits (entries made, updated, retyped
// in and out of the catalog, forgotten, some writes failing after they
// reached the store) and reopens with and without the state a clean close
// records, it finds what reading every head finds, reading only the heads
// of catalog objects.
TEST(CatalogObjects, TheListedObjectsHoldWhatEveryHeadHolds) {
  auto clock = std::make_shared<ManualClock>(1'700'000'000'000);
  auto store = std::make_shared<WrittenButFailedStore>(std::make_shared<MemoryStore>());
  Kernel k = testing::open_kernel(store, clock);
  // The fixed seed repeats the same sequence of steps on every run, so a step number in a failure
  // message can be reproduced.
  std::mt19937 rng(47);
  // Catalog objects are recognized by the prefix "zelkor:catalog". The third spelling goes beyond
  // it and the fourth stops one letter short, so both sides of the match are exercised. The exact
  // type is listed twice to be drawn in two of five cases.
  static const char* const kTypes[] = {"zelkor:catalog", "zelkor:catalog", "zelkor:catalogue", "zelkor:catalo",
                                       "note"};
  std::vector<model::KnowledgeObject> made;
  // Objects whose last write since the open was reported failed.
  std::set<KOID> failed;
  size_t entries_seen = 0;
  for (int step = 0; step < 400; ++step) {
    model::KnowledgeObject ko;
    if (made.empty() || rng() % 2 == 0) {
      ko = testing::make_object(k.new_koid(), kTypes[rng() % 5]);
      ko.metadata.tenant = "zelkor:catalog";
    } else {
      // A later version of an earlier object, perhaps of another type.
      const KOID koid = made[rng() % made.size()].koid;
      // The head comes from the store and not from the copies in made, which can hold several
      // versions of one object and lack what the commit filled in. A write reported as failed is
      // there too, so the next version number follows it.
      auto head = k.head_object(koid);
      ASSERT_TRUE(head && *head);
      ko = **head;
      ko.version += 1;
      if (rng() % 3 == 0) ko.metadata.type_name = kTypes[rng() % 5];
      ko.history.clear();
    }
    ko.properties = {{"kind", Value::text("k" + std::to_string(rng() % 3))}, {"name", Value::integer(step)}};
    ko.lifecycle = rng() % 4 == 0 ? model::LifecycleState::Deleted : model::LifecycleState::Active;
    store->fail = rng() % 8 == 0;
    if (store->fail) {
      failed.insert(ko.koid);
    } else {
      failed.erase(ko.koid);
    }
    {
      // The lock lives only in this block, so it is released before the kernel is replaced or the
      // catalog is scanned below.
      auto lock = k.lock_pipeline();
      auto r = k.commit_version(lock, testing::version_commit(ko));
      ASSERT_EQ(r.has_value(), !store->fail) << step;
    }
    store->fail = false;
    made.push_back(ko);
    if (rng() % 40 == 0) {
      if (rng() % 2 == 0) {
        // About half of the reopens find the recorded state and half have to do without it; both
        // must lead to the same listing.
        ASSERT_TRUE(k.record_open_state());
      }
      clock->advance(1);
      k = testing::open_kernel(store, clock);
      // Opening works from what the store holds, where those writes are either present or not, so
      // none of them is in doubt any longer.
      failed.clear();
    }
    // Reset directly before the listing, and copied directly after it, so that neither the open
    // nor the comparison scan adds to the count.
    store->head_reads = 0;
    auto listed = k.scan_catalog_rows();
    ASSERT_TRUE(listed) << listed.error().to_string();
    const int reads = store->head_reads;
    auto heads = k.repository().live_head_types();
    ASSERT_TRUE(heads);
    auto every = k.scan_catalog_rows(*heads);
    ASSERT_TRUE(every);
    ASSERT_EQ(*listed, *every) << step;
    entries_seen += every->size();
    size_t catalog_heads = 0;
    for (const auto& h : *heads) catalog_heads += h.type && h.type->starts_with("zelkor:catalog");
    // Besides the live entries, only objects whose write failed may be read.
    EXPECT_LE(static_cast<size_t>(reads), catalog_heads + failed.size()) << step;
  }
  // Guards against a comparison of empty lists: over 400 steps this needs more than five entries
  // on average.
  EXPECT_GT(entries_seen, 2000u);
}

// A child declares an index over a real store, its build fails, and it ends
// without any cleanup; the next opening builds the declaration.
TEST(CatalogCrash, ReopenRebuildsADeclarationLeftUnbuilt) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(1'700'000'000'000);
  const auto child = zelkor::testing::run_forked([&]() -> int {
    // Ends without unwinding: nothing is closed or cleaned up.
    auto store = testing::open_test_store(dir.path());
    // Each way to end has its own code: 2 for the store, 3 for the kernel, 4 for a commit and 5
    // for a declaration that succeeded although its build should fail. Only the expected failure
    // gives 0.
    if (!store) ::_exit(2);
    auto faulty = std::make_shared<FailAfterWriteStore>(store);
    auto k = Kernel::open(faulty, clock, 7, index::index_layer());
    if (!k) ::_exit(3);
    for (const char* sku : {"A", "B", "A"}) {
      model::KnowledgeObject ko = testing::make_object(k->new_koid(), "item");
      ko.properties = {{"sku", Value::text(sku)}};
      auto lock = k->lock_pipeline();
      if (!k->commit_version(lock, testing::version_commit(std::move(ko)))) ::_exit(4);
    }
    // The items are stored before arming, so the declaration's own batch is what starts the scan
    // failures and the entry stays behind without an index.
    faulty->armed = true;
    const std::vector<std::string> sku = {"sku"};
    ::_exit(k->catalog_create_index("by_sku", "item", sku) ? 5 : 0);
  });
  ASSERT_EQ(child.exit_code, 0);

  // Opened only after the child has ended, and without the failing wrapper, so the build started
  // by the open can finish.
  auto store = testing::open_test_store(dir.path());
  ASSERT_TRUE(store);
  Kernel k = testing::open_kernel(store, clock);
  auto list = k.catalog_list_indexes();
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().state, IndexState::Ready);
  auto live = k.property_indexes();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->state(), IndexState::Ready);
  const Value a[] = {Value::text("A")};
  const Value b[] = {Value::text("B")};
  EXPECT_EQ(live[0]->scan_eq(a)->size(), 2u);
  EXPECT_EQ(live[0]->scan_eq(b)->size(), 1u);
  // The version row is commit 1, the items are 2 to 4, the declaration is 5 and the ready record
  // is 6. The index was built from the store as of 5, one below the current sequence.
  EXPECT_EQ(live[0]->applied_seq(), *k.repository().current_seq() - 1) << "built before its ready record";
}

}  // namespace
}  // namespace zelkor::kernel
