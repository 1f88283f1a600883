// A writer that reads the term index ahead, finishes each segment behind
// its worker and compresses its doc stores in place, with "default" run as
// one stream, writes the same files as the plain writer with "default" as
// its chain of three pieces: random documents in one segment, in a few and
// in one per document.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarlen/directory/mmap_directory.h"
#include "quarlen/indexer/index_writer.h"
#include "quarlen/indexer/merge_policy.h"
#include "quarlen/support/canonical_files.h"
#include "quarlen/tokenizer/registry.h"
#include "support/temp_dir.h"
#include "writer_test_index.h"

namespace zelkor::quarlen::indexer {
namespace {

namespace fs = std::filesystem;
using namespace wtest;

// Words of every kind the analysis treats apart: plain, upper case, joined
// by separators, beyond ASCII, at and above the 40-byte limit.
const std::vector<std::string> kOptionWords = {"kiwi",
                                               "apple",
                                               "Apple",
                                               "a",
                                               "7",
                                               "x-ray",
                                               "it's",
                                               "Straße",
                                               "ΣΑΣ",
                                               "中文",
                                               "İstanbul",
                                               "emoji😀x",
                                               std::string(39, 'q'),
                                               std::string(40, 'r'),
                                               "naïve",
                                               "w1",
                                               "w2",
                                               "w3",
                                               "w4",
                                               "w5",
                                               "w6",
                                               "w7",
                                               "w8",
                                               "w9"};

std::vector<CompactDoc> option_docs(uint32_t seed, size_t count, size_t max_words) {
  std::mt19937 rng(seed);
  std::vector<CompactDoc> docs;
  for (size_t i = 0; i < count; ++i) {
    std::string body;
    const size_t n = rng() % 5 == 0 ? rng() % 2 : rng() % max_words;  // empty and one-word texts too
    for (size_t w = 0; w < n; ++w) {
      if (w) body += ' ';
      body += rng() % 3 ? "w" + std::to_string(rng() % 3000) : kOptionWords[rng() % kOptionWords.size()];
    }
    // Some documents hold their values out of field order, or two texts.
    const std::string key = "k" + std::to_string(i);
    CompactDoc d;
    switch (rng() % 3) {
      case 0:
        d = keyed_doc(key, body);
        break;
      case 1:
        EXPECT_TRUE(d.append_field_value(kBody, ReferenceValueLeaf(std::string_view(body))));
        EXPECT_TRUE(d.append_field_value(kKey, ReferenceValueLeaf(std::string_view(key))));
        break;
      default:
        EXPECT_TRUE(d.append_field_value(kBody, ReferenceValueLeaf(std::string_view("Second, TEXT"))));
        EXPECT_TRUE(d.append_field_value(kKey, ReferenceValueLeaf(std::string_view(key))));
        EXPECT_TRUE(d.append_field_value(kBody, ReferenceValueLeaf(std::string_view(body))));
        break;
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// Background merges would make the folders differ from run to run.
class NoOptionMerges final : public MergePolicy {
 public:
  std::string debug() const override { return "NoMerges"; }
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override { return {}; }
};

void write_option_index(const fs::path& dir, const std::vector<CompactDoc>& docs, size_t budget, bool fast) {
  fs::create_directories(dir);
  auto mmap = MmapDirectory::open(dir);
  ASSERT_TRUE(mmap);
  IndexBuilder builder;
  builder.schema(writer_schema());
  if (!fast) {
    TokenizerManager chain = TokenizerManager::default_manager();
    chain.register_analyzer("default", default_analyzer_chain());
    builder.tokenizers(chain);
  }
  auto index = builder.create(mmap->box_clone());
  ASSERT_TRUE(index) << index.error().to_string();
  auto w = writer_with_options(
      *index,
      WriterOptions{.memory_budget = budget,
                    .finish_behind = fast,
                    .read_ahead = fast,
                    .analyse_in_caller = fast,
                    .compress_in_place = fast});
  ASSERT_TRUE(w) << w.error().to_string();
  w->segment_updater().set_merge_policy(std::make_shared<NoOptionMerges>());
  // Deletes between the adds: of documents in earlier segments, in the
  // filling one and in none.
  std::mt19937 rng(static_cast<uint32_t>(docs.size()));
  for (size_t i = 0; i < docs.size(); ++i) {
    ASSERT_TRUE(w->add_document(docs[i]));
    if (rng() % 7 == 0) {
      ASSERT_TRUE(w->delete_term(key_term("k" + std::to_string(rng() % (i + 2)))));
    }
  }
  ASSERT_TRUE(w->commit());
}

TEST(WriterOptions, FastWriterWritesThePlainWritersFiles) {
  struct Case {
    const char* what;
    size_t docs;
    size_t max_words;
    size_t budget;
    size_t min_segments;
  };
  const std::vector<Case> cases = {
      {"one segment", 300, 200, kMemoryBudgetPerWorker, 1},
      {"a few segments", 500, 3000, 4'500'000, 2},
      {"a segment per document", 12, 50, kFlushMargin + 50'000, 8},
  };
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, seed {}", c.what, seed));
      testing::TempDir tmp;
      const auto docs = option_docs(seed, c.docs, c.max_words);
      write_option_index(tmp / "fast", docs, c.budget, true);
      write_option_index(tmp / "plain", docs, c.budget, false);
      qtest::expect_same_files(tmp / "fast", tmp / "plain");
      size_t segments = 0;
      for (const auto& e : fs::directory_iterator(tmp / "fast")) segments += e.path().extension() == ".store";
      EXPECT_GE(segments, c.min_segments);
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::indexer
