// The per-column records of the columnar writer: the recorded stream, the
// cardinality of the rows seen, and the numeric type inference.

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "quarlen/columnar/column_writer.h"
#include "quarlen/columnar/numeric_bounds.h"
#include "storage/fuzz_iters.h"
#include "support/hex.h"

namespace zelkor::quarlen::columnar {
namespace {

using testing::spaced_hex;

// Checks what a column writer keeps of the values it is given: the byte stream, the cardinality
// tracked while rows arrive, and the numeric type that can hold the values. Values go in through
// record or record_numerical_value with an arena, and come back either as raw bytes, which this
// helper turns into hex, or as decoded runs through operation_iterator. The writer does not hold
// the arena itself, so recording and reading must be passed the same one. The numeric type is
// tracked apart from the stream, by flags that values can only clear and that a forced type
// replaces.
std::string stream_hex(const ColumnWriter& c, const arena::MemoryArena& arena) {
  std::vector<uint8_t> bytes;
  c.ops.read_to_end(arena, bytes);
  return spaced_hex(bytes);
}

// In the expected streams a new row is a length byte followed by that many little-endian bytes of
// row id, so row 0 is a lone 00. A value starts with 0x40 plus its length, and a number's first
// byte is its type. Row 300 with U64 7 gives 02 2C 01, as 300 is 0x012C, then 42 01 07: two bytes,
// type 01, value 7. A value for the current row gets no row marker.
TEST(ColumnWriter, RecordsRunsPerDocument) {
  struct Case {
    std::vector<std::pair<uint32_t, uint64_t>> values;  // (row, U64 value)
    std::string stream;
    Cardinality seen;
  };
  // Full needs rows that start at 0 and go up by one. A single value at row 300 is already
  // Optional, because the rows before it have none.
  const std::vector<Case> cases = {
      {{{0, 1}}, "00 42 01 01", Cardinality::Full},
      {{{300, 7}}, "02 2C 01 42 01 07", Cardinality::Optional},
      {{{0, 1}, {1, 2}, {2, 3}}, "00 42 01 01 01 01 42 01 02 01 02 42 01 03", Cardinality::Full},
      {{{0, 1}, {2, 2}}, "00 42 01 01 01 02 42 01 02", Cardinality::Optional},
      {{{0, 1}, {1, 2}, {1, 3}}, "00 42 01 01 01 01 42 01 02 42 01 03", Cardinality::Multivalued},
      // An earlier row is not detected: its value joins row 5.
      {{{5, 1}, {3, 2}}, "01 05 42 01 01 42 01 02", Cardinality::Multivalued},
      // Multivalued stays so after later single-valued rows.
      {{{1, 1}, {1, 1}, {2, 1}, {4, 1}}, "01 01 42 01 01 42 01 01 01 02 42 01 01 01 04 42 01 01",
       Cardinality::Multivalued},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    arena::MemoryArena arena;
    ColumnWriter c;
    for (const auto& [row, v] : cases[i].values) c.record(row, NumericalValue(v), arena);
    EXPECT_EQ(stream_hex(c, arena), cases[i].stream) << "case " << i;
    EXPECT_EQ(c.cardinality, cases[i].seen) << "case " << i;
  }
}

// While recording, the writer cannot know how many rows follow its last one, so the final answer
// needs the segment's row count. Rows 0, 1, 2 are Full in a segment of 3 but Optional in one of 5,
// where rows 3 and 4 have no value. Multivalued is kept whatever the count.
TEST(ColumnWriter, CardinalityForTheSegmentsRows) {
  struct Case {
    std::vector<uint32_t> rows;
    uint32_t num_rows;
    Cardinality expected;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2}, 3, Cardinality::Full},
      {{0, 1, 2}, 5, Cardinality::Optional},
      {{0, 2}, 3, Cardinality::Optional},
      {{1, 1}, 2, Cardinality::Multivalued},
      {{5, 3}, 9, Cardinality::Multivalued},
      {{}, 3, Cardinality::Optional},  // declared, never given a value
      {{}, 0, Cardinality::Full},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    arena::MemoryArena arena;
    ColumnWriter c;
    for (uint32_t row : cases[i].rows) c.record(row, true, arena);
    EXPECT_EQ(c.cardinality_for(cases[i].num_rows), cases[i].expected) << "case " << i;
  }
}

