// The text index's checkpoint written fast against the literal way: the
// same files, and loaded back the same answers with the same scores to the
// bit, over random corpora that hold empty and one-token sets, tokens
// beyond ASCII, tokens the analysis splits, folds or drops, and objects
// forgotten or replaced.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <random>
#include <thread>

#include "index/quarlen_text_index.h"
#include "quarlen/support/canonical_files.h"
#include "support/koid.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

namespace fs = std::filesystem;
using Writer = QuarlenTextIndex::CheckpointWriter;

const std::vector<std::string> kCheckpointTokens = {"kiwi",
                                                    "apple",
                                                    "Apple",
                                                    "a",
                                                    "7",
                                                    "x-ray",
                                                    "it's",
                                                    "straße",
                                                    "ΣΑΣ",
                                                    "σας",
                                                    "中文",
                                                    "i̇stanbul",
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
                                                    "w8"};

model::TokenSet checkpoint_tokens(std::mt19937& rng) {
  model::TokenSet out;
  switch (rng() % 6) {
    case 0:
      return out;  // an empty set
    case 1:
      out.insert(kCheckpointTokens[rng() % kCheckpointTokens.size()]);
      return out;
    default:
      break;
  }
  for (size_t i = 0, n = rng() % 40; i < n; ++i) {
    out.insert(rng() % 2 ? kCheckpointTokens[rng() % kCheckpointTokens.size()] : "t" + std::to_string(rng() % 300));
  }
  return out;
}

model::KOID checkpoint_koid(std::mt19937& rng) {
  return zelkor::testing::numbered_koid(0xc7, static_cast<uint8_t>(rng() % 200));
}

// Batches, single writes and removals, as the maintainer and callers send.
void fill(QuarlenTextIndex& t, std::mt19937& rng) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::pair<model::KOID, model::TokenSet>> batch;
    for (size_t i = 0, n = 1 + rng() % 12; i < n; ++i) batch.emplace_back(checkpoint_koid(rng), checkpoint_tokens(rng));
    ASSERT_TRUE(t.upsert_many(batch));
    ASSERT_TRUE(t.upsert(checkpoint_koid(rng), checkpoint_tokens(rng)));
    const std::vector<model::KOID> gone = {checkpoint_koid(rng), checkpoint_koid(rng)};
    ASSERT_TRUE(t.remove_many(gone));
    if (round % 4 == 0) {
      ASSERT_TRUE(t.remove(checkpoint_koid(rng)));
    }
  }
}

// Every hit of the query, with its score's bits.
std::vector<std::pair<model::KOID, uint32_t>> scored(const QuarlenTextIndex& t, const model::TokenSet& query) {
  auto hits = t.search(query, std::numeric_limits<size_t>::max());
  EXPECT_TRUE(hits) << hits.error().to_string();
  std::vector<std::pair<model::KOID, uint32_t>> out;
  if (hits) {
    for (const auto& h : *hits) out.emplace_back(h.koid, std::bit_cast<uint32_t>(h.score));
  }
  return out;
}

void expect_same_answers(const fs::path& a, const fs::path& b, std::mt19937& rng) {
  auto la = QuarlenTextIndex::load(a);
  auto lb = QuarlenTextIndex::load(b);
  ASSERT_TRUE(la && lb);
  EXPECT_EQ((*la)->len(), (*lb)->len());
  std::vector<model::TokenSet> queries;
  for (const auto& token : kCheckpointTokens) queries.push_back({token});
  for (int i = 0; i < 30; ++i) queries.push_back({"t" + std::to_string(rng() % 300), "w" + std::to_string(rng() % 9)});
  for (const auto& q : queries) {
    SCOPED_TRACE(*q.begin());
    EXPECT_EQ(scored(**la, q), scored(**lb, q));
  }
}

TEST(QuarlenTextCheckpoint, TheFastWriterWritesTheLiteralFiles) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    zelkor::testing::TempDir tmp;
    auto t = QuarlenTextIndex::make();
    ASSERT_TRUE(t);
    fill(**t, rng);
    ASSERT_TRUE((*t)->checkpoint_with(tmp / "fast", Writer::kFast));
    ASSERT_TRUE((*t)->checkpoint_with(tmp / "literal", Writer::kLiteral));
    quarlen::qtest::expect_same_files(tmp / "fast", tmp / "literal");
    expect_same_answers(tmp / "fast", tmp / "literal", rng);

    // A loaded index reads its documents back from the loaded copy.
    auto back = QuarlenTextIndex::load(tmp / "fast");
    ASSERT_TRUE(back);
    fill(**back, rng);
    ASSERT_TRUE((*back)->checkpoint_with(tmp / "fast2", Writer::kFast));
    ASSERT_TRUE((*back)->checkpoint_with(tmp / "literal2", Writer::kLiteral));
    quarlen::qtest::expect_same_files(tmp / "fast2", tmp / "literal2");
  }
}

// Written into a folder reached through a descriptor, as a release writes
// its staging folder, while the folder above it is moved away and back
// again and again: every file lands in the folder held, and the checkpoint
// loads whole from where the folder ends.
TEST(QuarlenTextCheckpoint, AFolderMovedWhileItIsWrittenGetsTheWholeCheckpoint) {
  zelkor::testing::TempDir tmp;
  auto t = QuarlenTextIndex::make();
  ASSERT_TRUE(t);
  std::mt19937 rng(11);
  std::vector<std::pair<model::KOID, model::TokenSet>> batch;
  for (uint32_t i = 0; i < 20000; ++i) batch.emplace_back(zelkor::testing::numbered_koid(0xd1, i), checkpoint_tokens(rng));
  ASSERT_TRUE((*t)->upsert_many(batch));
  fs::create_directories(tmp / "a" / "staging");
  const int fd = ::open((tmp / "a" / "staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop = false;
  std::atomic<int> moves = 0;
  std::thread mover([&] {
    while (!stop) {
      fs::rename(tmp / "a", tmp / "b");
      fs::rename(tmp / "b", tmp / "a");
      ++moves;
    }
  });
  auto written = (*t)->checkpoint(fs::path(fmt::format("/proc/self/fd/{}", fd)) / "text");
  stop = true;
  mover.join();
  ::close(fd);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_GT(moves, 0);
  auto back = QuarlenTextIndex::load(tmp / "a" / "staging" / "text");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ((*back)->len(), (*t)->len());
  for (const auto& token : kCheckpointTokens) {
    SCOPED_TRACE(token);
    EXPECT_EQ(scored(**back, {token}), scored(**t, {token}));
  }
}

}  // namespace
}  // namespace zelkor::index
