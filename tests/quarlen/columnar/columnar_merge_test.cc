// The columnar merge: random inputs recorded with the writer model, merged
// stacked and shuffled with random deletes, against the merge of the
// models; the merged type table; dictionaries; damaged inputs and orders;
// output failures.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>

#include "quarlen/columnar/columnar_model.h"
#include "quarlen/columnar/columnar_serializer.h"
#include "quarlen/columnar/merge.h"
#include "quarlen/columnar/merge_dictionary.h"
#include "quarlen/support/columnar_merge_check.h"
#include "quarlen/support/tail_mutation.h"
#include "storage/fuzz_iters.h"
#include "support/rounds.h"

namespace zelkor::quarlen::columnar {
namespace {

using namespace qmodel;

// One merge input as an open file and as the model of what it holds. num_docs counts rows without
// values too, so the model alone does not give it.
struct Input {
  Model model;
  uint32_t num_docs = 0;
  Bytes file;
  std::shared_ptr<const ColumnarReader> reader;
};

// A recorded value as its input column stores it.
ModelValue stored(ColumnType type, const ModelValue& v) {
  // A number first takes the type of its input's column, whichever alternative it was recorded as,
  // because the merge starts from the stored form. Dates are numbers here too and pass through the
  // default branch unchanged.
  const auto* n = std::get_if<NumericalValue>(&v);
  if (n == nullptr) return v;
  return std::visit(
      [&](auto x) -> ModelValue {
        switch (type) {
          case ColumnType::I64: return NumericalValue(static_cast<int64_t>(x));
          case ColumnType::U64: return NumericalValue(static_cast<uint64_t>(x));
          case ColumnType::F64: return NumericalValue(static_cast<double>(x));
          default: return v;
        }
      },
      *n);
}

// Null means that no row of input s is deleted: the order is stacked or the segment has no alive
// set. The pointer leads into order, which must outlive it.
const ReadOnlyBitSet* alive_of(const MergeRowOrder& order, size_t s) {
  const ShuffleMergeOrder* sh = order.shuffled();
  return sh && sh->alive_bitsets[s] ? &*sh->alive_bitsets[s] : nullptr;
}

// The merge of the inputs' models in `order`.
Model merged_model(const std::vector<Input>& inputs, const MergeRowOrder& order) {
  std::set<std::pair<std::string, ColumnTypeCategory>> keys;
  for (const Input& in : inputs) {
    for (const auto& [key, m] : in.model) {
      if (key.first.find('\0') == std::string::npos) keys.insert(key);
    }
  }
  // rows[j] is the source of merged row j. Stacking inputs of 2 and 3 rows puts row 1 of segment 1
  // at j = 3.
  std::vector<RowAddr> rows;
  if (order.stack()) {
    for (size_t s = 0; s < inputs.size(); ++s) {
      for (uint32_t r = 0; r < inputs[s].num_docs; ++r) rows.push_back({static_cast<uint32_t>(s), r});
    }
  } else {
    rows = order.shuffled()->new_row_id_to_old_row_id;
  }
  Model merged;
  for (const auto& key : keys) {
    std::vector<const ModelColumn*> kept(inputs.size());
    std::set<uint8_t> types;
    for (size_t s = 0; s < inputs.size(); ++s) {
      auto it = inputs[s].model.find(key);
      // A column declared without values does not count as present, so it cannot influence the
      // merged type, and a key with only such columns is absent from the result.
      if (it == inputs[s].model.end() || it->second.values.empty()) continue;
      const ReadOnlyBitSet* alive = alive_of(order, s);
      // One alive row with a value keeps the whole column. With none, the input is treated as
      // lacking it, so a fully deleted F64 column does not force F64 on the others.
      if (alive && std::ranges::none_of(it->second.values, [&](const auto& rv) { return alive->contains(rv.first); })) {
        continue;
      }
      kept[s] = &it->second;
      types.insert(to_code(expected_type(key.second, it->second)));
    }
    if (types.empty()) continue;
    // A single type carries over as it is: two U64 columns give U64 even when all their values
    // would fit I64. Only the Numerical category can yield several types.
    ColumnType type = static_cast<ColumnType>(*types.begin());
    if (types.size() > 1) {
      // Numeric: each column's minimum and maximum, deleted rows included.
      NumericalCompatibility compat;
      for (size_t s = 0; s < inputs.size(); ++s) {
        if (!kept[s]) continue;
        const ColumnType t = expected_type(key.second, *kept[s]);
        std::vector<uint64_t> internal;
        // Comparing the u64 forms gives a total order even when an F64 column holds NaN, which
        // comparing doubles would not. A kept column has at least one value, so the minimum and
        // maximum exist.
        for (const auto& [row, v] : kept[s]->values) internal.push_back(expected_internal(t, v));
        for (uint64_t x : {*std::ranges::min_element(internal), *std::ranges::max_element(internal)}) {
          if (t == ColumnType::I64) compat.note_value(from_u64<int64_t>(x));
          else if (t == ColumnType::U64) compat.note_value(x);
          else compat.note_value(from_u64<double>(x));
        }
      }
      type = static_cast<ColumnType>(compat.resolved_type());
    }
    ModelColumn& out = merged[key];
    // Pins the type for expected_type, which would otherwise derive it from the surviving values:
    // a U64 merge left with only small values would come out as I64.
    if (key.second == ColumnTypeCategory::Numerical) out.forced = numerical_type_of(type);
    // Per input: its values by row, and its index kind (an input without
    // the column is Empty over its rows).
    std::vector<std::map<uint32_t, std::vector<ModelValue>>> by_row(inputs.size());
    std::vector<IndexKind> kinds(inputs.size());
    for (size_t s = 0; s < inputs.size(); ++s) {
      // Full ranks lowest in the maximum taken further down, so an input of zero rows cannot make
      // the merged column Optional.
      kinds[s] = inputs[s].num_docs == 0 ? IndexKind::Full : IndexKind::Optional;
      if (!kept[s]) continue;
      kinds[s] = expected_kind(*kept[s], inputs[s].num_docs);
      const ColumnType t = expected_type(key.second, *kept[s]);
      for (const auto& [row, v] : kept[s]->values) by_row[s][row].push_back(stored(t, v));
      // Sorting works within one row and has to happen here, because out.sort stays false and
      // expected_rows will not sort the merged rows.
      if (kept[s]->sort) {
        for (auto& [row, vs] : by_row[s]) {
          std::sort(vs.begin(), vs.end(), [](const auto& a, const auto& b) {
            return std::get<std::string>(a) < std::get<std::string>(b);
          });
        }
      }
    }
    for (uint32_t j = 0; j < rows.size(); ++j) {
      auto it = by_row[rows[j].segment].find(rows[j].row);
      if (it == by_row[rows[j].segment].end()) continue;
      for (const ModelValue& v : it->second) out.values.emplace_back(j, v);
    }
    // The highest kind among the inputs wins, which relies on IndexKind ranking Full below
    // Optional below Multivalued. Nothing ranks higher than Multivalued, so the loop can stop
    // there.
    IndexKind kind = IndexKind::Full;
    for (size_t s = 0; s < inputs.size() && kind != IndexKind::Multivalued; ++s) {
      const ReadOnlyBitSet* alive = alive_of(order, s);
      IndexKind k = kinds[s];
      if (alive && k != IndexKind::Full) {
        // The kind is worked out again from the alive rows: rows of 1, 2 and 1 values are
        // Multivalued, but deleting the middle one leaves Full. Deletes can only lower the kind,
        // so the scan ends once k is back at kinds[s]. With no alive row it stays Full.
        k = IndexKind::Full;
        for (uint32_t r = 0; r < inputs[s].num_docs && k != kinds[s]; ++r) {
          if (!alive->contains(r)) continue;
          auto it = by_row[s].find(r);
          const size_t n = it == by_row[s].end() ? 0 : it->second.size();
          k = std::max(k, n == 0 ? IndexKind::Optional : n == 1 ? IndexKind::Full : IndexKind::Multivalued);
        }
      }
      kind = std::max(kind, k);
    }
    out.kind = kind;
  }
  return merged;
}

std::vector<Input> random_inputs(std::mt19937_64& rng) {
  std::vector<Input> inputs(1 + rng() % 6);
  for (Input& in : inputs) {
    ColumnarWriter w;
    in.num_docs = record_random(rng, w, in.model);
    in.file = serialize(w, in.num_docs);
    in.reader = open_file(in.file);
  }
  return inputs;
}

// Rows keep their segment and row order; what differs from stacking is the alive sets. List and
// sets are built together, so each alive row is listed exactly once and no deleted row is.
MergeRowOrder random_shuffled(std::mt19937_64& rng, const std::vector<Input>& inputs) {
  ShuffleMergeOrder order;
  for (size_t s = 0; s < inputs.size(); ++s) {
    const uint32_t n = inputs[s].num_docs;
    if (rng() % 3 == 0) {
      order.alive_bitsets.push_back(std::nullopt);
      for (uint32_t r = 0; r < n; ++r) order.new_row_id_to_old_row_id.push_back({static_cast<uint32_t>(s), r});
      continue;
    }
    // The chance in percent that a row is deleted. At 100 the comparison below holds for every
    // draw, since rng() % 100 is at most 99, so the segment loses all its rows.
    const uint64_t p = std::initializer_list<uint64_t>{10, 50, 100}.begin()[rng() % 3];
    BitSet set = BitSet::with_max_value_and_full(n);
    for (uint32_t r = 0; r < n; ++r) {
      if (rng() % 100 < p) set.remove(r);
    }
    for (uint32_t r = 0; r < n; ++r) {
      if (set.contains(r)) order.new_row_id_to_old_row_id.push_back({static_cast<uint32_t>(s), r});
    }
    order.alive_bitsets.push_back(ReadOnlyBitSet::from(set));
  }
  return order;
}

std::vector<std::shared_ptr<const ColumnarReader>> readers_of(const std::vector<Input>& inputs) {
  std::vector<std::shared_ptr<const ColumnarReader>> readers;
  for (const Input& in : inputs) readers.push_back(in.reader);
  return readers;
}

// One generator drives the inputs, the deletes and the value ranges that check_against_model
// picks, so reaching a failing round again takes the same seed and all the rounds before it.
TEST(ColumnarMerge, RandomInputsMergeAsTheirModels) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(55));
  const uint64_t iters = zelkor::testing::fuzz_iters(zelkor::testing::scaled_rounds(60));
  for (uint64_t it = 0; it < iters; ++it) {
    SCOPED_TRACE(it);
    const std::vector<Input> inputs = random_inputs(rng);
    for (bool stacked : {true, false}) {
      SCOPED_TRACE(stacked ? "stacked" : "shuffled");
      const auto readers = readers_of(inputs);
      const MergeRowOrder order = stacked ? MergeRowOrder(StackMergeOrder::stack(readers)) : random_shuffled(rng, inputs);
      BytesWriter out;
      auto merged = merge_columnar_files(readers, {}, order, out);
      ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
      check_against_model(out.bytes(), merged_model(inputs, order), order.num_rows(), rng);
      // An ASSERT in check_against_model returns only from that function, so without this test the
      // loop would run on after a fatal failure.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

std::shared_ptr<const ColumnarReader> file_of(uint32_t num_docs, const std::function<void(ColumnarWriter&)>& record) {
  ColumnarWriter w;
  record(w);
  return open_file(serialize(w, num_docs));
}

TEST(ColumnarMerge, MergedNumericType) {
  const auto i64 = [](int64_t lo, int64_t hi) {
    return file_of(2, [=](ColumnarWriter& w) {
      w.record_column_type("n", ColumnType::I64, false);
      w.record_numerical(0, "n", NumericalValue(lo));
      w.record_numerical(1, "n", NumericalValue(hi));
    });
  };
  const auto u64 = [](uint64_t lo, uint64_t hi) {
    return file_of(2, [=](ColumnarWriter& w) {
      // Without the declaration, 0 and 100 would make an I64 column by the rule of expected_type,
      // and there would be no U64 input to merge.
      w.record_column_type("n", ColumnType::U64, false);
      w.record_numerical(0, "n", NumericalValue(lo));
      w.record_numerical(1, "n", NumericalValue(hi));
    });
  };
  const auto f64 = file_of(1, [](ColumnarWriter& w) { w.record_numerical(0, "n", NumericalValue(0.5)); });
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<const ColumnarReader>> inputs;
    ColumnType type;
  };
  // I64 is chosen when all bounds fit it, then U64, then F64. The value 2^63 - 1 counts as too
  // large for I64 although int64_t can hold it. With -5, which rules out U64, only F64 is left;
  // with 0 and 10, U64 still works.
  const std::vector<Case> cases = {
      {"I64 [0, 10] and U64 [0, 100]", {i64(0, 10), u64(0, 100)}, ColumnType::I64},
      {"I64 [-5, 10] and U64 [0, 100]", {i64(-5, 10), u64(0, 100)}, ColumnType::I64},
      {"I64 [-5, 10] and U64 [0, 2^63 - 1]", {i64(-5, 10), u64(0, kTwo63 - 1)}, ColumnType::F64},
      {"I64 [0, 10] and U64 [0, 2^63 - 1]", {i64(0, 10), u64(0, kTwo63 - 1)}, ColumnType::U64},
      {"I64 [0, 10] and F64", {i64(0, 10), f64}, ColumnType::F64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesWriter out;
    ASSERT_TRUE(merge_columnar_files(c.inputs, {}, StackMergeOrder::stack(c.inputs), out).has_value());
    const auto all = open_file(out.bytes())->all_columns().value();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].second.column_type, c.type);
  }

  // One name as Str and as I64: two columns, the numeric one first.
  const std::vector<std::shared_ptr<const ColumnarReader>> mixed = {
      file_of(1, [](ColumnarWriter& w) { w.record_str(0, "n", "x"); }), i64(-1, 3)};
  BytesWriter out;
  ASSERT_TRUE(merge_columnar_files(mixed, {}, StackMergeOrder::stack(mixed), out).has_value());
  const auto all = open_file(out.bytes())->all_columns().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].second.column_type, ColumnType::I64);
  EXPECT_EQ(all[1].second.column_type, ColumnType::Str);

  // A required type the values do not fit.
  const std::vector<std::shared_ptr<const ColumnarReader>> negative = {i64(-1, 3)};
  BytesWriter refused;
  // The value -1 cannot be a U64, and the merge must refuse instead of choosing another type. The
  // error's message is expected to be empty, so giving it a text breaks the check below.
  auto r = merge_columnar_files(negative, {{"n", ColumnType::U64}}, StackMergeOrder::stack(negative), refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "");
  // A required category other than the column's makes a column of its own.
  BytesWriter strs;
  ASSERT_TRUE(merge_columnar_files(negative, {{"n", ColumnType::Str}}, StackMergeOrder::stack(negative), strs).has_value());
  EXPECT_EQ(open_file(strs.bytes())->all_columns().value().size(), 2u);
}

