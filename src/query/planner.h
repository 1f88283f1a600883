#pragma once
// The rule planner: rewrites a compiled plan by fixed rules that need no
// statistics. It reads nothing but the plan, cannot fail and holds no state.

#include <vector>

#include "query/plan.h"

namespace zelkor::query {

class Planner {
 public:
  // `plan` rewritten: adjacent Filters merged into one, then a Scan that
  // directly repeats the Scan before it dropped. The text and the statement
  // kind are kept, the version is 1. A caller that still needs its plan
  // passes a copy.
  //
  // A Filter in front of a search stays there: the search then ranks only
  // the objects that pass the Filter, and the optimizer and the index probe
  // find the Filter right after the Scan. Swapped behind the search, it
  // would receive scored rows, which a Filter does not accept.
  static ir::LogicalPlan optimize(ir::LogicalPlan plan);

  // Removes every Scan equal in all four fields (roles in order, two absent
  // tenants equal) to the Scan directly before it.
  static void dedup_scans(std::vector<ir::IrOp>& ops);

  // Replaces each run of adjacent Filters by one Filter holding their
  // predicates in order.
  static void merge_filters(std::vector<ir::IrOp>& ops);
};

}  // namespace zelkor::query