TEST(ColumnWriter, LastRowIdWrapsInThirtyTwoBits) {
  // The row after 2^32 - 1 is 0: a later row 0 starts a new run.
  arena::MemoryArena arena;
  ColumnWriter c;
  c.record(0xFFFFFFFF, UnorderedId{1}, arena);
  c.record(0, UnorderedId{2}, arena);
  EXPECT_EQ(stream_hex(c, arena), "04 FF FF FF FF 41 01 00 41 02");
  // The column is Optional because of its first row, which leaves every smaller row without a
  // value. The wrapped step to row 0 is not taken as a second value of the same row.
  EXPECT_EQ(c.cardinality, Cardinality::Optional);
}

// The model: (row, values) runs, rows kept increasing by the generator.
TEST(ColumnWriter, OperationIteratorYieldsTheRecordedRunsAcrossBlocks) {
  std::mt19937_64 rng(testing::fuzz_seed(0x5EED));
  std::vector<uint8_t> buffer;  // reused across columns, as serialization does
  for (uint64_t round = 0; round < testing::fuzz_iters(30); ++round) {
    arena::MemoryArena arena;
    ColumnWriter c;
    // A second column interleaved in the same arena, so blocks alternate.
    ColumnWriter other;
    std::vector<std::pair<uint32_t, std::vector<UnorderedId>>> runs;
    const size_t n = rng() % 3000;
    uint32_t row = 0;
    bool skipped = false, repeated = false;
    for (size_t i = 0; i < n; ++i) {
      // Out of ten steps, 0 to 2 add a value to the current row, 3 to 8 move to the next row, and
      // 9 may jump ahead by up to 99999 rows.
      const auto step = rng() % 10;
      const bool same_row = !runs.empty() && step < 3;
      if (!same_row) {
        const uint32_t gap = step == 9 ? static_cast<uint32_t>(rng() % 100000) : 0;
        // The first run starts at the gap itself, so a nonzero gap there means row 0 is missing
        // and counts as skipped too.
        row = runs.empty() ? gap : row + 1 + gap;
        skipped = skipped || gap > 0;
        runs.push_back({row, {}});
      } else {
        repeated = true;
      }
      // The random shift spreads the ids over many magnitudes, so that their encoded lengths vary.
      const auto id = static_cast<UnorderedId>(rng() >> (rng() % 64));
      runs.back().second.push_back(id);
      c.record(row, id, arena);
      other.record(static_cast<uint32_t>(i), id, arena);
    }
    std::vector<std::pair<uint32_t, std::vector<UnorderedId>>> got;
    auto it = c.operation_iterator<UnorderedId>(arena, buffer);
    while (auto op = it.next()) {
      if (const auto* r = std::get_if<NewRow>(&*op)) {
        got.push_back({r->row, {}});
      } else {
        ASSERT_FALSE(got.empty()) << "a value before the first NewRow";
        got.back().second.push_back(std::get<1>(*op));
      }
    }
    ASSERT_EQ(got, runs) << "round " << round;
    // A repeated row outweighs a skipped one: a column with both is Multivalued.
    const Cardinality expected = repeated ? Cardinality::Multivalued
                                 : skipped ? Cardinality::Optional
                                           : Cardinality::Full;
    EXPECT_EQ(c.cardinality, expected);
    // The last row plus one is the smallest count that covers the column, so no missing rows at
    // the end can turn Full into Optional.
    EXPECT_EQ(c.cardinality_for(runs.empty() ? 0 : row + 1), expected);
  }
}

