// The compact space and the u128 values block: the choice of blanks, codes,
// the block's bytes, IP-address columns against brute force, the code
// accessor, and damaged blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "quarlen/columnar/column_values/u128_based/u128_based.h"
#include "quarlen/support/tail_mutation.h"
#include "quarlen/support/u128_block_check.h"
#include "storage/fuzz_iters.h"
#include "support/hex.h"
#include "values_test_util.h"

namespace zelkor::quarlen::columnar {
namespace {

using zelkor::testing::spaced_hex;
using Bytes = std::vector<uint8_t>;

// EXPECT only records a failure, so the calling test goes on with whatever bytes were written. The
// row count is passed apart from the values and comes from the same vector.
Bytes write_block(const std::vector<uint128_t>& values) {
  BytesWriter out;
  auto r = write_compact_space_block(SliceIterable<uint128_t>(values), static_cast<uint32_t>(values.size()), out);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(out).take();
}

// For blocks that ought to open: a refusal is recorded with its text before value() is reached.
// The damage tests call the open functions themselves, since they need the error or only the
// outcome.
CompactSpaceDecompressor open_block(const Bytes& bytes) {
  auto r = open_compact_space_block(SharedBytes(bytes));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(r).value();
}

// Appends the whole list again and again, so repeat({10, 14}, 500) gives 1000 rows alternating 10,
// 14, 10, 14 with only two distinct values.
std::vector<uint128_t> repeat(std::vector<uint128_t> distinct, size_t times) {
  std::vector<uint128_t> out;
  for (size_t t = 0; t < times; ++t) out.insert(out.end(), distinct.begin(), distinct.end());
  return out;
}

TEST(CompactSpaceTest, BlanksAreChosenByTheirSaving) {
  struct Case {
    std::string name;
    std::vector<uint128_t> values;  // row order, repeats counted
    std::vector<RangeMapping> ranges;
    uint8_t width;
  };
  // Codes start at 1, and the width must hold the largest code. For 10, 11, 12, 20 the single
  // range [10, 20] has 11 codes and needs 4 bits; a blank over 13 to 19 leaves 4 codes and needs
  // 3. That saves one bit a row: 4 bits over 4 rows do not pay for the blank, 40 bits over 40 rows
  // do.
  const std::vector<Case> cases = {
      {"no values", {}, {{{0, 0}, 1}}, 1},
      {"one value", {1000}, {{{1000, 1000}, 1}}, 1},
      {"one blank does not pay for 4 values", {10, 11, 12, 20}, {{{10, 20}, 1}}, 4},
      {"one blank pays for 40 values", repeat({10, 11, 12, 20}, 10), {{{10, 12}, 1}, {{20, 20}, 4}}, 3},
      {"three values between neighbours make a blank", repeat({10, 14}, 500), {{{10, 10}, 1}, {{14, 14}, 2}}, 2},
      {"two values between neighbours make none", repeat({10, 13}, 500), {{{10, 13}, 1}}, 3},
      {"the whole space", {0, kU128Max}, {{{0, 0}, 1}, {{kU128Max, kU128Max}, 2}}, 2},
  };
  // The two 500-fold pairs differ only in their gap. A blank between 10 and 14 takes the width
  // from 3 bits to 2 and is made. Between 10 and 13 it would also save one bit on each of 1000
  // rows, yet one range is expected, so the size of the gap counts as well as the saving.
  for (const Case& c : cases) {
    // get_compact_space takes the distinct values in ascending order and, apart from them, the row
    // count with repeats. The set does both the sorting and the removal of repeats. Passing the
    // distinct count instead would weigh the saving over too few rows, 4 in place of 40.
    std::set<uint128_t> distinct(c.values.begin(), c.values.end());
    const std::vector<uint128_t> sorted(distinct.begin(), distinct.end());
    const CompactSpace space = get_compact_space(sorted, static_cast<uint32_t>(c.values.size()), kCostPerBlankInBits);
    EXPECT_EQ(std::vector<RangeMapping>(space.ranges().begin(), space.ranges().end()), c.ranges) << c.name;
    const CompactSpaceDecompressor col = open_block(write_block(c.values));
    EXPECT_EQ(col.num_bits(), c.width) << c.name;
    // The space read back from the block equals the one computed directly, so the writer makes the
    // same choice of blanks and the stored form loses none of it.
    EXPECT_EQ(col.compact_space(), space) << c.name;
    for (uint32_t r = 0; r < c.values.size(); ++r) EXPECT_EQ(col.get_val(r), c.values[r]) << c.name << " row " << r;
  }
}

// The ranges hold 3, 1 and 6 values, so they take codes 1 to 3, 4, and 5 to 10. The value 35 is 5
// past the start of the last range, whose first code is 5, and gets 5 + 5 = 10.
TEST(CompactSpaceTest, CodesAndPositionsByBinarySearch) {
  const CompactSpace space = CompactSpace::from_ranges({{10, 12}, {20, 20}, {30, 35}});
  struct Case {
    uint128_t value;
    // A value outside the ranges gives, as its error, how many ranges lie wholly below it, which
    // is also the index of the next range. 13 lies above [10, 12] only and gives 1; the largest
    // value lies above all three and gives 3.
    std::expected<uint32_t, size_t> code;
  };
  for (const Case& c : std::vector<Case>{{0, std::unexpected(0)},
                                         {9, std::unexpected(0)},
                                         {10, 1},
                                         {12, 3},
                                         {13, std::unexpected(1)},
                                         {20, 4},
                                         {29, std::unexpected(2)},
                                         {35, 10},
                                         {kU128Max, std::unexpected(3)}}) {
    // The message shows only the low 64 bits of the value.
    EXPECT_EQ(space.to_compact_code(c.value), c.code) << static_cast<uint64_t>(c.value);
    if (c.code) {
      EXPECT_EQ(space.from_compact_code(*c.code), c.value);
    }
  }
  EXPECT_EQ(space.largest_code(), 10u);
}

// The blanks come in descending order and touch both ends of the space, so one range is left
// between them. It holds 2^40 - 10 codes, more than 32 bits can count, and code_count() has to
// report that number whole for a caller to notice it.
TEST(CompactSpaceTest, BlanksAreSortedAndCodeCountsAboveThirtyTwoBitsAreSeen) {
  CompactSpaceBuilder b;
  const std::vector<InclusiveRange> blanks = {{uint128_t{1} << 40, kU128Max}, {0, 9}};
  b.add_blanks(blanks);
  const CompactSpace space = std::move(b).finish();
  // ASSERT, since the next line indexes the first range.
  ASSERT_EQ(space.ranges().size(), 1u);
  EXPECT_EQ(space.ranges()[0].value_range, (InclusiveRange{10, (uint128_t{1} << 40) - 1}));
  EXPECT_GT(space.code_count(), uint128_t{UINT32_MAX});
}

TEST(CompactSpaceTest, BlockBytes) {
  // Without rows there are no packed codes, yet one range is still stored, as in the case without
  // values above. The last four bytes are the footer's length, lowest byte first: 0F is 15, the 8
  // flag bytes and the 7 bytes after them.
  EXPECT_EQ(spaced_hex(write_block({})),
            "80 01 00 00 00 00 00 00 00 00 80 80 80 01 81 80 80 0F 00 00 00");
  // One value 5: the code 1 at width 1, min = max = 5, one range [5, 5].
  EXPECT_EQ(spaced_hex(write_block({5})),
            "81 01 01 00 00 00 00 00 00 00 00 85 85 81 01 81 85 80 0F 00 00 00");
}

// Writes the address highest byte first: for 0x0A000001 the shifts 24, 16, 8 and 0 put 0A, 00, 00,
// 01 into octets 12 to 15. The FF pair before them marks the address as IPv4-mapped; octets 0 to 9
// keep their default.
Ipv6Addr v4_mapped(uint32_t v4) {
  Ipv6Addr a;
  a.octets[10] = a.octets[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a.octets[static_cast<size_t>(12 + i)] = static_cast<uint8_t>(v4 >> (24 - 8 * i));
  return a;
}

// Addresses of one kind: clustered /64 networks, IPv4-mapped, random, or a
// few repeated many times.
std::vector<uint128_t> addresses(int kind, size_t n, std::mt19937_64& rng) {
  std::vector<uint128_t> out;
  std::vector<uint128_t> pool;
  // Five networks drawn from 1000 prefixes, shifted into the upper 64 bits so that the lower half
  // is free for hosts. Two of them may coincide.
  for (int i = 0; i < 5; ++i) pool.push_back((uint128_t{0x20010DB800000000ull + rng() % 1000} << 64));
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        // At most 5 * 64 = 320 distinct values, in dense clusters with a gap of nearly 2^64 or
        // more between different networks.
        out.push_back(pool[rng() % pool.size()] + rng() % 64);
        break;
      case 1:
        // The third octet is below 40 and the fourth takes any value, so these addresses fall
        // within one run of 40 * 256 = 10240 neighbours.
        out.push_back(to_u128(v4_mapped(0x0A000000u + static_cast<uint32_t>((rng() % 40) << 8) +
                                        static_cast<uint32_t>(rng() % 256))));
        break;
      case 2:
        out.push_back((uint128_t{rng()} << 64) | rng());
        break;
      default:
        // At most 2 * 3 = 6 distinct values however many rows there are, so long columns are
        // mostly repeats.
        out.push_back(pool[rng() % 2] + rng() % 3);
    }
  }
  return out;
}

// Opens one block twice, as addresses and as codes, and holds both against the plain vector. Sizes
// start at 1 because the minimum, the maximum and the random row picks need at least one value.
TEST(CompactSpaceTest, IpColumnsMatchBruteForce) {
  std::mt19937_64 rng(testing::fuzz_seed(0x1F6));
  for (int kind = 0; kind < 4; ++kind) {
    for (size_t n : {1, 7, 300, 2000}) {
      const std::vector<uint128_t> values = addresses(kind, n, rng);
      const Bytes block = write_block(values);
      auto ip = open_u128_as_ipv6(SharedBytes(block));
      ASSERT_TRUE(ip.has_value()) << ip.error().to_string();
      auto codes = open_u128_as_compact_u64(SharedBytes(block));
      ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
      ASSERT_EQ((*ip)->num_vals(), n);
      for (uint32_t r = 0; r < n; ++r) ASSERT_EQ(to_u128((*ip)->get_val(r)), values[r]) << kind << "/" << n;
      EXPECT_EQ(to_u128((*ip)->min_value()), *std::min_element(values.begin(), values.end()));
      EXPECT_EQ(to_u128((*ip)->max_value()), *std::max_element(values.begin(), values.end()));
      std::vector<Ipv6Addr> iterated;
      for (auto it = (*ip)->iter(); auto v = it->next();) iterated.push_back(*v);
      ASSERT_EQ(iterated.size(), n);

      // Codes follow the order of values, from 1 to the largest code.
      const ColumnValues<uint64_t>& acc = **codes;
      EXPECT_EQ(acc.min_value(), 1u);
      // Up to 200 * 200 pairs, each visited in both directions, so equal values are also forced to
      // equal codes: neither may be less than the other. The cap spares the 2000-row columns four
      // million comparisons.
      for (uint32_t i = 0; i < std::min<size_t>(n, 200); ++i) {
        for (uint32_t j = 0; j < std::min<size_t>(n, 200); ++j) {
          ASSERT_EQ(values[i] < values[j], acc.get_val(i) < acc.get_val(j));
        }
        ASSERT_LE(acc.get_val(i), acc.max_value());
      }

      // Value-range scans: bounds on values, next to values (in gaps) and
      // reversed.
      const auto bound = [&] {
        // The steps below may wrap past 0 or past the maximum. The bound then lands at the other
        // end of the space, which is still a usable probe.
        const uint128_t v = values[rng() % n];
        switch (rng() % 4) {
          case 0: return v;
          case 1: return v - 1 - rng() % 3;
          case 2: return v + 1 + rng() % 3;
          default: return (uint128_t{rng()} << 64) | rng();
        }
      };
      for (int q = 0; q < 40; ++q) {
        const uint128_t a = bound(), b = bound();
        // Every third query covers the whole column. The others may end before they start or up to
        // 4 rows past the column, and rows that do not exist are not expected.
        const RowRange rows = q % 3 == 0 ? RowRange{0, static_cast<uint32_t>(n)}
                                         : RowRange{static_cast<uint32_t>(rng() % n), static_cast<uint32_t>(rng() % (n + 5))};
        std::vector<uint32_t> expect;
        // The plain definition of the scan: both bounds are inclusive, and a reversed pair matches
        // nothing because no value satisfies both comparisons.
        for (uint32_t r = rows.start; r < rows.end && r < n; ++r)
          if (a <= values[r] && values[r] <= b) expect.push_back(r);
        std::vector<uint32_t> hits;
        (*ip)->get_row_ids_for_value_range({from_u128(a), from_u128(b)}, rows, hits);
        ASSERT_EQ(hits, expect) << kind << "/" << n << " query " << q;
        // The same rows through the codes of the bounds, when both exist.
        const auto ca = (*codes)->get_val(0), cb = (*codes)->get_val(static_cast<uint32_t>(n - 1));
        // Rows 0 and n - 1 supply bounds that surely have codes. Either may be the larger, hence
        // min and max. Because codes keep the order of values, the smaller code belongs to the
        // smaller value and both scans describe the same interval.
        const uint128_t va = values[0], vb = values[n - 1];
        std::vector<uint32_t> by_code, by_value;
        acc.get_row_ids_for_value_range({std::min(ca, cb), std::max(ca, cb)}, rows, by_code);
        (*ip)->get_row_ids_for_value_range({from_u128(std::min(va, vb)), from_u128(std::max(va, vb))}, rows, by_value);
        ASSERT_EQ(by_code, by_value);
      }
    }
  }
}

// A bound in a gap has no code of its own, so the scan has to act as if it were the nearest
// covered value inside the interval: a lower bound of 13 works like 20, an upper bound of 15 like
// 12. For 14 to 18 these cross, and nothing matches.
TEST(CompactSpaceTest, ScansWithBoundsInGaps) {
  // Ranges [10, 12] codes 1-3 and [20, 20] code 4.
  const std::vector<uint128_t> values = repeat({10, 11, 12, 20}, 10);
  const CompactSpaceDecompressor col = open_block(write_block(values));
  // Without the blank there would be no gap from 13 to 19, and the cases below would only meet
  // ordinary codes. The 40 rows are enough for it to pay.
  ASSERT_EQ(col.compact_space().ranges().size(), 2u);
  const auto rows_with = [&](uint128_t lo, uint128_t hi) {
    std::vector<uint32_t> hits;
    col.get_row_ids_for_value_range({lo, hi}, {0, 40}, hits);
    // Sorted and without repeats, so the result names the values hit and not how many of their ten
    // rows.
    std::set<uint128_t> seen;
    for (uint32_t r : hits) seen.insert(values[r]);
    return std::vector<uint128_t>(seen.begin(), seen.end());
  };
  EXPECT_EQ(rows_with(14, 18), std::vector<uint128_t>{});          // both in one gap
  EXPECT_EQ(rows_with(0, 9), std::vector<uint128_t>{});            // below the first range
  EXPECT_EQ(rows_with(21, kU128Max), std::vector<uint128_t>{});    // above the last
  EXPECT_EQ(rows_with(13, 25), std::vector<uint128_t>{20});        // starts in a gap
  EXPECT_EQ(rows_with(0, 15), (std::vector<uint128_t>{10, 11, 12}));  // ends in a gap
  EXPECT_EQ(rows_with(12, 11), std::vector<uint128_t>{});          // reversed
  EXPECT_EQ(rows_with(11, 11), std::vector<uint128_t>{11});

  // The accessor clamps code bounds to the codes that exist.
  const CompactSpaceU64Accessor acc{col};
  EXPECT_EQ(acc.min_value(), 1u);
  EXPECT_EQ(acc.max_value(), 4u);
  std::vector<uint32_t> all, none;
  acc.get_row_ids_for_value_range({0, 1000}, {0, 40}, all);
  EXPECT_EQ(all.size(), 40u);
  // Clamping must not pull the lower bound 5 down to the largest code 4, or the ten rows of 20
  // would be returned.
  acc.get_row_ids_for_value_range({5, 1000}, {0, 40}, none);
  EXPECT_TRUE(none.empty());
  // Code 0 belongs to no value, so a range holding it alone is empty and must not be raised to
  // code 1.
  acc.get_row_ids_for_value_range({0, 0}, {0, 40}, none);
  EXPECT_TRUE(none.empty());
}

TEST(CompactSpaceTest, EachDamageHasItsError) {
  const std::string flags = "00 00 00 00 00 00 00 00";
  // Several cases start from the bytes of the empty block in BlockBytes: turning its width byte 01
  // into 00 or 21, which is 33, gives the two width errors. Others shorten the footer so that it
  // stops inside a field: 0B is 11, the 8 flag bytes and 3 more, which leaves no width byte. In
  // the last case 3 rows of 8 bits need 3 bytes and only AA AA is there.
  const std::vector<vtest::DamageCase> cases = {
      {"cut header VInt", "00", IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"no code byte", "80", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"code byte 2", "80 02 " + flags + " 80 80 80 01 81 80 80 0F 00 00 00", IoErrorKind::InvalidData,
       "Unknown code `2.`"},
      {"under 4 bytes after the header", "80 01 00 00 00", IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"footer longer than the bytes before it", "80 01 00 10 00 00 00", IoErrorKind::InvalidData, "", "footer"},
      {"footer under 8 bytes", "80 01 " + flags + " 07 00 00 00", IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"cut minimum", "80 01 " + flags + " 00 09 00 00 00", IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"missing width byte", "80 01 " + flags + " 80 80 80 0B 00 00 00", IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"width 0", "80 01 " + flags + " 80 80 80 00 81 80 80 0F 00 00 00", IoErrorKind::InvalidData, "", "width"},
      {"width 33", "80 01 " + flags + " 80 80 80 21 81 80 80 0F 00 00 00", IoErrorKind::InvalidData, "", "width"},
      {"more ranges than the footer holds", "80 01 " + flags + " 80 80 80 01 85 80 80 0F 00 00 00",
       IoErrorKind::InvalidData, "", "ranges"},
      {"cut range", "80 01 " + flags + " 80 80 80 01 81 80 00 0F 00 00 00", IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"codes shorter than the values need", "83 01 AA AA " + flags + " 80 80 83 08 81 80 80 0F 00 00 00",
       IoErrorKind::InvalidData, "", "need"},
  };
  // The callback only opens the block, so each damage has to be found before a row is read.
  vtest::expect_damage_errors(cases, [](SharedBytes b) { return open_u128_as_compact_u64(std::move(b)); });
}

TEST(CompactSpaceTest, MutatedBlocksAreRefusedOrReadWithinTheirBytes) {
  std::mt19937_64 rng(testing::fuzz_seed(0xC0DE));
  std::vector<std::string> seeds;
  for (int kind = 0; kind < 4; ++kind) {
    for (size_t n : {0, 1, 40, 500}) {
      const Bytes block = write_block(addresses(kind, n, rng));
      seeds.emplace_back(block.begin(), block.end());
      // The unchanged blocks must pass the checker first, so that a later failure comes from a
      // mutation.
      ASSERT_EQ(qtest::check_u128_block(block, n), "");
    }
  }
  uint64_t opened = 0;
  for (uint64_t i = 0, n = testing::fuzz_iters(3000); i < n; ++i) {
    const std::string body = qtest::mutate_tail(seeds[rng() % seeds.size()], rng, 48, true);
    // Borrows the string's bytes, so body has to live until the check is done.
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    ASSERT_EQ(qtest::check_u128_block(bytes, i), "") << "iteration " << i << " block " << spaced_hex(body);
    opened += open_compact_space_block(SharedBytes(body)).has_value();
  }
  // If each mutated block were refused on opening, the loop would say nothing about reading; at
  // least one has to open.
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
