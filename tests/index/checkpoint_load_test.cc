// The start of the indexes at open: from the checkpoint when every file of
// it is the one it wrote, else from the whole journal.

#include "index/checkpoint_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "index/checkpoint_files.h"
#include "index/index_fixture.h"
#include "index/property_index.h"
#include "support/koid.h"

namespace zelkor::index {
namespace {

namespace fs = std::filesystem;
using kernel::Kernel;
using model::KOID;
using model::Value;
using testing::head;

KOID text_item_koid(uint32_t n) { return zelkor::testing::numbered_koid(0x31, n); }

// Writes `count` items from `first` on, titled by their parity, none with
// an embedding.
void write_text_items(const Kernel& k, uint32_t first, uint32_t count) {
  for (uint32_t n = first; n < first + count; ++n) {
    model::KnowledgeObject ko = kernel::testing::make_object(text_item_koid(n), "item");
    ko.lifecycle = model::LifecycleState::Active;
    ko.properties = {{"title", Value::text(n % 2 ? "alpha" : "beta")},
                     {"sku", Value::text("s" + std::to_string(n % 3))}};
    kernel::testing::commit(k, std::move(ko));
  }
}

struct TextAndSkuAnswers {
  std::vector<std::vector<KOID>> text, properties;
  friend bool operator==(const TextAndSkuAnswers&, const TextAndSkuAnswers&) = default;
};

TextAndSkuAnswers text_and_sku_answers(const Kernel& k, const IndexMaintainer& m) {
  TextAndSkuAnswers a;
  for (const char* word : {"alpha", "beta"}) {
    std::vector<KOID> koids;
    for (const auto& hit : m.text()->search({word}, 1000).value_or(std::vector<TextHit>{})) koids.push_back(hit.koid);
    std::ranges::sort(koids);
    a.text.push_back(std::move(koids));
  }
  for (const auto& index : k.property_indexes()) {
    for (const char* sku : {"s0", "s1", "s2"}) {
      const Value probe[] = {Value::text(sku)};
      a.properties.push_back(*index->scan_eq(probe));
    }
  }
  return a;
}

class CheckpointLoadTest : public testing::IndexFixture {
 protected:
  void SetUp() override {
    const std::string props[] = {"sku"};
    ASSERT_TRUE(k_.catalog_create_index("by_sku", "item", props));
    write_text_items(k_, 1, 40);
    auto first = open_indexes(k_);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->replayed_at_start(), head(k_));  // no checkpoint yet: all of it
    ASSERT_TRUE(first->stop());
    ASSERT_TRUE(first->checkpoint(k_, ckpt_));
  }
};

// No object has an embedding, so the vector index never got a dimension:
// its checkpoint is used all the same, and nothing is replayed.
TEST_F(CheckpointLoadTest, AStoreWithoutEmbeddingsRestartsWithoutReplay) {
  Kernel restarted = reopen();
  auto m = open_indexes(restarted);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->replayed_at_start(), 0u);
  EXPECT_EQ(m->applied_seq(), head(restarted));
  EXPECT_EQ(m->vector_dim(), 0u);

  // The first embedding after such a restart fixes the dimension.
  std::vector<float> v{1, 0};
  m->vectors()->upsert(text_item_koid(99), "m", v);
  EXPECT_EQ(m->vector_dim(), 2u);
  ASSERT_EQ(m->vectors()->search(v, 5, std::nullopt).size(), 1u);

  Kernel replayed = reopen();
  fs::remove_all(ckpt_);
  auto full = open_indexes(replayed);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->replayed_at_start(), head(replayed));
  EXPECT_EQ(text_and_sku_answers(restarted, *m), text_and_sku_answers(replayed, *full));
  EXPECT_FALSE(text_and_sku_answers(replayed, *full).text[0].empty());
}

// A checkpoint with any file that is not the one it wrote is not used at
// all: the start replays the whole journal, and answers as that replay.
TEST_F(CheckpointLoadTest, AnyFileNotTheCheckpointsOwnMeansAFullReplay) {
  write_text_items(k_, 41, 10);  // after the water mark
  const auto flip = [](const fs::path& p) {
    std::string bytes = *read_file(p);
    bytes[bytes.size() / 2] ^= 0x20;
    ASSERT_FALSE(write_file(p, bytes));
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"property file", [&](const fs::path& c) { flip(checkpoint_file(c / "properties", "by_sku")); }},
      {"property file deleted", [](const fs::path& c) { fs::remove(checkpoint_file(c / "properties", "by_sku")); }},
      {"vector meta", [&](const fs::path& c) { flip(c / "vectors" / "meta.json"); }},
      {"text meta", [&](const fs::path& c) { flip(c / "text" / "meta.json"); }},
      {"digest list deleted", [](const fs::path& c) { fs::remove(c / "digests.txt"); }},
      {"a file added", [](const fs::path& c) { ASSERT_FALSE(write_file(c / "text" / "extra", "")); }},
  };
  zelkor::testing::TempDir copies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = copies / c.name;
    fs::copy(ckpt_, copy, fs::copy_options::recursive);
    c.damage(copy);
    Kernel restarted = reopen();
    auto m = open_indexes(restarted, copy);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->replayed_at_start(), head(restarted));
    EXPECT_EQ(m->applied_seq(), head(restarted));

    Kernel replayed = reopen();
    auto full = open_indexes(replayed, copies / "none");
    ASSERT_TRUE(full);
    EXPECT_EQ(text_and_sku_answers(restarted, *m), text_and_sku_answers(replayed, *full));
  }
  // The undamaged checkpoint replays only what followed it.
  Kernel restarted = reopen();
  auto m = open_indexes(restarted);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->replayed_at_start(), 10u);
}

}  // namespace
}  // namespace zelkor::index
