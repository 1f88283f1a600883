#pragma once
// The graph over knowledge objects: relating one object to another, and
// walking relationships breadth first, over the current relationship rows
// or over the lists the objects held at a past stamp. No state of its own;
// everything goes through the kernel.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "model/enums.h"
#include "model/error.h"
#include "model/koid.h"
#include "model/object.h"

namespace zelkor::graph {

using model::KOID;
using model::Result;

struct RelateRequest {
  kernel::KnowledgeContext context;
  std::string rel_type;  // stored exactly as given
  KOID from;             // receives the relationship
  KOID to;
};

struct TraverseQuery {
  kernel::KnowledgeContext context;  // with as_of, the walk over the lists held then
  std::optional<std::string> rel_type;  // exactly this type, when present
  KOID start;
  uint64_t depth = 0;  // most hops; 0 returns no hits
  std::optional<model::Direction> direction;  // none follows both
};

struct TraverseHit {
  std::string rel_type;  // of the relationship the object was first reached by
  KOID koid;
  uint32_t depth = 0;  // 1 for a neighbour of the start
  model::Direction direction = model::Direction::Outbound;

  friend bool operator==(const TraverseHit&, const TraverseHit&) = default;
};

class GraphEngine {
 public:
  // Appends (rel_type, to, outbound) to the source's relationships by
  // writing a new version of it; relating a pair twice holds two entries.
  static Result<kernel::Receipt> relate(const kernel::Kernel& kernel, RelateRequest req);
  // The objects reachable from the start within `depth` hops, in discovery
  // order, each once at its smallest depth; never the start.
  static Result<std::vector<TraverseHit>> traverse(const kernel::Kernel& kernel, TraverseQuery query);
};

// The request that rewrites `object` with its current content on behalf of
// `context`: its metadata, properties, semantic block, origin, relationships
// in stored order, and extensions without the kernel-managed keys.
kernel::RememberRequest remember_request_from_object(kernel::KnowledgeContext context,
                                                     const model::KnowledgeObject& object);

// The walk over the relationship lists the objects held at the query's
// as-of stamp. REQUIRES: query.context.as_of is set.
Result<std::vector<TraverseHit>> traverse_from_ko(const kernel::Kernel& kernel, TraverseQuery query);

}  // namespace zelkor::graph
