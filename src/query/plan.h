#pragma once
// The operator plan: the form a statement is compiled into, which the rule
// planner rewrites, the cost-based optimizer annotates with access methods
// and the interpreter runs operator by operator. Every type is a plain value
// (a copy is deep, but for the handle of the index a physical plan probes)
// with a fixed debug form, which one validation message quotes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "model/error.h"
#include "model/value.h"

namespace zelkor::index {
class Index;
}

namespace zelkor::query::ir {

// Comparison of a property with a value, one byte; also the syntax tree's.
enum class PredOp : std::uint8_t { Eq, Neq, Gt, Lt, Gte, Lte };

struct Predicate {
  std::string property;
  PredOp op = PredOp::Eq;
  model::Value value;  // the compiler makes Null, Bool, Int, Float or Text
  bool operator==(const Predicate&) const = default;
};

// In the order of the aggregate keywords, which the parser maps by offset.
enum class AggFunc : std::uint8_t { Count, Sum, Avg, Min, Max };

struct AggCall {
  AggFunc func = AggFunc::Count;
  std::optional<std::string> field;  // absent means '*' (COUNT only)
  bool operator==(const AggCall&) const = default;
};

struct SortKey {
  std::string field;
  bool desc = false;
  bool operator==(const SortKey&) const = default;
};

// How Fuse combines the rankings before it. The alternative's index is the
// 32-bit tag (fuse_tag).
struct Rrf {
  std::uint64_t k0 = 60;
  bool operator==(const Rrf&) const = default;
};
struct Weighted {
  float wv = 0;  // weight of the vector score
  float wt = 0;  // weight of the text score
  bool operator==(const Weighted&) const = default;
};
struct VectorOnly {
  bool operator==(const VectorOnly&) const = default;
};
struct TextOnly {
  bool operator==(const TextOnly&) const = default;
};
using FuseMode = std::variant<Rrf, Weighted, VectorOnly, TextOnly>;
std::uint32_t fuse_tag(const FuseMode& mode);

// Times are Unix milliseconds.
struct AsOf {
  std::uint64_t at = 0;
  bool operator==(const AsOf&) const = default;
};
struct Between {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Between&) const = default;
};
struct Historical {
  bool operator==(const Historical&) const = default;
};
using TemporalOp = std::variant<AsOf, Between, Historical>;

enum class JoinKind : std::uint8_t { Inner, Left };

// The identity the compiler copies into every Scan it emits.
struct ScanSubject {
  std::string principal;
  std::vector<std::string> roles;
  std::optional<std::string> tenant;
  bool operator==(const ScanSubject&) const = default;
};

// The operators. Their order in IrOp is their numbering, 0 to 14.
struct Scan {
  std::string type_name;
  std::string subject;  // the principal
  std::vector<std::string> roles;
  std::optional<std::string> tenant;
  bool operator==(const Scan&) const = default;
};
struct Filter {
  std::vector<Predicate> predicates;  // every one must hold
  bool operator==(const Filter&) const = default;
};
struct Traverse {
  std::string start_koid;  // hexadecimal KOID text; the compiler leaves it empty
  std::optional<std::string> rel_type;
  std::uint64_t depth = 1;
  bool operator==(const Traverse&) const = default;
};
struct AnnSearch {
  std::vector<float> vector;
  std::optional<std::string> query_text;
  std::optional<std::string> embedding_model;
  std::uint64_t k = 10;
  bool operator==(const AnnSearch&) const = default;
};
struct TextSearch {
  std::string query;
  std::optional<std::string> scoring;  // "bm25" asks for BM25
  std::uint64_t k = 10;
  bool operator==(const TextSearch&) const = default;
};
struct Fuse {
  FuseMode mode;
  bool operator==(const Fuse&) const = default;
};
struct Temporal {
  TemporalOp op;
  bool operator==(const Temporal&) const = default;
};
struct EpistemicFilter {
  std::vector<std::string> allowed;
  bool operator==(const EpistemicFilter&) const = default;
};
struct ProvenanceFilter {
  std::string source;
  bool operator==(const ProvenanceFilter&) const = default;
};
struct Limit {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  bool operator==(const Limit&) const = default;
};
struct Project {
  std::vector<std::string> fields;
  bool operator==(const Project&) const = default;
};
struct Sort {
  std::vector<SortKey> keys;  // first key first
  bool operator==(const Sort&) const = default;
};
struct Aggregate {
  std::vector<std::string> keys;
  std::vector<AggCall> aggs;
  bool operator==(const Aggregate&) const = default;
};
struct Join {
  std::string right_type;
  std::string on_left;
  std::string on_right;
  JoinKind kind = JoinKind::Inner;
  bool operator==(const Join&) const = default;
};
struct Ingest {
  std::string artifact_ref;  // path of the file to record
  bool operator==(const Ingest&) const = default;
};

