// The columnar merge: random inputs recorded with the writer model, merged
// stacked and shuffled with random deletes, against the merge of the
// models; the merged type table; dictionaries; damaged inputs and orders;
// output failures.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "quarlen/columnar/columnar_model.h"
#include "quarlen/columnar/merge.h"
#include "quarlen/columnar/merge_dictionary.h"
#include "storage/fuzz_iters.h"

namespace zelkor::quarlen::columnar {
namespace {

using namespace qmodel;

struct Input {
  Model model;
  uint32_t num_docs = 0;
  Bytes file;
  std::shared_ptr<const ColumnarReader> reader;
};

// A recorded value as its input column stores it.
ModelValue stored(ColumnType type, const ModelValue& v) {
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
      if (it == inputs[s].model.end() || it->second.values.empty()) continue;
      const ReadOnlyBitSet* alive = alive_of(order, s);
      if (alive && std::ranges::none_of(it->second.values, [&](const auto& rv) { return alive->contains(rv.first); })) {
        continue;
      }
      kept[s] = &it->second;
      types.insert(to_code(expected_type(key.second, it->second)));
    }
    if (types.empty()) continue;
    ColumnType type = static_cast<ColumnType>(*types.begin());
    if (types.size() > 1) {
      // Numeric: each column's minimum and maximum, deleted rows included.
      NumericalCompatibility compat;
      for (size_t s = 0; s < inputs.size(); ++s) {
        if (!kept[s]) continue;
        const ColumnType t = expected_type(key.second, *kept[s]);
        std::vector<uint64_t> internal;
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
    if (key.second == ColumnTypeCategory::Numerical) out.forced = numerical_type_of(type);
    // Per input: its values by row, and its index kind (an input without
    // the column is Empty over its rows).
    std::vector<std::map<uint32_t, std::vector<ModelValue>>> by_row(inputs.size());
    std::vector<IndexKind> kinds(inputs.size());
    for (size_t s = 0; s < inputs.size(); ++s) {
      kinds[s] = inputs[s].num_docs == 0 ? IndexKind::Full : IndexKind::Optional;
      if (!kept[s]) continue;
      kinds[s] = expected_kind(*kept[s], inputs[s].num_docs);
      const ColumnType t = expected_type(key.second, *kept[s]);
      for (const auto& [row, v] : kept[s]->values) by_row[s][row].push_back(stored(t, v));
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
    IndexKind kind = IndexKind::Full;
    for (size_t s = 0; s < inputs.size() && kind != IndexKind::Multivalued; ++s) {
      const ReadOnlyBitSet* alive = alive_of(order, s);
      IndexKind k = kinds[s];
      if (alive && k != IndexKind::Full) {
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

MergeRowOrder random_shuffled(std::mt19937_64& rng, const std::vector<Input>& inputs) {
  ShuffleMergeOrder order;
  for (size_t s = 0; s < inputs.size(); ++s) {
    const uint32_t n = inputs[s].num_docs;
    if (rng() % 3 == 0) {
      order.alive_bitsets.push_back(std::nullopt);
      for (uint32_t r = 0; r < n; ++r) order.new_row_id_to_old_row_id.push_back({static_cast<uint32_t>(s), r});
      continue;
    }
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

TEST(ColumnarMerge, RandomInputsMergeAsTheirModels) {
  std::mt19937_64 rng(zelkor::testing::fuzz_seed(55));
  const uint64_t iters = zelkor::testing::fuzz_iters(60);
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
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zelkor::quarlen::columnar
