/*
 * Simplifies an operator list in two passes over neighbouring operators, one that folds Filters
 * together in place and one that rebuilds the list without repeated Scans.
 */
#include "query/planner.h"

#include <iterator>

namespace zelkor::query {

ir::LogicalPlan Planner::optimize(ir::LogicalPlan plan) {
  merge_filters(plan.ops);
  dedup_scans(plan.ops);
  plan.version = 1;
  return plan;
}

void Planner::merge_filters(std::vector<ir::IrOp>& ops) {
  std::size_t i = 0;
  while (i + 1 < ops.size()) {
    auto* first = std::get_if<ir::Filter>(&ops[i]);
    auto* second = std::get_if<ir::Filter>(&ops[i + 1]);
    if (first == nullptr || second == nullptr) {
      ++i;
      continue;
    }
    first->predicates.insert(first->predicates.end(),
                             std::make_move_iterator(second->predicates.begin()),
                             std::make_move_iterator(second->predicates.end()));
    // i stays put, so the merged Filter is compared with its new neighbour and a run of three
    // collapses in two rounds.
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i + 1));
  }
}

void Planner::dedup_scans(std::vector<ir::IrOp>& ops) {
  std::vector<ir::IrOp> kept;
  kept.reserve(ops.size());
  // The Scan directly before, if any; `kept` never reallocates (reserved).
  const ir::Scan* last = nullptr;
  for (ir::IrOp& op : ops) {
    const auto* scan = std::get_if<ir::Scan>(&op);
    if (scan != nullptr && last != nullptr && *scan == *last) continue;
    kept.push_back(std::move(op));
    // Points at the kept copy, since op was moved from. It is null after any other operator, so
    // Scan, Filter, Scan keeps both Scans.
    last = std::get_if<ir::Scan>(&kept.back());
  }
  ops = std::move(kept);
}

}  // namespace zelkor::query