// new_ordinals[s][o] is the merged ordinal of term o of input s. Stacking the terms b, d and a, b
// gives a, b, d, so input 0 maps to 1, 2 and input 1 to 0, 1.
TEST(ColumnarMerge, MergedDictionaries) {
  const auto strs = [](std::vector<std::string> terms) {
    return file_of(static_cast<uint32_t>(terms.size()), [=](ColumnarWriter& w) {
      for (uint32_t r = 0; r < terms.size(); ++r) w.record_str(r, "s", terms[r]);
    });
  };
  const std::vector<std::shared_ptr<const ColumnarReader>> inputs = {strs({"b", "d"}), strs({"a", "b"})};
  std::vector<BytesColumn> columns;
  for (const auto& r : inputs) columns.push_back(std::get<StrColumn>(handle_of(*r, "s", ColumnType::Str).open().value()));
  // Taken after the last push_back, because a growing vector moves its elements and would leave
  // earlier pointers dangling.
  const std::vector<const BytesColumn*> slots = {&columns[0], &columns[1]};
  const auto alive = [](uint32_t rows, std::vector<uint32_t> deleted) {
    BitSet set = BitSet::with_max_value_and_full(rows);
    for (uint32_t d : deleted) set.remove(d);
    return std::optional<ReadOnlyBitSet>(ReadOnlyBitSet::from(set));
  };
  struct Case {
    std::string name;
    MergeRowOrder order;
    std::vector<std::string> terms;
    std::vector<std::vector<uint64_t>> new_ordinals;
  };
  // A term that no alive row uses drops out, and its entry reads 0, which is also a real ordinal:
  // in the second case d maps to 0 although 0 is a. Entries of dropped terms therefore carry no
  // meaning. In the third case a is gone and b becomes 0 for both inputs.
  const std::vector<Case> cases = {
      {"stacked", StackMergeOrder::stack(inputs), {"a", "b", "d"}, {{1, 2}, {0, 1}}},
      {"d used only by a deleted row", ShuffleMergeOrder{{{0, 0}, {1, 0}, {1, 1}}, {alive(2, {1}), std::nullopt}},
       {"a", "b"}, {{1, 0}, {0, 1}}},
      {"a deleted, b renumbered", ShuffleMergeOrder{{{0, 0}, {0, 1}, {1, 1}}, {std::nullopt, alive(2, {0})}},
       {"b", "d"}, {{0, 1}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesWriter out;
    auto [len, mapping] = merge_dictionaries(slots, c.order, out).value();
    EXPECT_EQ(len, out.bytes().size());
    auto dict = sstable::Dictionary::open(FileSlice(out.bytes()), sstable::ValueKind::Void).value();
    EXPECT_EQ(terms_of(dict), c.terms);
    EXPECT_EQ(mapping.new_ordinals, c.new_ordinals);
  }
  // An input without the column: an empty list; none at all: the empty table.
  BytesWriter out;
  auto [len, mapping] = merge_dictionaries({nullptr, &columns[1]}, StackMergeOrder{{0, 2}}, out).value();
  EXPECT_EQ(mapping.new_ordinals, (std::vector<std::vector<uint64_t>>{{}, {0, 1}}));
  BytesWriter none;
  EXPECT_EQ(merge_dictionaries({nullptr}, StackMergeOrder{{0}}, none).value().first, 32u);
}

// A file holding one column of the given bytes.
std::shared_ptr<const ColumnarReader> file_with_column(ColumnType type, const Bytes& column, uint32_t num_docs) {
  BytesWriter out;
  ColumnarSerializer ser(out);
  ColumnSerializer sink = ser.start_column("c", type);
  // The bytes go in as given, so a test can build a column that contradicts itself or the row
  // count. Opening the file is still expected to work; the damage has to show in the merge.
  EXPECT_TRUE(sink.write_all(column).has_value());
  EXPECT_TRUE(std::move(sink).finalize().has_value());
  EXPECT_TRUE(std::move(ser).finalize(num_docs).has_value());
  return open_file(std::move(out).take());
}

// starts holds one offset more than rows has entries: the values from starts[i] up to starts[i +
// 1] belong to rows[i]. n is the row count of the whole column.
SerializableColumnIndex multi(const std::vector<uint32_t>& rows, const std::vector<uint32_t>& starts, uint32_t n) {
  return SerializableMultivalueIndex{SerializableOptionalIndex{std::make_unique<RowIdSlice>(rows), n},
                                     std::make_unique<SliceIterable<uint32_t>>(starts)};
}

TEST(ColumnarMerge, DamagedInputsAndOrdersAreInvalidData) {
  const std::vector<uint32_t> rows01 = {0, 1}, rows012 = {0, 1, 2};
  // In flat, row 1 runs from 2 to 2 and so has no value, although the index lists it. In
  // decreasing, row 1 would run from 3 back to 1.
  const std::vector<uint32_t> flat = {0, 2, 2}, decreasing = {0, 3, 1, 3};
  // A Str column whose ordinals name a third term of a two-term dictionary.
  Bytes str;
  {
    BytesWriter dict;
    auto w = sstable::Writer::void_table(dict);
    EXPECT_TRUE(w.insert("a").has_value());
    EXPECT_TRUE(w.insert("b").has_value());
    EXPECT_TRUE(std::move(w).finish().has_value());
    str = std::move(dict).take();
    const auto dict_len = static_cast<uint32_t>(str.size());
    const Bytes ords = hand_column(ColumnIndex::Full{}, {0, 2});
    str.insert(str.end(), ords.begin(), ords.end());
    // The dictionary's length closes the column in four bytes, lowest first: 300 would be 2C 01 00
    // 00.
    for (int i = 0; i < 4; ++i) str.push_back(static_cast<uint8_t>(dict_len >> (8 * i)));
  }
  const auto good = file_of(5, [](ColumnarWriter& w) {
    for (uint32_t r = 0; r < 5; ++r) w.record_numerical(r, "n", NumericalValue(uint64_t{r}));
  });
  BitSet three = BitSet::with_max_value_and_full(3);
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<const ColumnarReader>> inputs;
    std::optional<MergeRowOrder> order;  // none: stacked
  };
  // The first four cases damage the file and are merged stacked. The others pair the file of 5
  // rows with an order that does not match it; row 5, for example, is one past its last row.
  std::vector<Case> cases = {
      {"a row of a multivalued index without values",
       {file_with_column(ColumnType::U64, hand_column(multi(rows01, flat, 2), {5, 6}), 2)}, std::nullopt},
      {"decreasing start offsets",
       {file_with_column(ColumnType::U64, hand_column(multi(rows012, decreasing, 3), {5, 6, 7}), 3)}, std::nullopt},
      {"a term ordinal past the dictionary", {file_with_column(ColumnType::Str, str, 2)}, std::nullopt},
      {"a full column of fewer values than rows",
       {file_with_column(ColumnType::U64, hand_column(ColumnIndex::Full{}, {1, 2}), 3)}, std::nullopt},
      {"an alive set shorter than its segment", {good},
       MergeRowOrder(ShuffleMergeOrder{{{0, 0}}, {ReadOnlyBitSet::from(three)}})},
      {"a row past its segment", {good}, MergeRowOrder(ShuffleMergeOrder{{{0, 5}}, {std::nullopt}})},
      {"a segment past the inputs", {good}, MergeRowOrder(ShuffleMergeOrder{{{1, 0}}, {std::nullopt}})},
      {"alive sets for another number of inputs", {good}, MergeRowOrder(ShuffleMergeOrder{{{0, 0}}, {}})},
      {"a stacked order of other row counts", {good}, MergeRowOrder(StackMergeOrder{{4}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesWriter out;
    const MergeRowOrder order = c.order ? *c.order : MergeRowOrder(StackMergeOrder::stack(c.inputs));
    auto r = merge_columnar_files(c.inputs, {}, order, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << r.error().to_string();
    // The inputs stay readable.
    for (const auto& in : c.inputs) EXPECT_TRUE(in->all_columns().has_value());
  }
}

TEST(ColumnarMerge, OutputFailureEndsTheMerge) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(551));
  const std::vector<Input> inputs = random_inputs(rng);
  const auto readers = readers_of(inputs);
  const MergeRowOrder order = StackMergeOrder::stack(readers);
  // This limit lies far beyond the calls a merge makes, so the first run succeeds and leaves their
  // total in counting.calls.
  FailingOutput counting(INT32_MAX);
  ASSERT_TRUE(merge_columnar_files(readers, {}, order, counting).has_value());
  for (int i = 0; i < 6; ++i) {
    // Falls between 1 and counting.calls, so the failure is reached: up to that call the merge
    // repeats what the counting run did.
    const int at = 1 + static_cast<int>(rng() % counting.calls);
    SCOPED_TRACE(at);
    FailingOutput out(at);
    auto r = merge_columnar_files(readers, {}, order, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoErrorKind::StorageFull);
    EXPECT_EQ(out.calls_after_failure, 0);
  }
}

TEST(ColumnarMerge, MergesOfMutatedFilesEndInAFileOrAnError) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(552));
  const std::vector<std::string> seeds = random_files(rng, 3);
  const uint64_t iters = zelkor::testing::fuzz_iters(zelkor::testing::scaled_rounds(400));
  for (uint64_t it = 0; it < iters; ++it) {
    const std::string& base = seeds[it % seeds.size()];
    // The seed file changes with it % 3 and the bound with it % 2, so six rounds in a row try each
    // of the three files with both bounds.
    const std::string damaged = qtest::mutate_tail(base, rng, it % 2 ? 64 : base.size(), true);
    const std::string broken = qtest::check_columnar_merge(byte_span(damaged), it);
    ASSERT_TRUE(broken.empty()) << broken << " (mutation " << it << ")";
  }
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
