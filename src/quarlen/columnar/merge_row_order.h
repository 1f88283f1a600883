#pragma once
// The row order of a merged columnar file: inputs appended one after another
// (stacked), or an explicit source for every merged row (shuffled, when
// segments have deleted rows).

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quarlen/columnar/columnar_reader.h"
#include "quarlen/common/bitset.h"

namespace zelkor::quarlen::columnar {

struct RowAddr {
  uint32_t segment;
  uint32_t row;
  bool operator==(const RowAddr&) const = default;
};

struct StackMergeOrder {
  // Entry i: the rows of inputs 0 .. i together.
  std::vector<uint32_t> row_ends;

  static StackMergeOrder stack(const std::vector<std::shared_ptr<const ColumnarReader>>& readers);
  uint32_t num_rows() const { return row_ends.empty() ? 0 : row_ends.back(); }
};

struct ShuffleMergeOrder {
  // Entry j: the source of merged row j.
  std::vector<RowAddr> new_row_id_to_old_row_id;
  // One per input; none when every row of that input survives.
  std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets;

  uint32_t num_rows() const { return static_cast<uint32_t>(new_row_id_to_old_row_id.size()); }
};

class MergeRowOrder {
 public:
  MergeRowOrder(StackMergeOrder s) : repr_(std::move(s)) {}
  MergeRowOrder(ShuffleMergeOrder s) : repr_(std::move(s)) {}
  // The merged file's row count.
  uint32_t num_rows() const {
    return std::visit([](const auto& o) { return o.num_rows(); }, repr_);
  }
  const StackMergeOrder* stack() const { return std::get_if<StackMergeOrder>(&repr_); }
  const ShuffleMergeOrder* shuffled() const { return std::get_if<ShuffleMergeOrder>(&repr_); }

 private:
  std::variant<StackMergeOrder, ShuffleMergeOrder> repr_;
};

}  // namespace zelkor::quarlen::columnar
