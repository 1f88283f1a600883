#pragma once
// RowSet: what one plan operator hands the next, and the interpreter's
// result. Five kinds, each an ordered list; the variant's index is the
// kind's tag (0 Objects, 1 Scored, 2 Traversed, 3 Rows, 4 Joined).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/koid.h"
#include "model/object.h"
#include "model/value.h"

namespace zelkor::query {

struct ScoredRow {
  model::KOID koid;
  float score = 0.0f;
  std::string type_name;
  std::uint64_t version = 0;
  friend bool operator==(const ScoredRow&, const ScoredRow&) = default;
};

struct TraversalHit {
  model::KOID koid;
  std::string rel_type;
  std::uint64_t depth = 0;
  friend bool operator==(const TraversalHit&, const TraversalHit&) = default;
};

// A value row. Its columns keep the order they were produced in (the
// grouping keys, then the aggregates in call order, or the projected
// order), which the caller sees; names are unique.
struct Row {
  std::vector<std::pair<std::string, model::Value>> columns;

  // The value under `name`, or nullptr.
  const model::Value* find(std::string_view name) const;
  // Replaces the value of an existing column in place, else appends one.
  void set(std::string name, model::Value value);

  friend bool operator==(const Row&, const Row&) = default;
};

struct JoinedPair {
  model::KnowledgeObject left;
  std::optional<model::KnowledgeObject> right;  // none: a Left join's unmatched object
};

using Objects = std::vector<model::KnowledgeObject>;
using RowSet = std::variant<Objects, std::vector<ScoredRow>, std::vector<TraversalHit>,
                            std::vector<Row>, std::vector<JoinedPair>>;

// "Objects", "Scored", "Traversed", "Rows", "Joined".
std::string_view row_set_kind(const RowSet& rows);

}  // namespace zelkor::query
