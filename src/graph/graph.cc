#include "graph/graph.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "kernel/remember.h"
#include "model/utf8.h"

namespace zelkor::graph {

using kernel::Kernel;
using kernel::KnowledgeContext;
using model::Action;
using model::Direction;
using model::ErrorCode;
using model::KError;
using model::KnowledgeObject;

namespace {

// A failing store or a damaged row ends the call: skipping it would return
// a short walk or a false NOT_FOUND. Absence and refusal are answers.
bool ends_call(const KError& e) { return e.code() == ErrorCode::Store || e.code() == ErrorCode::Codec; }

// `r` unchanged when it failed in the store or codec, else NOT_FOUND naming
// `koid` when it failed at all.
template <class T>
Result<void> found_or_not(const Result<T>& r, const KOID& koid) {
  if (r) return {};
  if (ends_call(r.error())) return std::unexpected(r.error());
  return std::unexpected(KError::not_found(koid));
}

// Whether the subject may read `koid` now: false for an answer of absence
// or refusal; a store or codec failure is returned.
Result<bool> readable_now(const Kernel& k, const KnowledgeContext& ctx, const KOID& koid) {
  auto r = k.verify(ctx, koid, Action::Read);
  if (r) return true;
  if (ends_call(r.error())) return std::unexpected(r.error());
  return false;
}

struct Walk {
  std::unordered_set<KOID> visited;
  std::deque<std::pair<KOID, uint32_t>> queue;
  std::vector<TraverseHit> hits;

  explicit Walk(const KOID& start) {
    visited.insert(start);
    queue.emplace_back(start, 0);
  }
  // Records `other` as reached at `depth` unless it already was.
  void reach(std::string rel_type, const KOID& other, uint32_t depth, Direction direction) {
    if (!visited.insert(other).second) return;
    hits.push_back({std::move(rel_type), other, depth, direction});
    queue.emplace_back(other, depth);
  }
};

// The object as it stood at `stamp` when the subject may read that
// version; none without a version then or on a refusal.
Result<std::optional<KnowledgeObject>> load_at(const Kernel& k, const KnowledgeContext& ctx, const KOID& koid,
                                               uint64_t stamp) {
  auto at = ZK_TRY(k.repository().get_version_at(koid, stamp));
  if (!at) return std::optional<KnowledgeObject>();
  auto decision = k.authorize(ctx.subject, at->object, Action::Read);
  if (!decision) {
    if (ends_call(decision.error())) return std::unexpected(decision.error());
    return std::optional<KnowledgeObject>();
  }
  return std::optional<KnowledgeObject>(std::move(at->object));
}

// The current walk, over the relationship rows.
Result<std::vector<TraverseHit>> traverse_current(const Kernel& k, const TraverseQuery& q) {
  ZK_CHECK(found_or_not(k.get(q.context, q.start), q.start));
  ZK_CHECK(found_or_not(k.verify(q.context, q.start, Action::Read), q.start));
  if (q.depth == 0) return std::vector<TraverseHit>{};

  std::optional<std::string_view> type;
  if (q.rel_type) type = *q.rel_type;
  const bool outbound = !q.direction || *q.direction == Direction::Outbound;
  const bool inbound = !q.direction || *q.direction == Direction::Inbound;
  Walk walk(q.start);
  while (!walk.queue.empty()) {
    const auto [node, d] = walk.queue.front();
    walk.queue.pop_front();
    if (d >= q.depth) continue;
    std::vector<std::pair<kernel::RelRow, Direction>> edges;
    if (outbound) {
      for (auto& row : ZK_TRY(k.repository().scan_outbound(node, type))) edges.emplace_back(std::move(row), Direction::Outbound);
    }
    if (inbound) {
      for (auto& row : ZK_TRY(k.repository().scan_inbound(node, type))) edges.emplace_back(std::move(row), Direction::Inbound);
    }
    for (auto& [row, direction] : edges) {
      // The read check comes before the visited test, as each edge costs one.
      if (!ZK_TRY(readable_now(k, q.context, row.other))) continue;
      walk.reach(std::move(row.rel_type), row.other, d + 1, direction);
    }
  }
  return std::move(walk.hits);
}

}  // namespace

kernel::RememberRequest remember_request_from_object(KnowledgeContext context, const KnowledgeObject& object) {
  kernel::RememberRequest req;
  req.context = std::move(context);
  req.koid = object.koid;
  req.metadata = object.metadata;
  req.properties = object.properties;
  req.semantic = object.semantic;
  req.origin = object.origin;
  for (const auto& [key, value] : object.provenance) {
    if (std::ranges::find(kernel::kKernelManagedKeys, key) == kernel::kKernelManagedKeys.end()) {
      req.extensions.emplace(key, value);
    }
  }
  req.relationships = object.relationships;
  return req;
}

Result<kernel::Receipt> GraphEngine::relate(const Kernel& k, RelateRequest req) {
  // Everything from the read of the source to the commit runs under the
  // commit-pipeline mutex, so no other write to the source lands between
  // them and the rewrite cannot undo one.
  auto pipeline = k.lock_pipeline();
  const KnowledgeObject source = ZK_TRY(k.get(req.context, req.from));
  ZK_CHECK(k.verify(req.context, req.from, Action::Write));
  if (model::is_blank(req.rel_type)) return std::unexpected(KError::invalid_object("rel_type must be non-empty"));
  ZK_CHECK(found_or_not(k.get(req.context, req.to), req.to));

  kernel::RememberRequest rewrite = remember_request_from_object(std::move(req.context), source);
  rewrite.relationships->push_back({std::move(req.rel_type), req.to, Direction::Outbound});
  // Always the version just read; stated so that a change of the locking
  // above shows as a conflict rather than an undone write.
  rewrite.expected_version = source.version;
  // The request holds no kernel-managed key (dropped above), so this is
  // exactly `Kernel::remember` under the lock already held.
  return k.remember_locked(pipeline, std::move(rewrite));
}

Result<std::vector<TraverseHit>> GraphEngine::traverse(const Kernel& k, TraverseQuery query) {
  if (query.context.as_of) return traverse_from_ko(k, std::move(query));
  return traverse_current(k, query);
}

Result<std::vector<TraverseHit>> traverse_from_ko(const Kernel& k, TraverseQuery q) {
  const uint64_t t = *q.context.as_of;
  auto start = ZK_TRY(load_at(k, q.context, q.start, t));
  if (!start) return std::unexpected(KError::not_found(q.start));
  ZK_CHECK(found_or_not(k.verify(q.context, q.start, Action::Read), q.start));
  if (q.depth == 0) return std::vector<TraverseHit>{};

  Walk walk(q.start);
  while (!walk.queue.empty()) {
    const auto [node, d] = walk.queue.front();
    walk.queue.pop_front();
    if (d >= q.depth) continue;
    auto loaded = ZK_TRY(load_at(k, q.context, node, t));
    if (!loaded) continue;
    for (const auto& rel : loaded->relationships) {
      if (q.rel_type && rel.rel_type != *q.rel_type) continue;
      if (q.direction && rel.direction != *q.direction) continue;
      if (!ZK_TRY(load_at(k, q.context, rel.target, t))) continue;
      if (!ZK_TRY(readable_now(k, q.context, rel.target))) continue;
      walk.reach(rel.rel_type, rel.target, d + 1, rel.direction);
    }
  }
  return std::move(walk.hits);
}

}  // namespace zelkor::graph
