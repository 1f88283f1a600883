// Mutated footers, composite files and bitsets: nothing may crash or read
// outside the input, and whatever opens must keep its promises (a body that
// is a prefix of the file, streams that are the file's own bytes, elements in
// ascending order below max_value). Bounded by default; ZELKOR_FUZZ_ITERS
// raises the count and ZELKOR_FUZZ_SEED varies the inputs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarlen/common/bitset.h"
#include "quarlen/common/composite_file.h"
#include "quarlen/common/footer.h"
#include "quarlen/support/tail_mutation.h"
#include "storage/fuzz_iters.h"
#include "test_writer.h"

namespace zelkor::quarlen {
namespace {

using qtest::span_of;

// Flips cluster in the last 40 bytes, where the tables and trailers live.
std::string mutate(std::string s, std::mt19937_64& rng) { return qtest::mutate_tail(std::move(s), rng, 40, false); }

// The length runs from 0 to max_len inclusive, and bytes take any value including NUL, so callers
// must compare by length and not as C strings.
std::string random_text(std::mt19937_64& rng, size_t max_len) {
  std::string s(rng() % (max_len + 1), '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(FileFuzzTest, FooterExtraction) {
  std::mt19937_64 rng(testing::fuzz_seed(0xf00));
  for (uint64_t i = 0, n = testing::fuzz_iters(3000); i < n; ++i) {
    auto log = std::make_shared<qtest::WriterLog>();
    FooterProxy proxy(std::make_unique<qtest::TestWriter>(log));
    ASSERT_TRUE(proxy.write_all(span_of(random_text(rng, 40))));
    // The footer is written on termination, so the log holds a complete file only after this call.
    ASSERT_TRUE(proxy.terminate_ref());
    // One input in eight stays intact, which proves that the writer's own output opens; the rest
    // are mutated.
    const std::string file = i % 8 == 0 ? log->bytes : mutate(log->bytes, rng);
    auto got = extract_footer(FileSlice(file));
    // Compares the bytes instead of testing i, so a mutation that leaves the file unchanged must
    // open as well.
    if (file == log->bytes) {
      ASSERT_TRUE(got);
    }
    if (!got) continue;
    const size_t body = got->second.len();
    // Written as a sum because file.size() - 8 would wrap around for a file shorter than 8 bytes.
    ASSERT_LE(body + 8, file.size());
    ASSERT_EQ(got->second.read_all_bytes().value().as_string_view(), std::string_view(file).substr(0, body));
  }
}

TEST(FileFuzzTest, CompositeOpenAndLookup) {
  std::mt19937_64 rng(testing::fuzz_seed(0xc0));
  for (uint64_t i = 0, n = testing::fuzz_iters(3000); i < n; ++i) {
    auto log = std::make_shared<qtest::WriterLog>();
    CompositeWrite w(std::make_unique<qtest::TestWriter>(log));
    std::vector<std::pair<FileAddr, std::string>> streams;
    for (uint32_t k = 0, count = rng() % 5; k < count; ++k) {
      // Each field number is used once, so no key repeats and no later entry can hide an earlier
      // stream from the intact check below.
      streams.push_back({{k, rng() % 3}, random_text(rng, 12)});
      ASSERT_TRUE(w.open_write_with_idx(streams.back().first.field, streams.back().first.idx)
                      .write_all(span_of(streams.back().second)));
    }
    ASSERT_TRUE(w.close());
    const bool intact = i % 8 == 0;
    const std::string file = intact ? log->bytes : mutate(log->bytes, rng);
    auto got = CompositeFile::open(FileSlice(file));
    if (intact) {
      ASSERT_TRUE(got);
    }
    if (!got) continue;
    // Fields 4 and 5 are never written, so the lookups also cover absent keys and keys that a
    // mutated table may have produced.
    for (uint32_t field = 0; field < 6; ++field) {
      for (size_t idx = 0; idx < 3; ++idx) {
        auto s = got->open_read_with_idx(field, idx);
        if (!s) continue;
        // Must come before the comparison below, which cuts the same range out of the file by
        // absolute offsets.
        ASSERT_LE(s->range().end, file.size());
        auto bytes = s->read_all_bytes();
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->as_string_view(),
                  std::string_view(file).substr(s->range().start, s->range().end - s->range().start));
      }
    }
    if (intact) {
      for (const auto& [addr, bytes] : streams) {
        ASSERT_EQ(got->open_read_with_idx(addr.field, addr.idx)->read_all_bytes()->as_string_view(), bytes);
      }
    }
  }
}

TEST(FileFuzzTest, BitsetOpenAndIteration) {
  std::mt19937_64 rng(testing::fuzz_seed(0xb17));
  for (uint64_t i = 0, n = testing::fuzz_iters(3000); i < n; ++i) {
    // The max value runs from 0 to 299, so the inputs include a set without words and sets whose
    // last word is partly used.
    BitSet set = BitSet::with_max_value(static_cast<uint32_t>(rng() % 300));
    for (uint32_t k = 0; k < set.max_value(); ++k)
      if (rng() % 3 == 0) set.insert(k);
    BytesWriter out;
    ASSERT_TRUE(set.serialize(out));
    std::string bytes(out.bytes().begin(), out.bytes().end());
    if (i % 8 != 0) bytes = mutate(bytes, rng);
    auto got = ReadOnlyBitSet::open(SharedBytes(bytes));
    if (!got) continue;
    // Whatever opens must have exactly the four-byte max value plus whole words; a mutated max
    // value that implies another word count has to be refused.
    ASSERT_EQ(got->num_words() * 8 + 4, bytes.size());
    uint32_t count = 0;
    // Signed and 64 bits wide, so element 0 passes the strict comparison on the first step.
    int64_t prev = -1;
    // A failed ASSERT in here leaves only the lambda; the walk goes on and the test is still
    // marked as failed.
    got->for_each([&](uint32_t e) {
      ASSERT_LT(e, got->max_value());
      ASSERT_GT(static_cast<int64_t>(e), prev);
      ASSERT_TRUE(got->contains(e));
      prev = e;
      ++count;
    });
    // Not an equality: a mutated last word may hold bits at or past max_value, which for_each
    // skips but the length may include.
    ASSERT_LE(count, got->len());
  }
}

}  // namespace
}  // namespace zelkor::quarlen
