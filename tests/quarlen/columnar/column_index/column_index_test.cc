// The column index: its bytes, the optional index against a sorted vector,
// multivalued indexes against a list of value counts, the in-memory kinds,
// and damaged bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quarlen/columnar/column_index/column_index.h"
#include "quarlen/columnar/column_values/u64_based.h"
#include "quarlen/support/column_index_check.h"
#include "quarlen/support/tail_mutation.h"
#include "storage/fuzz_iters.h"
#include "support/hex.h"

namespace zelkor::quarlen::columnar {
namespace {

using zelkor::testing::from_hex;
using zelkor::testing::spaced_hex;
using Bytes = std::vector<uint8_t>;

// row_count counts rows with and without a value, so optional_of({1}, 3) is three rows of which
// only row 1 has one.
SerializableOptionalIndex optional_of(const std::vector<uint32_t>& rows, uint32_t row_count) {
  return {std::make_unique<SliceIterable<uint32_t>>(rows), row_count};
}

// The byte count the serializer returns has to equal what reached the writer. The error text is
// streamed only when the expectation fails, so n.error() is not touched on success.
Bytes write_index(const SerializableColumnIndex& index) {
  BytesWriter out;
  auto n = serialize_column_index(index, out);
  EXPECT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(n.value_or(0), out.bytes().size());
  return std::move(out).take();
}

// The version has to come from the caller because the bytes don't carry it: V1 and V2 multivalued
// indexes both begin with kind byte 2. EXPECT is used since ASSERT needs a function returning
// void.
ColumnIndex open_index(const Bytes& bytes, uint32_t version = 2) {
  auto r = open_column_index(SharedBytes(bytes), version);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(r).value();
}

// Goes through write_index and open_index, so the tests exercise the stored form. The result is
// returned by value because the local ColumnIndex ends with this call.
OptionalIndex open_optional(const std::vector<uint32_t>& rows, uint32_t row_count) {
  const ColumnIndex index = open_index(write_index(optional_of(rows, row_count)));
  EXPECT_EQ(index.kind(), IndexKind::Optional);
  return *index.optional_index();
}

TEST(ColumnIndexTest, Bytes) {
  // Kind 01; row count 3 as a VInt whose last byte has the high bit set (83); position 1 in two
  // little-endian bytes; the block's meta, block number 0 and row count less one; and last the
  // number of metas, 1.
  EXPECT_EQ(spaced_hex(write_index(optional_of({1}, 3))), "01 83 01 00 00 00 00 00 01 00");
  EXPECT_EQ(spaced_hex(write_index(optional_of({}, 0))), "01 80 00 00");
  // 100,000 is 0x20 + 0x0D * 128 + 6 * 16384, low seven bits first, with 0x80 added to the final
  // byte. No block has a row, so no meta is written.
  EXPECT_EQ(spaced_hex(write_index(optional_of({}, 100000))), "01 20 0D 86 00 00");
  EXPECT_EQ(spaced_hex(write_index(ColumnIndex::Full{})), "00");

  // 5,119 rows make a sparse block, 5,120 a dense one.
  for (uint32_t n : {5119u, 5120u}) {
    std::vector<uint32_t> rows;
    // The largest row is 5119 * 12 = 61428, below 65536, so all rows stay in block 0 and only
    // their number decides the block's form.
    for (uint32_t r = 0; r < n; ++r) rows.push_back(r * 12);
    const Bytes b = write_index(optional_of(rows, 65536));
    // Kind byte, three VInt bytes for 65536, block data, one meta, number of metas. A sparse block
    // takes two bytes a row, so 5,120 rows would fill 10,240 bytes in either form and the size
    // alone can't tell them apart there.
    EXPECT_EQ(b.size(), 1 + 3 + (n == 5119 ? 10238 : 10240) + 4 + 2) << n;
    const OptionalIndex idx = open_optional(rows, 65536);
    EXPECT_EQ(idx.block_table()[0].dense, n == 5120);
    // rank counts the rows with a value strictly below its argument: 0, 12, ..., 60000 lie below
    // 60001, which makes 5001.
    EXPECT_EQ(idx.rank(12 * 5000 + 1), 5001u);
    EXPECT_EQ(idx.select(4000), 12u * 4000);
  }

  // A full block: 0xFFFF in the meta's high half.
  std::vector<uint32_t> all(65536);
  for (uint32_t r = 0; r < 65536; ++r) all[r] = r;
  const Bytes full = write_index(optional_of(all, 65536));
  // The count is stored less one because 65,536 does not fit in 16 bits: FF FF stands for 65,535 +
  // 1 rows.
  EXPECT_EQ(spaced_hex(std::span(full).last(6)), "00 00 FF FF 01 00");

  // A multivalued index without values: no block, start offsets holding 0,
  // the length of the optional part.
  std::vector<uint32_t> starts = {0};
  // Start offsets have one entry more than there are rows with values, so zero such rows still
  // need the single offset 0.
  const Bytes multi = write_index(SerializableMultivalueIndex{optional_of({}, 5), std::make_unique<SliceIterable<uint32_t>>(starts)});
  EXPECT_EQ(spaced_hex(std::span(multi).first(4)), "02 85 00 00");
  // The optional part is 85 00 00, three bytes, and its length closes the index as a little-endian
  // 32-bit number. The start column lies between the two, which is why four bytes are cut from
  // each end below.
  EXPECT_EQ(spaced_hex(std::span(multi).last(4)), "03 00 00 00");
  auto col = load_u64_based_column_values<uint32_t>(SharedBytes(Bytes(multi.begin() + 4, multi.end() - 4)));
  ASSERT_TRUE(col.has_value());
  EXPECT_EQ((*col)->num_vals(), 1u);
  EXPECT_EQ((*col)->get_val(0), 0u);
  const ColumnIndex m = open_index(multi);
  EXPECT_EQ(m.kind(), IndexKind::Multivalued);
  EXPECT_EQ(m.docid_range_to_rowids({0, 5}), (U32Range{0, 0}));
}

// Every Set operation and the cursor against a sorted vector.
void expect_matches_model(const std::vector<uint32_t>& rows, uint32_t row_count, std::mt19937_64& rng,
                          const std::string& name) {
  const OptionalIndex idx = open_optional(rows, row_count);
  ASSERT_EQ(idx.num_rows(), row_count) << name;
  ASSERT_EQ(idx.num_non_nulls(), rows.size()) << name;
  // The opened table has an entry for each block of 65536 rows, also for those without a stored
  // meta: 100,000 empty rows give 2. The 64-bit sum keeps the rounding up from wrapping for large
  // row counts.
  ASSERT_EQ(idx.block_table().size(), (uint64_t{row_count} + 65535) / 65536) << name;
  size_t next = 0;
  // next is the number of set rows below r, which is the expected rank. Going three rows past the
  // end checks that contains turns false and rank stays at the total there.
  for (uint32_t r = 0; r < row_count + 3; ++r) {
    const bool has = next < rows.size() && rows[next] == r;
    ASSERT_EQ(idx.contains(r), has) << name << " row " << r;
    ASSERT_EQ(idx.rank(r), r < row_count ? next : rows.size()) << name << " row " << r;
    ASSERT_EQ(idx.rank_if_exists(r), has ? std::optional<uint32_t>(next) : std::nullopt) << name << " row " << r;
    if (has) ++next;
  }
  // Steps of 1 to 7 keep the random lookups cheap on large cases while still landing at varied
  // places within blocks.
  for (uint32_t k = 0; k < rows.size(); k += 1 + static_cast<uint32_t>(rng() % 7))
    ASSERT_EQ(idx.select(k), rows[k]) << name << " rank " << k;
  std::vector<uint32_t> iterated;
  for (auto it = idx.iter_non_null_docs(); auto r = it->next();) iterated.push_back(*r);
  ASSERT_EQ(iterated, rows) << name;
  // A cursor over increasing ranks with gaps and repeats.
  OptionalIndexSelectCursor cursor = idx.select_cursor();
  // Half the steps are 0 to 2 and half up to 8,999, so the cursor repeats a rank, moves within a
  // block and jumps over whole sparse blocks. Ranks never decrease, and a step of 0 only asks
  // again.
  for (uint32_t k = 0; k < rows.size(); k += static_cast<uint32_t>(rng() % (rng() % 2 ? 3 : 9000)))
    ASSERT_EQ(cursor.select(k), rows[k]) << name << " cursor rank " << k;
}

TEST(ColumnIndexTest, OptionalIndexMatchesSortedRows) {
  std::mt19937_64 rng(testing::fuzz_seed(0x0971));
  // Each row from `from` on is set with probability p. Rows come out ascending, as the index
  // needs, and a `from` past 65536 leaves the leading blocks empty.
  const auto bernoulli = [&](uint32_t row_count, double p, uint32_t from = 0) {
    std::vector<uint32_t> rows;
    std::bernoulli_distribution d(p);
    for (uint32_t r = from; r < row_count; ++r)
      if (d(rng)) rows.push_back(r);
    return rows;
  };
  std::vector<uint32_t> blocks_0_and_3;
  // 65535 is the last row of block 0 and 3 * 65536 the first of block 3, so ranks 2 and 3 lie on
  // either side of two empty blocks.
  for (uint32_t r : {0u, 7u, 65535u, 3u * 65536, 3u * 65536 + 99}) blocks_0_and_3.push_back(r);
  // Two full blocks of 65536 rows and a last one with 8,928, which is above the 5,120 that make a
  // block dense.
  std::vector<uint32_t> all(140000);
  for (uint32_t r = 0; r < all.size(); ++r) all[r] = r;
  struct Case {
    std::string name;
    std::vector<uint32_t> rows;
    uint32_t row_count;
  };
  const std::vector<Case> cases = {
      {"no row", {}, 100000},
      {"all rows", all, 140000},
      {"dense blocks", bernoulli(150000, 0.5), 150000},
      {"sparse blocks", bernoulli(150000, 0.01), 150000},
      {"dense and sparse", [&] {
         // About 19,700 rows land in block 0, making it dense, and about 1,300 in block 1, making
         // it sparse. All of a lies below 65536 and all of b from there on, so appending keeps the
         // rows sorted.
         auto a = bernoulli(65536, 0.3);
         auto b = bernoulli(131072, 0.02, 65536);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(), 131072},
      {"blocks 0 and 3 only", blocks_0_and_3, 4 * 65536},
      {"rows start in block 2", bernoulli(200000, 0.05, 2 * 65536), 200000},
      {"first row at 65536", {65536, 65537}, 65538},
      {"65535 rows", bernoulli(65535, 0.2), 65535},
      {"65536 rows", bernoulli(65536, 0.2), 65536},
      {"65537 rows, the last set", {3, 65536}, 65537},
      {"131072 rows, the last set", {131071}, 131072},
  };
  for (const Case& c : cases) expect_matches_model(c.rows, c.row_count, rng, c.name);
}

// A multivalued column from each row's number of values.
struct MultiModel {
  // The counts {2, 2, 3, 1} give the starts {0, 2, 4, 7, 8}: the values of row r are starts[r] up
  // to but not including starts[r + 1], and the last entry is the total.
  std::vector<uint32_t> counts;  // per row
  std::vector<uint32_t> starts;  // per row, and one more (the V1 offsets)

  explicit MultiModel(std::vector<uint32_t> c) : counts(std::move(c)) {
    starts.push_back(0);
    for (uint32_t n : counts) starts.push_back(starts.back() + n);
  }
  // Finds the last row whose start is not above value_row, which passes over rows without values:
  // with starts {0, 2, 2, 3}, value row 2 belongs to row 2, not row 1. value_row must be below the
  // total, or the result is not a row.
  uint32_t owner(uint32_t value_row) const {
    return static_cast<uint32_t>(std::upper_bound(starts.begin(), starts.end(), value_row) - starts.begin() - 1);
  }
  // Stores only rows with values and one offset more than those: counts {1, 0, 3, 2, 0, 1} become
  // rows {0, 2, 3, 5} and offsets {0, 1, 4, 6, 7}.
  Bytes v2() const {
    std::vector<uint32_t> rows, value_starts = {0};
    for (uint32_t r = 0; r < counts.size(); ++r) {
      if (counts[r] == 0) continue;
      rows.push_back(r);
      value_starts.push_back(value_starts.back() + counts[r]);
    }
    return write_index(SerializableMultivalueIndex{optional_of(rows, static_cast<uint32_t>(counts.size())),
                                                   std::make_unique<SliceIterable<uint32_t>>(value_starts)});
  }
  // V1 has no optional part and no closing length. After the kind byte comes an offset for every
  // row, so a row without values shows as two equal neighbours.
  Bytes v1() const {
    BytesWriter out;
    const uint8_t kind = 2;
    EXPECT_TRUE(out.write_all(std::span<const uint8_t>(&kind, 1)));
    EXPECT_TRUE(serialize_u64_based_column_values<uint32_t>(SliceIterable<uint32_t>(starts), kStartOffsetCodecs, out));
    return std::move(out).take();
  }
};

TEST(ColumnIndexTest, MultivaluedIndexesMatchTheirValueCounts) {
  std::mt19937_64 rng(testing::fuzz_seed(0x3717));
  for (int round = 0; round < 12; ++round) {
    // Round 0 has no rows. Rounds 3, 6 and 9 may have up to 69,999, enough to pass into a second
    // block, while the others stay below 300.
    const uint32_t row_count = round == 0 ? 0 : static_cast<uint32_t>(rng() % (round % 3 == 0 ? 70000 : 300));
    std::vector<uint32_t> counts(row_count);
    const int mode = round % 4;
    // Mode 0 leaves every row empty, mode 1 gives at most one value a row, and modes 2 and 3 up to
    // five. About a third of the rows in the last three modes are forced empty.
    for (auto& c : counts) c = mode == 0 ? 0 : (rng() % 3 == 0 ? 0 : static_cast<uint32_t>(rng() % (mode == 1 ? 2 : 6)));
    const MultiModel model(counts);
    const uint32_t total = model.starts.back();
    for (uint32_t version : {1u, 2u}) {
      const std::string name = "round " + std::to_string(round) + " V" + std::to_string(version);
      const ColumnIndex idx = open_index(version == 1 ? model.v1() : model.v2(), version);
      ASSERT_EQ(idx.kind(), IndexKind::Multivalued);
      // The pointer is null exactly when the V2 form is held, so the two sides must differ for
      // both versions.
      ASSERT_NE(std::get_if<MultiValueIndexV1>(idx.multivalued_index()) == nullptr, version == 1);
      for (uint32_t r = 0; r < row_count; ++r) {
        // V1 gives a row without values its empty range at its offset.
        const U32Range expect = counts[r] == 0 && version == 2 ? U32Range{} : U32Range{model.starts[r], model.starts[r + 1]};
        ASSERT_EQ(idx.value_row_ids(r), expect) << name << " row " << r;
        ASSERT_EQ(idx.has_value(r), counts[r] > 0) << name << " row " << r;
      }
      ASSERT_EQ(idx.docid_range_to_rowids({0, row_count}), (U32Range{0, total})) << name;
      for (int q = 0; q < 200 && row_count > 0; ++q) {
        // The + 1 lets the exclusive end reach row_count. Equal ends stay in as empty ranges,
        // whose answer is still the offset at that row.
        uint32_t a = static_cast<uint32_t>(rng() % (row_count + 1)), b = static_cast<uint32_t>(rng() % (row_count + 1));
        if (a > b) std::swap(a, b);
        ASSERT_EQ(idx.docid_range_to_rowids({a, b}), (U32Range{model.starts[a], model.starts[b]})) << name;
        // Without values there is no value row to draw, and rng() % total would divide by zero.
        if (total == 0) continue;
        // A batch of ascending value rows owned by rows at or after docid_start.
        const uint32_t docid_start = model.owner(static_cast<uint32_t>(rng() % total));
        std::vector<uint32_t> batch, expect;
        // The batch opens with the first value of docid_start and then rises by 1 to 40, so it
        // sometimes takes several values of one row and sometimes skips rows. It holds at most 200
        // entries.
        for (uint32_t v = model.starts[docid_start]; v < total && batch.size() < 200;
             v += 1 + static_cast<uint32_t>(rng() % 40)) {
          batch.push_back(v);
          if (expect.empty() || expect.back() != model.owner(v)) expect.push_back(model.owner(v));
        }
        // The call overwrites value rows with the rows that own them and shortens the batch,
        // naming each row once however many of its values were in it.
        idx.select_batch_in_place(docid_start, batch);
        ASSERT_EQ(batch, expect) << name << " from row " << docid_start;
      }
    }
  }
}

TEST(ColumnIndexTest, InMemoryAndFullKinds) {
  const ColumnIndex empty = ColumnIndex::empty(10);
  EXPECT_EQ(empty.kind(), IndexKind::Optional);
  // Zero rows contain no row without a value, so the index is Full and not Optional.
  EXPECT_EQ(ColumnIndex::empty(0).kind(), IndexKind::Full);
  EXPECT_EQ(empty.value_row_ids(3), (U32Range{}));
  EXPECT_EQ(empty.docid_range_to_rowids({2, 8}), (U32Range{}));
  EXPECT_FALSE(empty.has_value(3));
  std::vector<uint32_t> batch = {1, 2, 3};
  // The index has no values, so none of these value rows belongs to a row and the batch must come
  // back empty.
  empty.select_batch_in_place(0, batch);
  EXPECT_TRUE(batch.empty());

  const ColumnIndex full = open_index(Bytes{0});
  EXPECT_EQ(full.kind(), IndexKind::Full);
  // In a full index each row has exactly one value, so value rows and rows are the same numbers.
  // The index holds no row count that could limit the range.
  EXPECT_EQ(full.value_row_ids(3), (U32Range{3, 4}));
  EXPECT_EQ(full.docid_range_to_rowids({2, 8}), (U32Range{2, 8}));
  EXPECT_TRUE(full.has_value(3));
  batch = {1, 5, 9};
  full.select_batch_in_place(0, batch);
  EXPECT_EQ(batch, (std::vector<uint32_t>{1, 5, 9}));

  // Value rows 4, 5 and 6 all belong to row 2.
  const MultiModel model({2, 2, 3, 1});
  const ColumnIndex v2 = open_index(model.v2());
  batch = {4, 5, 6};
  // The starts are {0, 2, 4, 7, 8}, and 4 to 6 fall into [4, 7). The search begins at row 0, so it
  // has to move past two rows before the first match, and three hits collapse into one row.
  v2.select_batch_in_place(0, batch);
  EXPECT_EQ(batch, std::vector<uint32_t>{2});

  const ColumnIndex opt = open_index(write_index(optional_of({2, 5, 9}, 12)));
  // For an optional index a value row is a rank among the rows with values: ranks 0 and 2 of {2,
  // 5, 9} are rows 2 and 9.
  batch = {0, 2};
  opt.select_batch_in_place(0, batch);
  EXPECT_EQ(batch, (std::vector<uint32_t>{2, 9}));
  EXPECT_EQ(opt.docid_range_to_rowids({0, 12}), (U32Range{0, 3}));
}

TEST(ColumnIndexTest, DamagedStartOffsetsAnswerWithoutWalkingOff) {
  // Rows 0, 1, 2 with offsets 0, 5, 3, 4: the pair (5, 3) decreases.
  std::vector<uint32_t> starts = {0, 5, 3, 4};
  // Three rows and four offsets have matching lengths, so the index opens. The decreasing pair is
  // only met when a row is read.
  const ColumnIndex v2 = open_index(write_index(
      SerializableMultivalueIndex{optional_of({0, 1, 2}, 3), std::make_unique<SliceIterable<uint32_t>>(starts)}));
  // The end is raised to the start, giving an empty range. A plain 3 - 5 would wrap around in 32
  // bits and pass for a huge number of values.
  EXPECT_EQ(v2.value_row_ids(1), (U32Range{5, 5}));
  EXPECT_FALSE(v2.has_value(1));
  EXPECT_EQ(v2.docid_range_to_rowids({1, 2}), (U32Range{5, 5}));
  // A first value row below the first row's start, and value rows beyond
  // every offset: the walk stops at the last row.
  std::vector<uint32_t> batch = {0, 100, 200};
  // Row 2 starts at offset 3, so value row 0 lies before it, and 100 and 200 lie past the last
  // offset, 4. All three settle on row 2, which is named once.
  v2.select_batch_in_place(2, batch);
  EXPECT_EQ(batch, std::vector<uint32_t>{2});
  // There are only ranks 0 to 2, so rank 7 gives the last row with values instead of reading past
  // the block.
  EXPECT_EQ(v2.multivalued_index() ? std::get<MultiValueIndexV2>(*v2.multivalued_index()).rows_with_values.select(7)
                                   : 0u,
            2u);

  const MultiModel model({0, 0});
  BytesWriter out;
  const uint8_t kind = 2;
  ASSERT_TRUE(out.write_all(std::span<const uint8_t>(&kind, 1)));
  // Three offsets describe two rows, both with decreasing pairs. Row 0 becomes {9, 9}, row 2 does
  // not exist and has the default range, and the range {0, 5} is cut to the two rows before its
  // end is raised to 9.
  std::vector<uint32_t> v1_starts = {9, 3, 1};
  ASSERT_TRUE(serialize_u64_based_column_values<uint32_t>(SliceIterable<uint32_t>(v1_starts), kStartOffsetCodecs, out));
  const ColumnIndex v1 = open_index(std::move(out).take(), 1);
  EXPECT_EQ(v1.value_row_ids(0), (U32Range{9, 9}));
  EXPECT_EQ(v1.value_row_ids(2), (U32Range{}));
  EXPECT_EQ(v1.docid_range_to_rowids({0, 5}), (U32Range{9, 9}));
  batch = {0, 50};
  // The starting row 7 is itself past the end, so the selection has to fall back to row 1, the
  // last one.
  v1.select_batch_in_place(7, batch);
  EXPECT_EQ(batch, std::vector<uint32_t>{1});
}

// A start column that claims 2^32 - 1 offsets, all zero: a few bytes of
// bitpacked values at width zero say so. Every value row lies past every
// offset, so a batch selects the last row; reaching it must not read the
// offsets one by one (a fuzzed index of 621 bytes took 17 s that way).
TEST(ColumnIndexTest, DamagedStartColumnOfBillionsOfOffsetsSelectsWithFewReads) {
  // Stands in for the stored column and counts the reads. The counter is mutable because get_val
  // is const.
  struct Zeros final : ColumnValues<uint32_t> {
    mutable uint64_t reads = 0;
    uint32_t get_val(uint32_t) const override {
      ++reads;
      return 0;
    }
    uint32_t min_value() const override { return 0; }
    uint32_t max_value() const override { return 0; }
    uint32_t num_vals() const override { return UINT32_MAX; }
  };
  const auto zeros = std::make_shared<Zeros>();
  const MultiValueIndexV1 v1{zeros};
  std::vector<uint32_t> batch = {0, 3, 7};
  v1.select_batch_in_place(0, batch);
  // UINT32_MAX offsets describe UINT32_MAX - 1 rows, so the last row is UINT32_MAX - 2.
  EXPECT_EQ(batch, std::vector<uint32_t>{UINT32_MAX - 2});
  // Halving 2^32 candidates takes about 32 reads, so the bound leaves room for a few such searches
  // but none for a walk along the offsets.
  EXPECT_LT(zeros->reads, 200u);
}

TEST(ColumnIndexTest, DamagedBlockPositionsPastTheRowsSelectRowsOfTheIndex) {
  // Three rows; the sparse block holds positions 0 and 40.
  const std::vector<uint8_t> bytes = {0x83, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  // These bytes begin at the row count, without the kind byte, because the optional part is opened
  // directly.
  const OptionalIndex idx = open_optional_index(SharedBytes(bytes)).value();
  ASSERT_EQ(idx.num_non_nulls(), 2u);
  EXPECT_EQ(idx.select(0), 0u);
  // The stored position is 40, but the index has rows 0 to 2, so the answer is held at 2. The
  // cursor below has to apply the same limit.
  EXPECT_EQ(idx.select(1), 2u);
  EXPECT_EQ(idx.select_cursor().select(1), 2u);
}

TEST(ColumnIndexTest, EachDamageHasItsError) {
  struct Case {
    std::string name;
    std::string hex;
    uint32_t version;
    IoErrorKind kind;
    std::string message;  // empty: a text of our own, checked for a word
    std::string word = {};
  };
  // V2: a multivalued index whose start offsets have one entry too many.
  std::vector<uint32_t> starts = {0, 2, 5};
  // One row with values needs two offsets, and three are written. The serializer accepts this, so
  // the mismatch must be found on opening.
  const std::string extra_start = spaced_hex(write_index(
      SerializableMultivalueIndex{optional_of({1}, 3), std::make_unique<SliceIterable<uint32_t>>(starts)}));
  // The block cases work through the metas. In "block data too long" the meta counts one row, two
  // bytes, but four are there; in "block data too short" it counts two rows and only two bytes are
  // there. "cut row count" has a VInt byte without the closing high bit.
  const std::vector<Case> cases = {
      {"empty", "", 2, IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."},
      {"kind 3", "03", 2, IoErrorKind::InvalidData, "Invalid data"},
      {"kind 255", "FF 80 00 00", 2, IoErrorKind::InvalidData, "Invalid data"},
      {"optional under 2 bytes", "01 80", 2, IoErrorKind::InvalidData, "", "2 bytes"},
      {"cut row count", "01 00 00 00", 2, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"more metas than bytes", "01 83 05 00", 2, IoErrorKind::InvalidData, "", "blocks"},
      {"block numbers repeat", "01 40 1A 8C 01 00 02 00 00 00 00 00 00 00 00 00 02 00", 2, IoErrorKind::InvalidData,
       "", "block 0"},
      {"block beyond the rows", "01 83 01 00 01 00 00 00 01 00", 2, IoErrorKind::InvalidData, "", "block 1"},
      {"block data too long", "01 83 01 00 02 00 00 00 00 00 01 00", 2, IoErrorKind::InvalidData, "", "data"},
      {"block data too short", "01 83 01 00 00 00 01 00 01 00", 2, IoErrorKind::InvalidData, "", "data"},
      {"V2 under 4 bytes", "02 00 00", 2, IoErrorKind::InvalidData, "", "length"},
      {"V2 length beyond the body", "02 80 00 00 10 00 00 00", 2, IoErrorKind::InvalidData, "", "length"},
      {"V2 start offsets one too many", extra_start, 2, IoErrorKind::InvalidData, "", "start offsets"},
      {"V1 unknown codec", "02 07", 1, IoErrorKind::InvalidData, "Failed to read codec type"},
  };
  for (const auto& c : cases) {
    const std::string bytes = from_hex(c.hex);
    auto r = open_column_index(SharedBytes(bytes), c.version);
    // This must be fatal, since error() is read on the following lines.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    } else {
      EXPECT_NE(r.error().message().find(c.word), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
}

TEST(ColumnIndexTest, MutatedIndexesAreRefusedOrAnswerWithinTheirBytes) {
  std::mt19937_64 rng(testing::fuzz_seed(0x1DE7));
  std::vector<std::pair<std::string, uint32_t>> seeds;
  // The version is kept beside each seed because a mutated copy must be opened as the version it
  // was written in.
  const auto add = [&](const Bytes& b, uint32_t version) { seeds.emplace_back(std::string(b.begin(), b.end()), version); };
  add(write_index(optional_of({1, 5, 70000}, 70002)), 2);
  std::vector<uint32_t> dense;
  for (uint32_t r = 0; r < 6000; ++r) dense.push_back(r * 2);
  // 6,000 rows within block 0 make a dense block, while the seed before it has sparse rows in two
  // blocks, as 70000 lies beyond 65535.
  add(write_index(optional_of(dense, 12001)), 2);
  add(MultiModel({1, 0, 3, 2, 0, 1}).v2(), 2);
  add(MultiModel({1, 0, 3, 2, 0, 1}).v1(), 1);
  // The unchanged seeds have to pass first, otherwise a failure in the loop would say nothing
  // about the mutation.
  for (const auto& [seed, version] : seeds)
    ASSERT_EQ(qtest::check_column_index(std::span(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), version, 1), "");
  uint64_t opened = 0;
  for (uint64_t i = 0, n = testing::fuzz_iters(400); i < n; ++i) {
    const auto& [seed, version] = seeds[rng() % seeds.size()];
    const std::string body = qtest::mutate_tail(seed, rng, 24, true);
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    ASSERT_EQ(qtest::check_column_index(bytes, version, i), "") << "iteration " << i;
    opened += open_column_index(SharedBytes(body), version).has_value();
  }
  // If every mutated index were refused on opening, the loop would never have tried the answers of
  // an opened one.
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
