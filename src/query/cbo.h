#pragma once
// The cost-based optimizer: estimates every operator of a plan from the
// scanned type's statistics and chooses a property-index probe for the
// leading Scan when that is strictly cheaper, naming in the plan the index
// it found exact, which alone the probe then asks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index_api/index.h"
#include "kernel/kernel.h"
#include "model/error.h"
#include "query/plan.h"

namespace zelkor::query {

struct Cost {
  std::uint64_t rows = 0;  // rows the operator is expected to produce
  std::uint64_t cost = 0;  // work units it is expected to spend
  friend bool operator==(const Cost&, const Cost&) = default;
};

struct CostReport {
  ir::PhysicalPlan plan;
  std::vector<Cost> costs;  // one per operator of `plan`
  std::optional<std::string> index;  // the probed index's name
  bool stats_fresh = false;  // statistics exist and cover the journal head
  bool stats_stale = false;  // statistics exist and the journal moved on
};

// Whether `idx` may answer an equality on `type_name`.`property` for a
// probe: ready, keyed by exactly that property, and not too loose (level 3)
// to answer an exact equality. The optimizer chooses among such indexes,
// and the probe asks the chosen one only while it still is one.
bool probe_applies(const index::Index& idx, std::string_view type_name, std::string_view property);

// One Cost per operator. D is `dimension`, 768 without one. Pure.
std::vector<Cost> cost_plan(std::span<const ir::PhysicalOp> ops, const std::optional<kernel::Statistics>& stats,
                            std::optional<std::uint64_t> dimension);

// The physical plan for `plan` (its operators moved into it) with its
// estimates. Statistics, journal head and index verification errors are
// returned unchanged.
model::Result<CostReport> cost_optimize(const kernel::Kernel& kernel, ir::LogicalPlan plan);

}  // namespace zelkor::query
