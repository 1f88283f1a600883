#include "query/cbo.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "index_api/index.h"
#include "query/operators.h"

namespace zelkor::query {
namespace {

// Rounds up and saturates: negative or NaN gives 0, beyond the range the
// largest value.
std::uint64_t ceil_sat(double x) {
  if (!(x > 0.0)) return 0;
  const double up = std::ceil(x);
  if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

const ir::Predicate* first_eq(const ir::Filter& filter) {
  auto it = std::ranges::find(filter.predicates, ir::PredOp::Eq, &ir::Predicate::op);
  return it == filter.predicates.end() ? nullptr : &*it;
}

// 1/d for a property with a known positive distinct count, else 1.
double selectivity(const std::optional<kernel::Statistics>& stats, const ir::Predicate* eq) {
  if (eq == nullptr || !stats) return 1.0;
  auto it = stats->distinct.find(eq->property);
  if (it == stats->distinct.end() || it->second == 0) return 1.0;
  return 1.0 / static_cast<double>(it->second);
}

const ir::Predicate* eq_of(const ir::PhysicalOp& op) {
  const auto* filter = std::get_if<ir::Filter>(&op.op);
  return filter == nullptr ? nullptr : first_eq(*filter);
}

// Work units of one object read and tested on its own (its type row, head
// and version each a point read) and of one KOID listed by a probe, which
// the search then only looks up.
constexpr double kPointRead = 32.0;
constexpr double kListed = 1.0;
// Of one object read in KOID order among others, as a scan reads the type,
// and tested.
constexpr double kOrderedRead = 16.0;

// The BM25 search right after the plan's Filter, when the plan is Scan,
// Filter, TextSearch by BM25: the search then reads the text index's hits
// and only those, not the Scan's objects.
const ir::TextSearch* bm25_after_filter(std::span<const ir::PhysicalOp> ops) {
  if (ops.size() < 3) return nullptr;
  const auto* search = std::get_if<ir::TextSearch>(&ops[2].op);
  return search != nullptr && search->scoring == "bm25" ? search : nullptr;
}

// For such a plan, whether a probe is cheaper than reading the hits alone:
// without it about k / s hits are read until k pass an equality of
// selectivity s (at most every object); with it the probe lists rows x s
// KOIDs and only the hits among them, about k, are read.
bool probe_cheaper_for_bm25(const ir::TextSearch& search, double rows, double s) {
  const auto k = static_cast<double>(std::max<std::uint64_t>(search.k, 1));
  const double hits_only = std::min(rows, k / s) * kPointRead;
  const double probed = rows * s * kListed + std::min(rows * s, k) * kPointRead;
  return probed < hits_only;
}

// For a plan Scan, Filter, then Projects and a Limit that keeps `reach`
// objects from the first, whether a probe is cheaper than the scan: the
// scan reads the type in KOID order until `reach` objects pass an equality
// of selectivity s, about reach / s of them (at most every object); the
// probe lists rows x s KOIDs and reads the first `reach` of them.
bool probe_cheaper_for_limit(std::uint64_t reach, double rows, double s) {
  const auto wanted = static_cast<double>(reach);
  const double scanned = std::min(rows, wanted / s) * kOrderedRead;
  const double probed = rows * s * kListed + std::min(rows * s, wanted) * kOrderedRead;
  return probed < scanned;
}

std::uint64_t total(std::span<const Cost> costs) {
  std::uint64_t sum = 0;
  for (const Cost& c : costs) sum += c.cost;  // wraps, as the estimate is only compared
  return sum;
}

}  // namespace

bool probe_applies(const index::Index& idx, std::string_view type_name, std::string_view property) {
  constexpr index::IndexConsistency kLoose = 3;
  return idx.state() == index::IndexState::Ready && idx.consistency() != kLoose && idx.covers(type_name, property);
}

std::vector<Cost> cost_plan(std::span<const ir::PhysicalOp> ops, const std::optional<kernel::Statistics>& stats,
                            std::optional<std::uint64_t> dimension) {
  const std::uint64_t dim = dimension.value_or(768);
  std::vector<Cost> out;
  out.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::uint64_t input = i == 0 ? (stats ? stats->row_count : 0) : out[i - 1].rows;
    const std::uint64_t first = i == 0 ? input : out[0].rows;
    const auto in = static_cast<double>(input);
    Cost c{input, input};
    const ir::IrOp& op = ops[i].op;
    if (std::holds_alternative<ir::Scan>(op)) {
      if (ops[i].access == ir::AccessMethod::IndexProbe) {
        const ir::Predicate* eq = i + 1 < ops.size() ? eq_of(ops[i + 1]) : nullptr;
        c.rows = eq == nullptr ? 0 : std::min(input, ceil_sat(in * selectivity(stats, eq)));
        c.cost = c.rows;
      }
    } else if (const auto* filter = std::get_if<ir::Filter>(&op)) {
      c.rows = ceil_sat(in * std::min(selectivity(stats, first_eq(*filter)), 1.0));
    } else if (const auto* traverse = std::get_if<ir::Traverse>(&op)) {
      const double f = stats ? std::max(stats->fanout, 1.0) : 1.0;
      c.rows = ceil_sat(in * std::pow(f, static_cast<double>(static_cast<std::int32_t>(traverse->depth))));
      c.cost = c.rows;
    } else if (std::holds_alternative<ir::AnnSearch>(op)) {
      c.rows = stats ? ceil_sat(static_cast<double>(first) * stats->vector_density) : 0;
      c.cost = c.rows * dim;
    } else if (std::holds_alternative<ir::TextSearch>(op)) {
      c.rows = first;
      c.cost = first;
    } else if (std::holds_alternative<ir::Temporal>(op)) {
      c.cost = stats ? ceil_sat(in * (1.0 + stats->temporal_density)) : input;
    }
    out.push_back(c);
  }
  return out;
}

model::Result<CostReport> cost_optimize(const kernel::Kernel& kernel, ir::LogicalPlan plan) {
  CostReport report;
  report.plan = ir::PhysicalPlan::from_ops(std::move(plan.ops));
  auto& ops = report.plan.ops;
  const auto* scan = ops.empty() ? nullptr : std::get_if<ir::Scan>(&ops[0].op);
  std::optional<kernel::Statistics> stats;
  if (scan != nullptr) stats = ZK_TRY(kernel.statistics(scan->type_name));
  const std::uint64_t head = ZK_TRY(kernel.repository().current_seq());
  report.stats_fresh = stats && head <= stats->watermark;
  report.stats_stale = stats && head > stats->watermark;
  std::optional<std::uint64_t> dimension;
  if (auto maintainer = kernel.index_maintainer()) dimension = maintainer->vector_dim();

  const ir::Predicate* eq = report.stats_fresh && ops.size() >= 2 ? eq_of(ops[1]) : nullptr;
  if (eq != nullptr) {
    for (const auto& idx : kernel.property_indexes()) {
      if (!probe_applies(*idx, stats->type_name, eq->property)) continue;
      const index::VerifyReport check = ZK_TRY(idx->verify(kernel));
      if (!check.verified || !check.missing.empty() || !check.extra.empty()) continue;
      const ir::TextSearch* search = bm25_after_filter(ops);
      const std::optional<std::uint64_t> reach = first_kept(std::span(ops).subspan(2));
      const auto rows = static_cast<double>(stats->row_count);
      bool cheaper = false;
      if (search != nullptr) {
        cheaper = probe_cheaper_for_bm25(*search, rows, selectivity(stats, eq));
      } else if (reach) {
        // The share the index counts for this very key, where it can: 1/d
        // misjudges a skewed property (a flag set on 1% of the objects has
        // d = 2), and a bounded plan's choice turns on that share.
        const model::Value key[] = {eq->value};
        const std::optional<std::uint64_t> listed = idx->count_eq(key);
        if (listed && *listed == 0) {
          cheaper = true;  // the probe reads nothing
        } else {
          const double s = listed && rows > 0 ? std::min(1.0, static_cast<double>(*listed) / rows)
                                              : selectivity(stats, eq);
          cheaper = probe_cheaper_for_limit(*reach, rows, s);
        }
      } else {
        const std::uint64_t scanned = total(cost_plan(ops, stats, dimension));
        ops[0].access = ir::AccessMethod::IndexProbe;
        cheaper = total(cost_plan(ops, stats, dimension)) < scanned;
        ops[0].access = ir::AccessMethod::Scan;
      }
      if (cheaper) {
        ops[0].access = ir::AccessMethod::IndexProbe;
        report.index = std::string(idx->name());
        report.plan.probe_index = idx;
      }
      break;
    }
  }
  report.costs = cost_plan(ops, stats, dimension);
  report.plan.journal_seq = report.index ? head : 0;
  return report;
}

}  // namespace zelkor::query