TEST(NumericalCompatibility, ResolvesTheFirstTypeThatHoldsEveryValue) {
  struct Case {
    std::vector<NumericalValue> values;
    NumericalType resolved;
    bool i64, u64;  // is_type_accepted
  };
  // I64 is preferred, then U64, then F64. Each value clears the integer types it rules out: 2^63
  // clears I64, a negative number clears U64, and together they leave F64. A float clears both
  // even when it is whole, as 0.0 shows.
  const std::vector<Case> cases = {
      {{}, NumericalType::I64, true, true},
      {{uint64_t{3}, int64_t{-2}}, NumericalType::I64, true, false},
      {{uint64_t{kTwo63}, int64_t{5}}, NumericalType::U64, false, true},
      {{uint64_t{kTwo63}, int64_t{-1}}, NumericalType::F64, false, false},
      // 2^63 - 1 fits an i64, but clears the flag all the same.
      {{uint64_t{kTwo63 - 1}}, NumericalType::U64, false, true},
      {{uint64_t{kTwo63 - 2}}, NumericalType::I64, true, true},
      {{int64_t{1}, 0.5}, NumericalType::F64, false, false},
      {{0.0}, NumericalType::F64, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    NumericalCompatibility c;
    for (const auto& v : cases[i].values) c.note_value(v);
    EXPECT_EQ(c.resolved_type(), cases[i].resolved) << "case " << i;
    EXPECT_EQ(c.is_type_accepted(NumericalType::I64), cases[i].i64) << "case " << i;
    EXPECT_EQ(c.is_type_accepted(NumericalType::U64), cases[i].u64) << "case " << i;
    EXPECT_TRUE(c.is_type_accepted(NumericalType::F64)) << "case " << i;
  }
}

TEST(NumericalCompatibility, ForcedTypeIsTheOnlyOneAccepted) {
  NumericalCompatibility c;
  c.force(NumericalType::U64);
  c.force(NumericalType::U64);  // declaring again changes nothing
  c.note_value(int64_t{-1});    // a forced column keeps no flags
  EXPECT_EQ(c.resolved_type(), NumericalType::U64);
  EXPECT_TRUE(c.is_type_accepted(NumericalType::U64));
  EXPECT_FALSE(c.is_type_accepted(NumericalType::I64));
  EXPECT_FALSE(c.is_type_accepted(NumericalType::F64));
}

TEST(NumericalColumnWriter, RecordsValuesOfEveryTypeAndNotesThem) {
  arena::MemoryArena arena;
  NumericalColumnWriter w;
  w.record_numerical_value(0, uint64_t{kTwo63}, arena);
  w.record_numerical_value(0, int64_t{-1}, arena);
  w.record_numerical_value(1, 1.0, arena);
  // 2^63 rules out I64 and -1 rules out U64, which leaves F64, yet the stream below still holds
  // each value in the type it came in.
  EXPECT_EQ(w.compatible_numerical_types.resolved_type(), NumericalType::F64);
  // The I64 -1 is stored zigzag coded as 01 after type 00, and 1.0 as its eight IEEE bytes after
  // type 02.
  EXPECT_EQ(stream_hex(w.column, arena),
            "00 49 01 00 00 00 00 00 00 00 80 42 00 01 01 01 49 02 00 00 00 00 00 00 F0 3F");
  EXPECT_EQ(w.column.cardinality, Cardinality::Multivalued);
}

TEST(NumericalColumnWriterDeathTest, PreconditionsStop) {
  arena::MemoryArena arena;
  NumericalColumnWriter forced;
  forced.compatible_numerical_types.force(NumericalType::U64);
  // Even a value that would fit the forced type is refused by its type.
  EXPECT_DEATH(forced.record_numerical_value(0, int64_t{3}, arena),
               "Input type forbidden. This column has been forced to type U64, received I64\\(3\\)");
  NumericalColumnWriter open;
  open.record_numerical_value(0, int64_t{-3}, arena);
  // The recorded -3 has already ruled out U64, so forcing that type must abort. A death test runs
  // its statement in a child process, so this writer is unchanged and can still be forced to I64
  // below.
  EXPECT_DEATH(open.compatible_numerical_types.force(NumericalType::U64),
               "assertion failed: self.compatible_numerical_types.is_type_accepted\\(numerical_type\\)");
  open.compatible_numerical_types.force(NumericalType::I64);  // values before it stay in the stream
  EXPECT_EQ(stream_hex(open.column, arena), "00 42 00 05");
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
