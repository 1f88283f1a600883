#pragma once
// The syntax tree of one statement of the query language, as the parser
// builds it. It only records form: names stay as written and nothing is
// checked against types, properties or KOIDs. Every record is a plain value
// (copying it is a deep copy).

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/plan.h"

namespace zelkor::query::ast {

// A number literal: an integer when its value is integral and within
// int64, otherwise a double. The lexer reads a number written with digits
// only exactly, so 9007199254740993 stays 2^53 + 1 where a double would
// round it to 2^53.
struct Number {
  std::variant<std::int64_t, double> value;

  Number() = default;
  // An integral double within int64 is held as that integer (-0.0 as 0), so
  // equal values compare equal however they were written.
  Number(double v) {  // NOLINT: a double is a number literal
    // [-2^63, 2^63) holds exactly the integral doubles that fit in int64.
    constexpr double kTwoPow63 = 9223372036854775808.0;
    if (std::isfinite(v) && std::trunc(v) == v && v >= -kTwoPow63 && v < kTwoPow63) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = v;
    }
  }
  static Number integer(std::int64_t v) {
    Number n;
    n.value = v;
    return n;
  }
  bool operator==(const Number&) const = default;
};

// A literal value: Str, Num, Bool or Null, in this order.
struct Null {
  bool operator==(const Null&) const = default;
};
using Expr = std::variant<std::string, Number, bool, Null>;

// The six comparisons, aggregate functions, aggregate calls and sort keys are
// the operator plan's own records.
using ir::AggCall;
using ir::AggFunc;
using ir::PredOp;
using ir::SortKey;

// One comparison of WHERE or AND. The connective is not recorded: every
// comparison of a statement must hold.
struct Predicate {
  PredOp op = PredOp::Eq;
  std::string property;
  Expr value;
  bool operator==(const Predicate&) const = default;
};

struct SimilarClause {
  std::string text;
  bool bm25 = false;       // SCORE BM25 given
  bool embedding = false;  // USING EMBEDDING given
  bool operator==(const SimilarClause&) const = default;
};

struct TraverseClause {
  std::string relation;
  std::optional<std::uint64_t> depth;  // absent without DEPTH
  bool operator==(const TraverseClause&) const = default;
};

// Times are Unix milliseconds, UTC, below 2^48 so that they can be shifted
// into hybrid-clock stamps.
struct AsOf {
  std::uint64_t at_ms = 0;
  bool operator==(const AsOf&) const = default;
};
struct Between {
  std::uint64_t from_ms = 0;  // strictly less than to_ms
  std::uint64_t to_ms = 0;
  bool operator==(const Between&) const = default;
};
struct Historical {
  bool operator==(const Historical&) const = default;
};
using TemporalClause = std::variant<AsOf, Between, Historical>;

struct EpistemicClause {
  std::vector<std::string> statuses;  // one or more, as written
  bool operator==(const EpistemicClause&) const = default;
};

struct JoinClause {
  std::string entity;       // the joined type
  std::string left_field;   // property of the matched objects
  std::string right_field;  // property of the joined objects
  bool left = false;        // LEFT JOIN
  bool operator==(const JoinClause&) const = default;
};

struct GroupByClause {
  std::vector<std::string> fields;  // grouping properties
  std::vector<AggCall> aggregates;  // at most one of the two lists is empty
  bool operator==(const GroupByClause&) const = default;
};

struct OrderByClause {
  std::vector<SortKey> keys;  // one or more
  bool operator==(const OrderByClause&) const = default;
};

struct ProjectAll {  // RETURN *
  bool operator==(const ProjectAll&) const = default;
};
struct ProjectExplain {  // RETURN EXPLAIN
  bool operator==(const ProjectExplain&) const = default;
};
struct ProjectFields {  // RETURN a, b, ...
  std::vector<std::string> fields;
  bool operator==(const ProjectFields&) const = default;
};
using Projection = std::variant<ProjectAll, ProjectExplain, ProjectFields>;

using Assignment = std::pair<std::string, Expr>;

struct MatchStatement {
  std::string entity;
  std::vector<Predicate> predicates;  // in written order
  std::optional<SimilarClause> similar;
  std::optional<TraverseClause> traverse;
  std::optional<TemporalClause> temporal;
  std::optional<EpistemicClause> epistemic;
  std::optional<std::string> source;
  std::optional<JoinClause> join;
  std::optional<GroupByClause> group_by;
  std::optional<OrderByClause> order_by;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;  // only right after LIMIT's count
  Projection projection;
  bool operator==(const MatchStatement&) const = default;
};

struct CreateStatement {
  std::string entity;
  std::vector<Assignment> properties;  // may be empty
  bool operator==(const CreateStatement&) const = default;
};

struct UpdateStatement {
  std::string entity;
  std::string koid;  // as written, not validated
  std::vector<Assignment> properties;
  bool operator==(const UpdateStatement&) const = default;
};

struct DeleteStatement {
  std::string entity;
  std::string koid;
  bool operator==(const DeleteStatement&) const = default;
};

struct IngestStatement {
  std::string path;
  bool extract_tables = false;
  bool extract_entities = false;
  bool build_relationships = false;
  bool operator==(const IngestStatement&) const = default;
};

using Statement =
    std::variant<MatchStatement, CreateStatement, UpdateStatement, DeleteStatement, IngestStatement>;

}  // namespace zelkor::query::ast