using IrOp = std::variant<Scan, Filter, Traverse, AnnSearch, TextSearch, Fuse, Temporal,
                          EpistemicFilter, ProvenanceFilter, Limit, Project, Sort, Aggregate,
                          Join, Ingest>;

// The statement a plan was compiled from. CREATE, UPDATE and DELETE compile
// to a plan that reads but writes nothing; the interpreter refuses to run
// them by this field, never by the plan's text.
enum class StatementKind : std::uint8_t { Match, Create, Update, Delete, Ingest };

// "MATCH", "CREATE", "UPDATE", "DELETE", "INGEST".
std::string_view statement_kind_name(StatementKind kind);

struct LogicalPlan {
  std::vector<IrOp> ops;            // run first to last
  std::optional<std::string> text;  // one-line description of the statement
  std::uint32_t version = 1;
  StatementKind kind = StatementKind::Match;
  bool operator==(const LogicalPlan&) const = default;
};

// How a physical operator reads its input, one byte.
enum class AccessMethod : std::uint8_t { Scan, IndexProbe, Ann, Text, Other, Join };

struct PhysicalOp {
  IrOp op;
  AccessMethod access = AccessMethod::Other;
  bool operator==(const PhysicalOp&) const = default;
};

struct PhysicalPlan {
  std::vector<PhysicalOp> ops;
  // The journal sequence the plan was costed at when the optimizer chose an
  // index probe, else 0.
  std::uint64_t journal_seq = 0;
  // The index the optimizer found answering exactly at `journal_seq`: the
  // probe asks this one and no other, for another covering index may lag
  // behind the store (or be rebuilding) at that very moment. Shared, not
  // copied, by copies of the plan; none without a probe.
  std::shared_ptr<const index::Index> probe_index;
  std::uint32_t version = 1;

  // Each operator with its natural access method (Scan, Ann, Text, Join or
  // Other, never IndexProbe); journal_seq 0, version 1.
  static PhysicalPlan from_ops(std::vector<IrOp> ops);

  bool operator==(const PhysicalPlan&) const = default;
};

// Debug forms: a field-less variant as its name (VectorOnly, Eq, Inner), a
// record as `Name { field: value, ... }`, AsOf as AsOf(t), strings quoted,
// optionals as None or Some(..), lists in brackets, numbers in decimal and a
// Value in its own debug form. For example Limit { limit: 5, offset: 0 }.
std::string debug(PredOp op);
std::string debug(AggFunc func);
std::string debug(JoinKind kind);
std::string debug(StatementKind kind);
std::string debug(AccessMethod access);
std::string debug(const Predicate& p);
std::string debug(const AggCall& call);
std::string debug(const SortKey& key);
std::string debug(const FuseMode& mode);
std::string debug(const TemporalOp& op);
std::string debug(const ScanSubject& subject);
std::string debug(const IrOp& op);
std::string debug(const LogicalPlan& plan);
std::string debug(const PhysicalOp& op);
std::string debug(const PhysicalPlan& plan);

// Checks the shape of an operator list: it is not empty, it starts with a
// Scan, Traverse or Ingest, holds one Scan at most, fuses only after a
// search, and needs a Scan in front of the object operators. Fails with
// INVALID_QUERY at the first offending operator (positions count from 0).
[[nodiscard]] model::Result<void> validate_ops(std::span<const IrOp> ops);

}  // namespace zelkor::query::ir
