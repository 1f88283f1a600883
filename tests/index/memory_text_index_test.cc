/*
 * Checks ranking, updates, removal and the checkpoint format of an in-memory text index. Most
 * ranking and removal tests start from five documents of three tokens each, so that document
 * length cannot disturb the order, and compare the koids a search returns with an exact list. The
 * checkpoint tests save to a temporary directory, load again and compare both the encoded bytes
 * and the search answers. A seeded mutation run then edits an encoded index, usually repairs its
 * checksum, and requires the decoder to refuse the bytes or reproduce them exactly.
 */
#include "index/memory_text_index.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>

#include "index/checkpoint_files.h"
#include "storage/fuzz_iters.h"
#include "support/temp_dir.h"

namespace zelkor::index {
namespace {

// Test koids differ only in their last byte, so they sort by n, which the tie checks rely on.
model::KOID koid(uint8_t n) {
  model::KOID k;
  k.bytes[15] = n;
  return k;
}

std::vector<model::KOID> koids_of(const std::vector<TextHit>& hits) {
  std::vector<model::KOID> out;
  for (const auto& h : hits) out.push_back(h.koid);
  return out;
}

// A failed search is recorded as a test failure and then yields an empty list, so a check that
// expects no hits cannot hide it.
std::vector<model::KOID> search(const MemoryTextIndex& index, const model::TokenSet& tokens, size_t k = 100) {
  auto hits = index.search(tokens, k);
  EXPECT_TRUE(hits.has_value());
  return hits ? koids_of(*hits) : std::vector<model::KOID>{};
}

// Documents of equal length, so only which query tokens they hold decides.
std::shared_ptr<MemoryTextIndex> fixture() {
  auto index = MemoryTextIndex::make();
  std::vector<std::pair<model::KOID, model::TokenSet>> docs = {
      {koid(5), {"apple", "x1", "x2"}},      // one token
      {koid(3), {"apple", "pear", "x3"}},    // both tokens
      {koid(4), {"pear", "x4", "x5"}},       // one token
      {koid(1), {"plum", "x6", "x7"}},       // neither
      {koid(2), {"apple", "pear", "x8"}},    // both tokens
  };
  EXPECT_TRUE(index->upsert_many(docs).has_value());
  return index;
}

TEST(MemoryTextIndex, DocumentsWithBothTokensRankFirstAndTiesFollowKoidOrder) {
  auto index = fixture();
  // "apple" and "pear" are each held by three documents: equal weight, so
  // the one-token documents tie too.
  EXPECT_EQ(search(*index, {"apple", "pear"}), (std::vector{koid(2), koid(3), koid(4), koid(5)}));
}

TEST(MemoryTextIndex, ReturnsOnlyDocumentsHoldingATokenAndAtMostK) {
  auto index = fixture();
  EXPECT_EQ(search(*index, {"plum", "nothing"}), (std::vector{koid(1)}));
  EXPECT_TRUE(search(*index, {"nothing"}).empty());
  EXPECT_TRUE(search(*index, {}).empty());
  // Four documents match; the limit of 3 cuts koid(5), the last of the tied one-token documents.
  EXPECT_EQ(search(*index, {"apple", "pear"}, 3), (std::vector{koid(2), koid(3), koid(4)}));
  EXPECT_TRUE(search(*index, {"apple"}, 0).empty());
}

TEST(MemoryTextIndex, RepeatedKoidInOneBatchKeepsTheLastTokenSet) {
  auto index = MemoryTextIndex::make();
  std::vector<std::pair<model::KOID, model::TokenSet>> docs = {{koid(1), {"old"}}, {koid(1), {"new"}}};
  ASSERT_TRUE(index->upsert_many(docs).has_value());
  EXPECT_EQ(index->len(), 1u);
  EXPECT_TRUE(search(*index, {"old"}).empty());
  EXPECT_EQ(search(*index, {"new"}), (std::vector{koid(1)}));
}

TEST(MemoryTextIndex, SingleAndBatchRemovalsForgetTheDocuments) {
  auto index = fixture();
  ASSERT_TRUE(index->remove(koid(2)).has_value());
  // koid(9) was never stored: removing an unknown koid succeeds and changes nothing, so 5
  // documents less koid(2) and koid(3) leave 3.
  std::vector<model::KOID> gone = {koid(3), koid(9)};
  ASSERT_TRUE(index->remove_many(gone).has_value());
  EXPECT_EQ(index->len(), 3u);
  EXPECT_EQ(search(*index, {"apple", "pear"}), (std::vector{koid(4), koid(5)}));
  // A removed koid can be filed again. With one token against the three of koid(4), it now ranks
  // first for "pear" despite the equal match.
  ASSERT_TRUE(index->upsert(koid(2), {"pear"}).has_value());
  EXPECT_EQ(search(*index, {"pear"}).front(), koid(2));  // the shortest document
}

TEST(MemoryTextIndex, CheckpointRoundTripAnswersAlike) {
  testing::TempDir tmp;
  auto index = fixture();
  // Neither "a" nor "text" exists yet, so checkpoint has to create the whole path.
  ASSERT_TRUE(index->checkpoint(tmp / "a" / "text").has_value());
  auto loaded = MemoryTextIndex::load(tmp / "a" / "text");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ((*loaded)->len(), index->len());
  // Equal encodings also cover the tokens that the queries below never ask for.
  EXPECT_EQ((*loaded)->encode(), index->encode());
  for (model::TokenSet q : {model::TokenSet{"apple", "pear"}, {"plum"}, {"x4", "apple"}})
    EXPECT_EQ(*(*loaded)->search(q, 10), *index->search(q, 10));
}

TEST(MemoryTextIndex, ForeignOrEmptyDirectoryFailsToLoad) {
  testing::TempDir tmp;
  auto empty = MemoryTextIndex::load(tmp.path());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().code(), model::ErrorCode::Store);
  // What another text engine leaves: its own metadata, no file of ours.
  ASSERT_FALSE(write_file(tmp / "meta.json", "{\"segments\":[]}"));
  EXPECT_FALSE(MemoryTextIndex::load(tmp.path()).has_value());
  // A file of our name with another engine's bytes.
  ASSERT_FALSE(write_file(tmp / std::string(MemoryTextIndex::kFileName), "{\"segments\":[]}"));
  auto foreign = MemoryTextIndex::load(tmp.path());
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "memory text index file: not a memory text index");
}

