// Traverse: walks outbound relationships breadth first from one KOID or
// from the objects of its input, over the relationship rows themselves.

#include <fmt/format.h>

#include <deque>
#include <unordered_set>

#include "query/interpreter.h"

namespace zelkor::query {

model::Result<RowSet> Interpreter::traverse(const kernel::Kernel& kernel, const ir::Traverse& op,
                                            RowSet input) const {
  using model::KError;
  std::vector<model::KOID> starts;
  if (!op.start_koid.empty()) {
    auto koid = model::KOID::from_hex(op.start_koid);
    if (!koid) return std::unexpected(KError::invalid_object(fmt::format("invalid koid: {}", koid.error().to_string())));
    starts.push_back(*koid);
  } else if (const auto* objects = std::get_if<Objects>(&input)) {
    for (const auto& ko : *objects) starts.push_back(ko.koid);
  } else if (const auto* scored = std::get_if<std::vector<ScoredRow>>(&input)) {
    for (const auto& row : *scored) starts.push_back(row.koid);
  } else {
    return std::unexpected(KError::invalid_query("set-based Traverse requires Object or Scored input"));
  }

  const auto ctx = kernel::KnowledgeContext::from(scan_subject.value_or(kernel::Subject::create("system")));
  const std::optional<std::string_view> rel_type =
      op.rel_type ? std::optional<std::string_view>(*op.rel_type) : std::nullopt;
  auto& repo = kernel.repository();
  std::unordered_set<model::KOID> visited;
  std::deque<std::pair<model::KOID, std::uint64_t>> queue;
  std::vector<TraversalHit> result;

  // Lists `from`'s edges and records each target not seen before that the
  // subject may read. A target that fails is marked visited all the same,
  // so no later path reports or expands it.
  auto expand = [&](const model::KOID& from, std::uint64_t depth) -> model::Result<void> {
    for (auto& edge : ZK_TRY(repo.scan_outbound(from, rel_type))) {
      if (!visited.insert(edge.other).second) continue;
      auto ko = kernel.get(ctx, edge.other);
      if (!ko) {
        if (ends_statement(ko.error())) return std::unexpected(std::move(ko).error());
        continue;
      }
      if (ko->lifecycle == model::LifecycleState::Deleted) continue;
      if (depth + 1 < op.depth) queue.emplace_back(edge.other, depth + 1);
      result.push_back(TraversalHit{edge.other, std::move(edge.rel_type), depth + 1});
    }
    return {};
  };

  for (const model::KOID& start : starts) {
    if (!visited.insert(start).second) continue;
    ZK_CHECK(expand(start, 0));
  }
  while (!queue.empty()) {
    auto [koid, depth] = queue.front();
    queue.pop_front();
    ZK_CHECK(expand(koid, depth));
  }
  return RowSet(std::move(result));
}

}  // namespace zelkor::query
