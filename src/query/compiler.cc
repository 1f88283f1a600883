#include "query/compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "query/diagnostic.h"
#include "query/parser.h"

namespace zelkor::query {
namespace {

// Hits asked of each search operator, the reciprocal-rank fusion constant
// and the traversal depth without DEPTH.
constexpr std::uint64_t kSearchHits = 10;
constexpr std::uint64_t kRrfConstant = 60;
constexpr std::uint64_t kDefaultDepth = 1;

// Types that hold roles and policies: readable only through authorization.
bool is_security_type(std::string_view type_name) {
  return type_name == "zelkor:role" || type_name == "zelkor:policy";
}

std::string security_refusal(std::string_view type_name, std::string_view via) {
  return fmt::format("{}: security type '{}' cannot be queried via {}", code_display(kSecurityType),
                     type_name, via);
}

ir::TemporalOp temporal_op(const ast::TemporalClause& clause) {
  struct Visitor {
    ir::TemporalOp operator()(const ast::AsOf& t) const { return ir::AsOf{t.at_ms}; }
    ir::TemporalOp operator()(const ast::Between& t) const {
      return ir::Between{t.from_ms, t.to_ms};
    }
    ir::TemporalOp operator()(const ast::Historical&) const { return ir::Historical{}; }
  };
  return std::visit(Visitor{}, clause);
}

model::Value literal_value(const ast::Expr& expr) {
  struct Visitor {
    model::Value operator()(const std::string& s) const { return model::Value::text(s); }
    model::Value operator()(const ast::Number& n) const {
      if (const auto* i = std::get_if<std::int64_t>(&n.value)) return model::Value::integer(*i);
      return model::Value::floating(std::get<double>(n.value));
    }
    model::Value operator()(bool v) const { return model::Value::boolean(v); }
    model::Value operator()(ast::Null) const { return model::Value::null(); }
  };
  return std::visit(Visitor{}, expr);
}

// Appends Project, Sort and Limit. A Sort key that RETURN does not list is
// carried through a wider Project and dropped after the Sort: projecting
// first would remove the key and leave every row tied. The Sort stays after
// the first Project, which is what turns traversed rows into objects.
void lower_tail(const ast::MatchStatement& m, std::vector<ir::IrOp>& ops) {
  const auto* projection = std::get_if<ast::ProjectFields>(&m.projection);
  // A field named twice is returned once.
  std::vector<std::string> fields;
  if (projection) {
    for (const std::string& f : projection->fields) {
      if (std::ranges::find(fields, f) == fields.end()) fields.push_back(f);
    }
  }
  std::vector<std::string> carried;
  if (projection && m.order_by) {
    for (const ast::SortKey& key : m.order_by->keys) {
      const bool listed = std::ranges::find(fields, key.field) != fields.end();
      if (!listed && std::ranges::find(carried, key.field) == carried.end()) {
        carried.push_back(key.field);
      }
    }
  }
  if (projection) {
    std::vector<std::string> wide = fields;
    wide.insert(wide.end(), carried.begin(), carried.end());
    ops.push_back(ir::Project{std::move(wide)});
  }
  if (m.order_by) ops.push_back(ir::Sort{m.order_by->keys});
  if (!carried.empty()) ops.push_back(ir::Project{std::move(fields)});
  if (m.limit) ops.push_back(ir::Limit{*m.limit, m.offset.value_or(0)});
}

CompileResult lower_match(const ast::MatchStatement& m, const ir::ScanSubject& subject) {
  if (is_security_type(m.entity)) return std::unexpected(security_refusal(m.entity, "MATCH"));
  if (m.join && is_security_type(m.join->entity)) {
    return std::unexpected(security_refusal(m.join->entity, "JOIN"));
  }
  // The operators come in this order whatever the order of the clauses.
  std::vector<ir::IrOp> ops;
  ops.push_back(scan_op(m.entity, subject));
  if (m.temporal) ops.push_back(ir::Temporal{temporal_op(*m.temporal)});
  if (m.epistemic) ops.push_back(ir::EpistemicFilter{m.epistemic->statuses});
  if (m.source) ops.push_back(ir::ProvenanceFilter{*m.source});
  if (!m.predicates.empty()) ops.push_back(ir::Filter{flatten_predicates(m.predicates)});
  if (m.join) {
    ops.push_back(ir::Join{m.join->entity, m.join->left_field, m.join->right_field,
                           m.join->left ? ir::JoinKind::Left : ir::JoinKind::Inner});
  }
  if (m.group_by) ops.push_back(ir::Aggregate{m.group_by->fields, m.group_by->aggregates});
  // Temporal and epistemic reads rank the versions they select without the
  // vector index, which only knows current objects: under a temporal clause
  // the vector search ranks those versions itself (it never asks the
  // kernel in a plan with a Temporal operator) and is fused as without it.
  const bool relational = m.temporal || m.epistemic;
  if (m.similar) {
    const bool vector = m.similar->embedding && !m.epistemic;
    if (vector) ops.push_back(ir::AnnSearch{{}, m.similar->text, std::nullopt, kSearchHits});
    ops.push_back(ir::TextSearch{
        m.similar->text, m.similar->bm25 ? std::optional<std::string>("bm25") : std::nullopt,
        kSearchHits});
    if (vector) ops.push_back(ir::Fuse{ir::Rrf{kRrfConstant}});
  }
  if (m.traverse) {
    const std::uint64_t depth = m.traverse->depth.value_or(kDefaultDepth);
    if (depth == 0) {
      return std::unexpected(
          fmt::format("{}: TRAVERSE DEPTH must be >= 1", code_display(kTraverseDepth)));
    }
    ops.push_back(ir::Traverse{"", m.traverse->relation, depth});
  }
  lower_tail(m, ops);

  ir::LogicalPlan plan;
  plan.ops = std::move(ops);
  plan.text = relational
                  ? fmt::format("MATCH {} — strategy: relational (vector search skipped)", m.entity)
                  : fmt::format("MATCH {}", m.entity);
  plan.kind = ir::StatementKind::Match;
  return plan;
}

ir::LogicalPlan single_scan(ir::StatementKind kind, std::string_view entity,
                            const ir::ScanSubject& subject, std::string text) {
  ir::LogicalPlan plan;
  plan.ops.push_back(scan_op(entity, subject));
  plan.text = std::move(text);
  plan.kind = kind;
  return plan;
}

}  // namespace

ir::IrOp scan_op(std::string_view type_name, const ir::ScanSubject& subject) {
  return ir::Scan{std::string(type_name), subject.principal, subject.roles, subject.tenant};
}

std::vector<ir::Predicate> flatten_predicates(const std::vector<ast::Predicate>& predicates) {
  std::vector<ir::Predicate> out;
  out.reserve(predicates.size());
  for (const ast::Predicate& p : predicates) {
    out.push_back({p.property, p.op, literal_value(p.value)});
  }
  return out;
}

CompileResult compile_statement(const ast::Statement& statement, const ir::ScanSubject& subject) {
  struct Visitor {
    const ir::ScanSubject& subject;

    CompileResult operator()(const ast::MatchStatement& m) const { return lower_match(m, subject); }
    // CREATE, UPDATE and DELETE name their type but are neither checked nor
    // validated: their plans are never executed (the kind says why).
    CompileResult operator()(const ast::CreateStatement& s) const {
      return single_scan(ir::StatementKind::Create, s.entity, subject,
                         fmt::format("CREATE {}", s.entity));
    }
    CompileResult operator()(const ast::UpdateStatement& s) const {
      return single_scan(ir::StatementKind::Update, s.entity, subject,
                         fmt::format("UPDATE {} {}", s.entity, s.koid));
    }
    CompileResult operator()(const ast::DeleteStatement& s) const {
      return single_scan(ir::StatementKind::Delete, s.entity, subject,
                         fmt::format("DELETE {} {}", s.entity, s.koid));
    }
    CompileResult operator()(const ast::IngestStatement& s) const {
      ir::LogicalPlan plan;
      plan.ops.push_back(ir::Ingest{s.path});
      plan.text = fmt::format("INGEST {}", s.path);
      plan.kind = ir::StatementKind::Ingest;
      return plan;
    }
  };
  return validate_plan(ZK_TRY(std::visit(Visitor{subject}, statement)));
}

CompileResult validate_plan(ir::LogicalPlan plan) {
  if (plan.kind != ir::StatementKind::Match && plan.kind != ir::StatementKind::Ingest) return plan;
  if (auto ok = ir::validate_ops(plan.ops); !ok) {
    return std::unexpected(fmt::format("{}: conflicting clauses — {}",
                                       code_display(kConflictingClauses), ok.error().to_string()));
  }
  return plan;
}

CompileResult compile_with_subject(std::string_view text, std::string_view principal) {
  auto statement = parse_statement(text);
  if (!statement) return std::unexpected(statement.error().format());
  return compile_statement(*statement, ir::ScanSubject{std::string(principal), {}, std::nullopt});
}

}  // namespace zelkor::query
