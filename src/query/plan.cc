/*
 * Turns operator plans into their debug text, pairs each operator with an access method and checks
 * the order of an operator list. Rendering is recursive: a debug function hands its fields to a
 * Record, which appends each through put, and put goes back to debug for types that have one, so a
 * LogicalPlan reaches its operators and their predicates. Where a variant is held, std::visit
 * picks the form of the current alternative. validate_ops uses the same rendering to quote an
 * operator it refuses.
 */
#include "query/plan.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zelkor::query::ir {
namespace {

// Names are looked up by the enumerator's numeric value, so each array must follow the declaration
// order: PredOp::Gte is 4 and takes names[4], "Gte". A value past the end gives "?" instead of
// reading outside the array.
template <class E, std::size_t N>
std::string enum_name(E value, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(value);
  return std::string(i < N ? names[i] : std::string_view("?"));
}

// Appends one value in its debug form.
void put(std::string& out, const std::string& s) { out += model::debug_quote(s); }
void put(std::string& out, std::uint64_t v) { out += std::to_string(v); }
// A string literal would pick this overload, because pointer to bool is a standard conversion and
// beats the one to std::string; text must arrive as a std::string.
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, float v) { out += model::debug_float(v); }
void put(std::string& out, const model::Value& v) { out += v.debug(); }
// Takes the types that have a debug overload, enums included, which is how nested records and
// variants print inside their parents.
template <class T>
  requires requires(const T& t) { debug(t); }
void put(std::string& out, const T& v) {
  out += debug(v);
}
// Absent and empty stay distinct: a missing string prints None, an empty one Some("").
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *v);
  out += ")";
}
template <class T>
void put(std::string& out, const std::vector<T>& items) {
  out += "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    put(out, items[i]);
  }
  out += "]";
}

// `Name { a: .., b: .. }`, built one field at a time.
class Record {
 public:
  explicit Record(std::string_view name) : out_(name) {}

  // first_ decides between opening the brace and separating. For an AggCall over '*', out_ grows
  // from "AggCall" to "AggCall { func: Count", then to "AggCall { func: Count, field: None", and
  // done() closes the brace.
  template <class T>
  Record& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    put(out_, value);
    return *this;
  }

  // Moves the text out, so it must be the last call on a Record. Without a field no brace was
  // opened, and the bare name is returned.
  std::string done() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// The std::visit in debug(const IrOp&) compiles only while every alternative of IrOp has a
// debug_op overload. The field names and their order here are the printed text.
std::string debug_op(const Scan& op) {
  return Record("Scan")
      .field("type_name", op.type_name)
      .field("subject", op.subject)
      .field("roles", op.roles)
      .field("tenant", op.tenant)
      .done();
}
std::string debug_op(const Filter& op) {
  return Record("Filter").field("predicates", op.predicates).done();
}
std::string debug_op(const Traverse& op) {
  return Record("Traverse")
      .field("start_koid", op.start_koid)
      .field("rel_type", op.rel_type)
      .field("depth", op.depth)
      .done();
}
std::string debug_op(const AnnSearch& op) {
  return Record("AnnSearch")
      .field("vector", op.vector)
      .field("query_text", op.query_text)
      .field("embedding_model", op.embedding_model)
      .field("k", op.k)
      .done();
}
std::string debug_op(const TextSearch& op) {
  return Record("TextSearch")
      .field("query", op.query)
      .field("scoring", op.scoring)
      .field("k", op.k)
      .done();
}
std::string debug_op(const Fuse& op) { return Record("Fuse").field("mode", op.mode).done(); }
// op.op is itself a variant and prints through debug(const TemporalOp&), for example Temporal {
// op: AsOf(1700) }.
std::string debug_op(const Temporal& op) { return Record("Temporal").field("op", op.op).done(); }
std::string debug_op(const EpistemicFilter& op) {
  return Record("EpistemicFilter").field("allowed", op.allowed).done();
}
std::string debug_op(const ProvenanceFilter& op) {
  return Record("ProvenanceFilter").field("source", op.source).done();
}
std::string debug_op(const Limit& op) {
  return Record("Limit").field("limit", op.limit).field("offset", op.offset).done();
}
std::string debug_op(const Project& op) { return Record("Project").field("fields", op.fields).done(); }
std::string debug_op(const Sort& op) { return Record("Sort").field("keys", op.keys).done(); }
std::string debug_op(const Aggregate& op) {
  return Record("Aggregate").field("keys", op.keys).field("aggs", op.aggs).done();
}
std::string debug_op(const Join& op) {
  return Record("Join")
      .field("right_type", op.right_type)
      .field("on_left", op.on_left)
      .field("on_right", op.on_right)
      .field("kind", op.kind)
      .done();
}
std::string debug_op(const Ingest& op) {
  return Record("Ingest").field("artifact_ref", op.artifact_ref).done();
}

}  // namespace

