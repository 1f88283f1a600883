// Damaged u64 values blocks: each refused with its error, and mutated
// blocks of all three codecs either refused or read within their bytes.

#include <gtest/gtest.h>

#include <random>

#include "quarlen/support/column_block_check.h"
#include "quarlen/support/tail_mutation.h"
#include "storage/fuzz_iters.h"
#include "support/hex.h"
#include "values_test_util.h"

namespace zelkor::quarlen::columnar {
namespace {


// The first byte picks the codec: 00 Bitpacked, 01 Linear, 02 BlockwiseLinear, so 03 is the first
// one refused. The width bytes 39 and 3C are 57 and 60 in decimal, both in the forbidden stretch
// between 56 and 64.
TEST(DamageTest, EachDamageHasItsError) {
  // In the short Linear case 3 rows of 2 bits need one byte and none follows the width. A
  // BlockwiseLinear payload ends in a 4-byte metadata length, so 3 bytes cannot hold it, and a
  // length of 5 with nothing before it reaches past the payload.
  const std::vector<vtest::DamageCase> cases = {
      {"empty bytes", "", IoErrorKind::InvalidData, "Failed to read codec type"},
      {"code 3", "03 80 81 80 80", IoErrorKind::InvalidData, "Failed to read codec type"},
      {"cut VInt", "00 80 81 80", IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"cut slope", "01 80 81 80 80 00", IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"gcd 0", "00 80 80 80 80", IoErrorKind::InvalidData, "GCD of 0 is forbidden"},
      {"missing width byte", "01 80 81 80 80 80 80", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"width 57", "01 80 81 80 80 80 80 39", IoErrorKind::InvalidData,
       "assertion failed: num_bits <= 7 * 8 || num_bits == 64"},
      {"short Bitpacked data", "00 8A 8A 82 83", IoErrorKind::InvalidData, "", "Bitpacked"},
      {"short Linear data", "01 80 81 80 83 80 80 02", IoErrorKind::InvalidData, "", "Linear"},
      {"3-byte BlockwiseLinear payload", "02 80 81 80 80 00 00 00", IoErrorKind::InvalidData, "", "metadata length"},
      {"metadata length past its bytes", "02 80 81 80 80 05 00 00 00", IoErrorKind::InvalidData, "", "exceeds"},
      {"2^32 - 1 rows with 10 metadata bytes", "02 80 81 80 7F 7F 7F 7F 8F 00 00 00 00 00 00 00 00 00 00 0A 00 00 00",
       IoErrorKind::InvalidData, "", "records"},
      {"missing block width byte", "02 80 81 80 01 84 00 80 80 00 80 80 06 00 00 00", IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"block width 60", "02 80 81 80 81 80 80 3C 03 00 00 00", IoErrorKind::InvalidData,
       "assertion failed: num_bits <= 7 * 8 || num_bits == 64"},
      {"short BlockwiseLinear data", "02 80 81 80 82 80 80 05 03 00 00 00", IoErrorKind::InvalidData, "", "blocks need"},
  };
  vtest::expect_damage_errors(cases, [](SharedBytes b) { return load_u64_based_column_values<uint64_t>(std::move(b)); });
}

TEST(DamageTest, RowsPastTheValuesStayInsideTheBytes) {
  // A list of one codec leaves the encoder no choice, so each codec is sure to be read.
  for (auto codecs : {std::vector<CodecType>{CodecType::Bitpacked}, std::vector<CodecType>{CodecType::Linear},
                      std::vector<CodecType>{CodecType::BlockwiseLinear}}) {
    std::vector<uint64_t> values;
    // Squares do not lie on a line, so a codec that fits lines still has differences to store. 600
    // rows are above the 512 that Linear needs.
    for (uint64_t i = 0; i < 600; ++i) values.push_back(i * i);
    const auto col = vtest::load(vtest::encode(values, codecs));
    // The results are dropped because a row past the end has no expected value. What counts is
    // that the read stays in bounds; a stray one would show as a crash or a sanitizer report, not
    // through an assertion.
    for (uint32_t r : {600u, 601u, 1024u, 5000u, UINT32_MAX}) (void)col->get_val(r);
    EXPECT_EQ(vtest::all_values(*col), values);
  }
}

TEST(DamageTest, MutatedBlocksAreRefusedOrReadWithinTheirBytes) {
  std::mt19937_64 rng(testing::fuzz_seed(0xB10C));
  std::vector<std::string> seeds;
  for (auto codecs : {std::vector<CodecType>{CodecType::Bitpacked}, std::vector<CodecType>{CodecType::Linear},
                      std::vector<CodecType>{CodecType::BlockwiseLinear}}) {
    for (size_t n : {0, 3, 700, 1100}) {
      std::vector<uint64_t> values;
      for (size_t i = 0; i < n; ++i) values.push_back(1000 + 7 * i + rng() % 50);
      // Linear is used only from 512 values on, so its seeds are the blocks of 700 and 1100 rows.
      // With four sizes for each of the other two codecs that makes 10 seeds.
      if (n < 512 && codecs[0] == CodecType::Linear) continue;
      const auto block = vtest::encode(values, codecs);
      seeds.emplace_back(block.begin(), block.end());
    }
  }
  uint64_t loaded = 0;
  for (uint64_t i = 0, n = testing::fuzz_iters(3000); i < n; ++i) {
    const std::string& seed = seeds[rng() % seeds.size()];
    const std::string body = qtest::mutate_tail(seed, rng, 16, true);
    const uint8_t view = static_cast<uint8_t>(rng() % 6);
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    // The view is printed through int, as a uint8_t would come out as a character.
    ASSERT_EQ(qtest::check_column_block(bytes, view, i), "") << "iteration " << i << " view " << int{view} << " block " << testing::spaced_hex(body);
    loaded += load_u64_based_column_values<uint64_t>(SharedBytes(body)).has_value();
  }
  // Guards against a run in which each mutation is refused on loading and no values are read.
  EXPECT_GT(loaded, 0u);
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