// Fixes up the trailing checksum (most of the time) so that mutations
// reach the checks on the body.
void reseal(std::string& bytes, std::mt19937_64& rng) {
  // Under four bytes there is no checksum to replace. One time in four the stale one stays, so the
  // checksum test itself is exercised too.
  if (bytes.size() < 4 || rng() % 4 == 0) return;
  bytes.resize(bytes.size() - 4);
  const auto crc = static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  // The CRC goes back low byte first: 0x11223344 is appended as 44 33 22 11.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
}

// Every mutation either fails to decode or decodes to documents that encode
// back to the very same bytes.
TEST(MemoryTextIndex, DecoderRejectsOrRoundTripsMutatedFiles) {
  const std::string good = fixture()->encode();
  std::mt19937_64 rng(testing::fuzz_seed(17));
  const uint64_t iters = testing::fuzz_iters(20000);
  for (uint64_t i = 0; i < iters; ++i) {
    std::string bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: bytes[rng() % bytes.size()] = static_cast<char>(rng()); break;
        // The new size runs from 0 to the current size, so this cuts the tail, may empty the
        // string, or may change nothing.
        case 1: bytes.resize(rng() % (bytes.size() + 1)); break;
        default: bytes.insert(rng() % (bytes.size() + 1), 1, static_cast<char>(rng())); break;
      }
      // The next edit may take rng() % bytes.size(), which would divide by zero on an empty
      // string.
      if (bytes.empty()) bytes = "x";
    }
    reseal(bytes, rng);
    auto docs = MemoryTextIndex::decode(bytes);
    if (!docs) {
      EXPECT_EQ(docs.error().code(), model::ErrorCode::Store);
      continue;
    }
    auto again = MemoryTextIndex::make();
    std::vector<std::pair<model::KOID, model::TokenSet>> list(docs->begin(), docs->end());
    ASSERT_TRUE(again->upsert_many(list).has_value());
    // This allows one valid file per set of documents: if decode accepted a second spelling of the
    // same content, encoding it again would give other bytes.
    ASSERT_EQ(again->encode(), bytes) << "iteration " << i;
  }
}

}  // namespace
}  // namespace zelkor::index