// The tag is the alternative's position in FuseMode: Rrf 0, Weighted 1, VectorOnly 2, TextOnly 3.
// Reordering the variant renumbers it.
std::uint32_t fuse_tag(const FuseMode& mode) { return static_cast<std::uint32_t>(mode.index()); }

// The view points at string literals, so it stays valid after the call. This table and the one in
// debug(StatementKind) are separate: a new kind needs an entry in both, or it prints as "?".
std::string_view statement_kind_name(StatementKind kind) {
  static constexpr std::array<std::string_view, 5> kNames = {"MATCH", "CREATE", "UPDATE",
                                                             "DELETE", "INGEST"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

std::string debug(PredOp op) {
  return enum_name(op, std::array<std::string_view, 6>{"Eq", "Neq", "Gt", "Lt", "Gte", "Lte"});
}
std::string debug(AggFunc func) {
  return enum_name(func, std::array<std::string_view, 5>{"Count", "Sum", "Avg", "Min", "Max"});
}
std::string debug(JoinKind kind) {
  return enum_name(kind, std::array<std::string_view, 2>{"Inner", "Left"});
}
std::string debug(StatementKind kind) {
  return enum_name(kind,
                   std::array<std::string_view, 5>{"Match", "Create", "Update", "Delete", "Ingest"});
}
std::string debug(AccessMethod access) {
  return enum_name(access, std::array<std::string_view, 6>{"Scan", "IndexProbe", "Ann", "Text",
                                                           "Other", "Join"});
}

std::string debug(const Predicate& p) {
  return Record("Predicate")
      .field("property", p.property)
      .field("op", p.op)
      .field("value", p.value)
      .done();
}
std::string debug(const AggCall& call) {
  return Record("AggCall").field("func", call.func).field("field", call.field).done();
}
std::string debug(const SortKey& key) {
  return Record("SortKey").field("field", key.field).field("desc", key.desc).done();
}

std::string debug(const FuseMode& mode) {
  struct Visitor {
    std::string operator()(const Rrf& m) const { return Record("Rrf").field("k0", m.k0).done(); }
    std::string operator()(const Weighted& m) const {
      return Record("Weighted").field("wv", m.wv).field("wt", m.wt).done();
    }
    std::string operator()(const VectorOnly&) const { return "VectorOnly"; }
    std::string operator()(const TextOnly&) const { return "TextOnly"; }
  };
  return std::visit(Visitor{}, mode);
}

std::string debug(const TemporalOp& op) {
  struct Visitor {
    std::string operator()(const AsOf& t) const { return fmt::format("AsOf({})", t.at); }
    std::string operator()(const Between& t) const {
      return Record("Between").field("from", t.from).field("to", t.to).done();
    }
    std::string operator()(const Historical&) const { return "Historical"; }
  };
  return std::visit(Visitor{}, op);
}

std::string debug(const ScanSubject& subject) {
  return Record("ScanSubject")
      .field("principal", subject.principal)
      .field("roles", subject.roles)
      .field("tenant", subject.tenant)
      .done();
}

std::string debug(const IrOp& op) {
  return std::visit([](const auto& o) { return debug_op(o); }, op);
}

std::string debug(const LogicalPlan& plan) {
  // put has no overload for std::uint32_t, and its conversions to std::uint64_t, bool and float
  // rank equally, so the version is widened explicitly; passed as it is, the call would be
  // ambiguous.
  return Record("LogicalPlan")
      .field("ops", plan.ops)
      .field("text", plan.text)
      .field("version", std::uint64_t{plan.version})
      .field("kind", plan.kind)
      .done();
}

std::string debug(const PhysicalOp& op) {
  return Record("PhysicalOp").field("op", op.op).field("access", op.access).done();
}

// probe_index is not printed, so two plans that probe different indexes can have the same text
// while operator== tells them apart by the pointer.
std::string debug(const PhysicalPlan& plan) {
  return Record("PhysicalPlan")
      .field("ops", plan.ops)
      .field("journal_seq", plan.journal_seq)
      .field("version", std::uint64_t{plan.version})
      .done();
}

// Keeps the order of the operators and moves them into the plan. For example Scan, Filter,
// TextSearch, Limit get the access methods Scan, Other, Text, Other.
PhysicalPlan PhysicalPlan::from_ops(std::vector<IrOp> ops) {
  PhysicalPlan plan;
  plan.ops.reserve(ops.size());
  for (IrOp& op : ops) {
    AccessMethod access = AccessMethod::Other;
    if (std::holds_alternative<Scan>(op)) access = AccessMethod::Scan;
    if (std::holds_alternative<AnnSearch>(op)) access = AccessMethod::Ann;
    if (std::holds_alternative<TextSearch>(op)) access = AccessMethod::Text;
    if (std::holds_alternative<Join>(op)) access = AccessMethod::Join;
    plan.ops.push_back({std::move(op), access});
  }
  return plan;
}

model::Result<void> validate_ops(std::span<const IrOp> ops) {
  using model::KError;
  if (ops.empty()) return std::unexpected(KError::invalid_query("IR plan has no operators"));
  const IrOp& first = ops.front();
  const bool starts_with_scan = std::holds_alternative<Scan>(first);
  if (!starts_with_scan && !std::holds_alternative<Traverse>(first) &&
      !std::holds_alternative<Ingest>(first)) {
    return std::unexpected(
        KError::invalid_query("first IR operator must be Scan, Traverse or Ingest"));
  }
  bool seen_search = false;
  // Starts at 1 because the first operator was checked above; a Scan met from here on is therefore
  // misplaced, even when the plan starts with Traverse or Ingest.
  for (std::size_t pos = 1; pos < ops.size(); ++pos) {
    const IrOp& op = ops[pos];
    if (std::holds_alternative<Scan>(op)) {
      return std::unexpected(
          KError::invalid_query(fmt::format("Scan at position {}: only one Scan allowed", pos)));
    }
    if (std::holds_alternative<AnnSearch>(op) || std::holds_alternative<TextSearch>(op)) {
      seen_search = true;
    }
    // The search may stand anywhere before the Fuse, not just directly in front, and one is
    // enough.
    if (std::holds_alternative<Fuse>(op) && !seen_search) {
      return std::unexpected(
          KError::invalid_query("Fuse requires at least one search operator"));
    }
    // Behind a leading Scan the remaining operators may come in any order. Without one, only
    // Traverse, Project and Ingest get through: a search is refused below, so a Fuse can never
    // find one before it.
    if (starts_with_scan) continue;
    // A plan that starts from a KOID or a file has no objects for these
    // operators to work on.
    if (std::holds_alternative<Filter>(op)) {
      return std::unexpected(
          KError::invalid_query(fmt::format("Filter at position {}: requires Scan", pos)));
    }
    const bool needs_scan =
        std::holds_alternative<AnnSearch>(op) || std::holds_alternative<TextSearch>(op) ||
        std::holds_alternative<Temporal>(op) || std::holds_alternative<EpistemicFilter>(op) ||
        std::holds_alternative<ProvenanceFilter>(op) || std::holds_alternative<Limit>(op) ||
        std::holds_alternative<Sort>(op) || std::holds_alternative<Aggregate>(op) ||
        std::holds_alternative<Join>(op);
    // The whole operator is quoted, not just its name: a Traverse followed by Limit fails with
    // "Limit { limit: 5, offset: 0 } at position 1: requires Scan".
    if (needs_scan) {
      return std::unexpected(KError::invalid_query(
          fmt::format("{} at position {}: requires Scan", debug(op), pos)));
    }
  }
  return {};
}

}  // namespace zelkor::query::ir
