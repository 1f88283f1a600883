/*
 * Adds up row counts input by input, keeping each running total: 3, 0 and 5 rows give 3, 3, 8.
 */
#include "quarlen/columnar/merge_row_order.h"

namespace zelkor::quarlen::columnar {

StackMergeOrder StackMergeOrder::stack(const std::vector<std::shared_ptr<const ColumnarReader>>& readers) {
  StackMergeOrder order;
  uint32_t total = 0;
  for (const auto& r : readers) {
    total += r->num_rows();
    order.row_ends.push_back(total);
  }
  return order;
}

}  // namespace zelkor::quarlen::columnar
