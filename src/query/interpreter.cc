#include "query/interpreter.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "query/operators.h"

namespace zelkor::query {
namespace {

using model::KError;

// Without a Temporal operator a query sees only what is valid now; with
// one, the Temporal operator decides.
void keep_valid_now(const kernel::Kernel& kernel, Objects& objects) {
  const std::uint64_t now = kernel.clock().millis();
  std::erase_if(objects, [now](const model::KnowledgeObject& ko) { return !ko.valid_at(now); });
}

bool ordered(const ir::Predicate& p, const model::Value& v) {
  using model::ValueKind;
  const model::Value& lit = p.value;
  if (v.kind() != lit.kind()) return false;
  auto holds = [&](const auto& a, const auto& b) {
    switch (p.op) {
      case ir::PredOp::Gt: return a > b;
      case ir::PredOp::Lt: return a < b;
      case ir::PredOp::Gte: return a >= b;
      case ir::PredOp::Lte: return a <= b;
      default: return false;
    }
  };
  switch (v.kind()) {
    case ValueKind::Bool: return holds(v.as_bool(), lit.as_bool());
    case ValueKind::Int: return holds(v.as_int(), lit.as_int());
    case ValueKind::Float: return holds(v.as_float(), lit.as_float());  // IEEE: NaN fails all
    case ValueKind::Text: return holds(v.as_text(), lit.as_text());
    default: return false;
  }
}

// The Filter's test over its predicates' values, read in predicate order.
kernel::Kernel::PropertyTest filter_test(const ir::Filter& filter) {
  return [&predicates = filter.predicates](std::span<const model::Value* const> values) {
    for (std::size_t i = 0; i < predicates.size(); ++i) {
      if (!predicate_holds(predicates[i], values[i])) return false;
    }
    return true;
  };
}

// Whether the index probe named its candidates in the order a type scan
// reads them, each once: they can then be read in one ordered pass.
bool ascending(std::span<const model::KOID> koids) {
  return std::ranges::adjacent_find(koids, std::greater_equal<>()) == koids.end();
}

// Whether every predicate holds over `props`.
bool passes(const std::vector<ir::Predicate>& predicates, const model::PropertyMap& props) {
  return std::ranges::all_of(predicates, [&props](const ir::Predicate& p) {
    auto it = props.find(p.property);
    return predicate_holds(p, it == props.end() ? nullptr : &it->second);
  });
}

}  // namespace

bool predicate_holds(const ir::Predicate& p, const model::Value* value) {
  switch (p.op) {
    case ir::PredOp::Eq: return value != nullptr && *value == p.value;
    case ir::PredOp::Neq: return value == nullptr || !(*value == p.value);
    default: return value != nullptr && ordered(p, *value);
  }
}

model::Result<void> Interpreter::refuse_unexecuted(ir::StatementKind kind) {
  if (kind == ir::StatementKind::Match || kind == ir::StatementKind::Ingest) return {};
  return std::unexpected(KError::unsupported_operation(
      fmt::format("{} statements are not executed: use remember() to create or update objects and forget() to "
                  "delete them",
                  ir::statement_kind_name(kind))));
}

model::Result<RowSet> Interpreter::execute(const kernel::Kernel& kernel, const ir::LogicalPlan& plan) {
  ZK_CHECK(refuse_unexecuted(plan.kind));
  return execute_physical(kernel, ir::PhysicalPlan::from_ops(plan.ops));
}

model::Result<std::pair<RowSet, CostReport>> Interpreter::execute_with_report(const kernel::Kernel& kernel,
                                                                             ir::LogicalPlan plan,
                                                                             std::optional<kernel::Subject> caller,
                                                                             Returned returned) {
  ZK_CHECK(refuse_unexecuted(plan.kind));
  CostReport report = ZK_TRY(cost_optimize(kernel, std::move(plan)));
  RowSet rows = ZK_TRY(execute_physical(kernel, report.plan, std::move(caller), ScanRead::Partial, returned));
  return std::pair(std::move(rows), std::move(report));
}

model::Result<RowSet> Interpreter::execute_physical(const kernel::Kernel& kernel, const ir::PhysicalPlan& plan,
                                                    std::optional<kernel::Subject> caller, ScanRead scan_read,
                                                    Returned returned) {
  // A statement that writes answers from what it wrote.
  const auto ingests = [](const ir::PhysicalOp& op) { return std::holds_alternative<ir::Ingest>(op.op); };
  if (std::ranges::any_of(plan.ops, ingests)) {
    return run_physical(kernel, plan, std::move(caller), scan_read, returned);
  }
  // Each operator reads the store as it is when it reads: the answer is
  // that of one moment when nothing changed from the first read to the
  // last. Every commit moves the journal head, and the rules of access
  // change only with a commit or a reload, which moves their generation.
  for (int run = 0;; ++run) {
    std::optional<kernel::PipelineLock> held;
    if (run == kStampTries) held.emplace(kernel.lock_pipeline());
    const uint64_t rules = kernel.auth_generation();
    const uint64_t seq = ZK_TRY(kernel.repository().current_seq());
    // Tests: a commit while the statement runs.
    if (const auto& hook = kernel.tuning().run_begun) hook();
    bool own_moment = false;
    auto rows = run_physical(kernel, plan, caller, scan_read, returned, &own_moment);
    if (held || own_moment) return rows;
    if (ZK_TRY(kernel.repository().current_seq()) == seq && kernel.auth_generation() == rules) return rows;
  }
}

model::Result<RowSet> Interpreter::run_physical(const kernel::Kernel& kernel, const ir::PhysicalPlan& plan,
                                                std::optional<kernel::Subject> caller, ScanRead scan_read,
                                                Returned returned, bool* own_moment) {
  Interpreter state;
  state.caller = std::move(caller);
  state.scan_read = scan_read;
  // These operators read of an object only its properties (and the Scan its
  // access, lifecycle and validity, which it tests before decoding).
  state.shown_only = returned == Returned::Shown && std::ranges::all_of(plan.ops, [](const ir::PhysicalOp& op) {
    return std::holds_alternative<ir::Scan>(op.op) || std::holds_alternative<ir::Filter>(op.op) ||
           std::holds_alternative<ir::Limit>(op.op) || std::holds_alternative<ir::Project>(op.op) ||
           std::holds_alternative<ir::Sort>(op.op) || std::holds_alternative<ir::Aggregate>(op.op) ||
           std::holds_alternative<ir::Join>(op.op);
  });
  state.has_temporal = std::ranges::any_of(
      plan.ops, [](const ir::PhysicalOp& op) { return std::holds_alternative<ir::Temporal>(op.op); });
  state.keeps_scan_objects = std::ranges::any_of(plan.ops, [](const ir::PhysicalOp& op) {
    return std::holds_alternative<ir::AnnSearch>(op.op) || std::holds_alternative<ir::TextSearch>(op.op);
  });
  bool probe_enabled = false;
  if (plan.journal_seq != 0) {
    const std::uint64_t head = ZK_TRY(kernel.repository().current_seq());
    probe_enabled = head == plan.journal_seq;
  }
  RowSet rows = Objects{};
  for (std::size_t i = 0; i < plan.ops.size(); ++i) {
    if (probe_enabled && plan.ops[i].access == ir::AccessMethod::IndexProbe) {
      state.index_candidates = ZK_TRY(probe(plan, i));
    }
    state.following = std::span(plan.ops).subspan(i + 1);
    state.next_filter = state.following.empty() ? nullptr : std::get_if<ir::Filter>(&state.following[0].op);
    auto next = state.exec_op(kernel, plan.ops[i], std::move(rows));
    state.index_candidates.reset();
    state.next_filter = nullptr;
    state.following = {};
    if (!next) return std::unexpected(std::move(next).error());
    rows = std::move(*next);
    if (state.folded_through != nullptr) {
      // The Scan ran its Filter and Aggregate as it read.
      i = static_cast<std::size_t>(std::exchange(state.folded_through, nullptr) - plan.ops.data());
    }
    if (state.read_whole_after == &plan.ops[i]) {
      state.read_whole_after = nullptr;
      if (auto* objects = std::get_if<Objects>(&rows)) {
        rows = ZK_TRY(state.read_whole_versions(kernel, std::move(*objects)));
        // The Projects that ran on the partial objects trim the whole ones.
        for (const ir::Project* project : std::exchange(state.projected_before_read, {})) {
          rows = ZK_TRY(trim_fields(project->fields, std::move(rows)));
        }
      }
    }
  }
  if (own_moment != nullptr) *own_moment = state.own_moment;
  return rows;
}

const ir::PhysicalOp* Interpreter::late_read_point(std::span<const ir::PhysicalOp> tail) {
  const ir::PhysicalOp* last_limit = nullptr;
  const ir::Limit* first_limit = nullptr;
  bool sorted = false;
  for (const ir::PhysicalOp& op : tail) {
    if (const auto* limit = std::get_if<ir::Limit>(&op.op)) {
      last_limit = &op;
      if (first_limit == nullptr) first_limit = limit;
    } else if (std::holds_alternative<ir::Sort>(op.op)) {
      sorted = sorted || first_limit == nullptr;
    } else if (!std::holds_alternative<ir::Project>(op.op)) {
      return nullptr;
    }
  }
  // Unsorted, the scan stops at the first Limit's reach: reading those
  // objects whole at once costs less than a partial read and a second read
  // of the kept ones, unless the offset skips more objects than are kept.
  if (!sorted && first_limit != nullptr && first_limit->offset <= first_limit->limit) return nullptr;
  return last_limit;
}

model::Result<Objects> Interpreter::read_whole_versions(const kernel::Kernel& kernel, Objects objects) const {
  std::vector<std::pair<model::KOID, std::uint64_t>> versions;
  versions.reserve(objects.size());
  for (const auto& ko : objects) versions.emplace_back(ko.koid, ko.commit_ts);
  auto whole = ZK_TRY(kernel.repository().get_object_versions(versions, shown_only));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // A version row is never removed once written.
    if (!whole[i]) return std::unexpected(KError::not_found(objects[i].koid));
    objects[i] = std::move(*whole[i]);
  }
  return objects;
}

model::Result<std::optional<std::vector<model::KOID>>> Interpreter::probe(const ir::PhysicalPlan& plan,
                                                                          std::size_t at) {
  using Candidates = std::optional<std::vector<model::KOID>>;
  const auto* scan = std::get_if<ir::Scan>(&plan.ops[at].op);
  if (scan == nullptr || at + 1 >= plan.ops.size()) return Candidates();
  const auto* filter = std::get_if<ir::Filter>(&plan.ops[at + 1].op);
  if (filter == nullptr) return Candidates();
  auto eq = std::ranges::find(filter->predicates, ir::PredOp::Eq, &ir::Predicate::op);
  if (eq == filter->predicates.end()) return Candidates();
  // Only the index the optimizer found exact at the plan's stamp answers:
  // another that covers the pair may be lagging at this very moment.
  const index::Index* idx = plan.probe_index.get();
  if (idx == nullptr || !probe_applies(*idx, scan->type_name, eq->property)) return Candidates();
  const model::Value key[] = {eq->value};
  return Candidates(ZK_TRY(idx->scan_eq(key)));
}

model::Result<RowSet> Interpreter::exec_op(const kernel::Kernel& kernel, const ir::PhysicalOp& op, RowSet input) {
  if (std::holds_alternative<ir::Scan>(op.op)) {
    tests_since_scan.clear();
  } else if (std::holds_alternative<ir::Filter>(op.op) || std::holds_alternative<ir::EpistemicFilter>(op.op) ||
             std::holds_alternative<ir::ProvenanceFilter>(op.op)) {
    tests_since_scan.push_back(&op.op);
  }
  struct Visitor {
    Interpreter& self;
    const kernel::Kernel& kernel;
    RowSet& input;

    model::Result<RowSet> operator()(const ir::Scan& o) { return self.scan(kernel, o); }
    model::Result<RowSet> operator()(const ir::Filter& o) { return self.filter(o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::Traverse& o) { return self.traverse(kernel, o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::AnnSearch& o) { return self.ann_search(kernel, o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::TextSearch& o) { return self.text_search(kernel, o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::Fuse& o) { return self.fuse(o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::Temporal& o) { return self.temporal(kernel, o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::EpistemicFilter& o) {
      return self.epistemic_filter(o, std::move(input));
    }
    model::Result<RowSet> operator()(const ir::ProvenanceFilter& o) {
      return self.provenance_filter(o, std::move(input));
    }
    model::Result<RowSet> operator()(const ir::Limit& o) { return limit_rows(o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::Project& o) { return self.project(kernel, o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::Sort& o) {
      // A Limit right after keeps nothing past its offset plus its limit.
      std::optional<std::uint64_t> keep_first;
      if (const auto* limit = self.following.empty() ? nullptr : std::get_if<ir::Limit>(&self.following[0].op)) {
        keep_first = limit_reach(*limit);
      }
      return sort_rows(o, std::move(input), keep_first);
    }
    model::Result<RowSet> operator()(const ir::Aggregate& o) { return aggregate_rows(o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::Join& o) { return self.join(kernel, o, std::move(input)); }
    model::Result<RowSet> operator()(const ir::Ingest& o) { return self.ingest(kernel, o); }
  };
  return std::visit(Visitor{*this, kernel, input}, op.op);
}

model::Result<Objects> Interpreter::resolve_objects(const kernel::Kernel& kernel, RowSet& input) {
  if (auto* objects = std::get_if<Objects>(&input)) return std::move(*objects);
  if (std::holds_alternative<std::vector<ScoredRow>>(input)) {
    if (scan_pending) ZK_CHECK(settle_scan(kernel));
    if (!scan_objects) return std::unexpected(KError::invalid_query("no cached objects for search op"));
    return *scan_objects;
  }
  return std::unexpected(KError::invalid_query("search op requires Objects or Scored input"));
}

model::Result<Objects> Interpreter::read_type(const kernel::Kernel& kernel, const kernel::Subject& subject,
                                              const std::string& type_name) const {
  Objects objects = ZK_TRY(kernel.scan_by_type_filtered(subject, type_name, std::nullopt));
  if (!has_temporal) keep_valid_now(kernel, objects);
  return objects;
}

model::Result<Objects> Interpreter::settle_scan(const kernel::Kernel& kernel) {
  Objects objects;
  if (pending_candidates) {
    objects = ZK_TRY(kernel.scan_by_type_range(*scan_subject, *scan_type, *pending_candidates));
    if (!has_temporal) keep_valid_now(kernel, objects);
  } else {
    objects = ZK_TRY(read_type(kernel, *scan_subject, *scan_type));
  }
  if (pending_filter != nullptr) {
    std::erase_if(objects,
                  [this](const model::KnowledgeObject& ko) { return !passes(pending_filter->predicates, ko.properties); });
  }
  scan_pending = false;
  scan_count = objects.size();
  if (keeps_scan_objects) scan_objects = objects;
  return objects;
}

bool Interpreter::kept_since_scan(const model::KnowledgeObject& ko) const {
  return std::ranges::all_of(tests_since_scan, [&ko](const ir::IrOp* test) {
    if (const auto* filter = std::get_if<ir::Filter>(test)) return passes(filter->predicates, ko.properties);
    if (const auto* epistemic = std::get_if<ir::EpistemicFilter>(test)) return epistemic_keeps(*epistemic, ko);
    return provenance_keeps(std::get<ir::ProvenanceFilter>(*test), ko);
  });
}

model::Result<RowSet> Interpreter::scan(const kernel::Kernel& kernel, const ir::Scan& op) {
  kernel::Subject subject = kernel::Subject::with_roles(op.subject, op.roles);
  subject.tenant = op.tenant;
  auto candidates = std::exchange(index_candidates, std::nullopt);
  scan_pending = false;
  filtered_by_scan = nullptr;
  pending_filter = nullptr;
  pending_candidates.reset();
  // A BM25 search right after the Scan, or right after its Filter.
  const std::size_t search_at = next_filter != nullptr ? 1 : 0;
  const auto* search =
      search_at < following.size() ? std::get_if<ir::TextSearch>(&following[search_at].op) : nullptr;
  if (scan_read == ScanRead::Partial && search != nullptr && search->scoring == "bm25" && !has_temporal) {
    // The search ranks through the kernel's text search and tests the
    // objects it ranks as this Scan (and its Filter) would; the objects are
    // read only if an operator needs them after all.
    scan_pending = true;
    pending_filter = next_filter;
    filtered_by_scan = next_filter;
    pending_candidates = std::move(candidates);
    scan_objects.reset();
    scan_count.reset();
    scan_subject = std::move(subject);
    scan_type = op.type_name;
    return RowSet(Objects{});
  }
  // An Aggregate right after the Scan (or after its Filter) reads only the
  // grouping keys and the aggregated properties.
  const std::size_t after_filter = next_filter != nullptr ? 1 : 0;
  const auto* aggregate =
      after_filter < following.size() ? std::get_if<ir::Aggregate>(&following[after_filter].op) : nullptr;
  // Sorts and Limits after it read only the sort keys; what the last Limit
  // keeps is read whole after it.
  const ir::PhysicalOp* late = nullptr;
  if (aggregate == nullptr && after_filter <= following.size()) {
    late = late_read_point(following.subspan(after_filter));
  }
  read_whole_after = nullptr;
  // A Limit after Projects alone keeps the first objects that pass:
  // reading stops once it has them.
  const std::optional<std::uint64_t> wanted =
      aggregate == nullptr ? first_kept(following.subspan(after_filter)) : std::nullopt;
  Objects objects;
  // The probe's candidates in KOID order are read as the type is, in one
  // ordered pass; the reference reads them one at a time.
  if (candidates && (scan_read == ScanRead::Whole || !ascending(*candidates))) {
    objects = ZK_TRY(kernel.scan_by_type_range(subject, op.type_name, *candidates));
    if (!has_temporal) keep_valid_now(kernel, objects);
  } else if (candidates && keeps_scan_objects) {
    kernel::Kernel::TypeScanRead read;
    if (!has_temporal) read.valid_at = kernel.clock().millis();
    objects = ZK_TRY(kernel.scan_listed_where(subject, op.type_name, *candidates, read));
  } else if ((candidates || next_filter != nullptr || aggregate != nullptr || late != nullptr || wanted || shown_only) &&
             scan_read == ScanRead::Partial && !keeps_scan_objects) {
    // The Filter only erases, as the validity test does, so testing both
    // while reading keeps exactly what the two would keep in turn.
    // Not before a search: it tells a filtered input from the Scan's count.
    std::vector<std::string> tested;
    kernel::Kernel::TypeScanRead read;
    if (next_filter != nullptr) {
      filtered_by_scan = next_filter;
      for (const auto& p : next_filter->predicates) tested.push_back(p.property);
      // The predicates' properties come first in `tested`, one each.
      read.keep = filter_test(*next_filter);
    }
    // The Aggregate folds the values the read holds; no object is built.
    std::optional<GroupFold> fold;
    if (aggregate != nullptr) {
      fold.emplace(*aggregate);
      tested.insert(tested.end(), fold->reads().begin(), fold->reads().end());
      read.take = [&fold, tested_first = tested.size() - fold->reads().size()](
                      std::span<const model::Value* const> values) { fold->add(values.subspan(tested_first)); };
    }
    projected_before_read.clear();
    if (late != nullptr) {
      for (const ir::PhysicalOp& op : following.subspan(after_filter)) {
        if (&op == late) break;
        if (const auto* sort = std::get_if<ir::Sort>(&op.op)) {
          for (const auto& key : sort->keys) tested.push_back(key.field);
        } else if (const auto* project = std::get_if<ir::Project>(&op.op)) {
          projected_before_read.push_back(project);
        }
      }
    }
    read.tested = tested;
    if (!has_temporal) read.valid_at = kernel.clock().millis();
    read.whole = aggregate == nullptr && late == nullptr;
    read.shown = shown_only;
    // Projects (and Sorts) alone after it: the objects shown hold only the
    // projected properties, so only those (with the ones the Sorts test)
    // are decoded.
    std::vector<std::string> shown_properties;
    if (read.whole && shown_only) {
      bool projects = false;
      for (const ir::PhysicalOp& op : following.subspan(after_filter)) {
        if (const auto* sort = std::get_if<ir::Sort>(&op.op)) {
          for (const auto& key : sort->keys) shown_properties.push_back(key.field);
        } else if (const auto* project = std::get_if<ir::Project>(&op.op);
                   project != nullptr && std::ranges::find(project->fields, "*") == project->fields.end()) {
          shown_properties.insert(shown_properties.end(), project->fields.begin(), project->fields.end());
          projects = true;
        } else if (!std::holds_alternative<ir::Limit>(op.op)) {  // a Limit reads no property
          projects = false;
          break;
        }
      }
      if (projects) read.shown_properties = shown_properties;
    }
    read_whole_after = late;
    if (wanted) read.most = static_cast<std::size_t>(std::min<std::uint64_t>(*wanted, SIZE_MAX));
    objects = candidates ? ZK_TRY(kernel.scan_listed_where(subject, op.type_name, *candidates, read))
                         : ZK_TRY(kernel.scan_by_type_where(subject, op.type_name, read));
    if (fold) {
      folded_through = &following[after_filter];
      scan_subject = std::move(subject);
      scan_type = op.type_name;
      scan_count.reset();
      return RowSet(ZK_TRY(std::move(*fold).rows()));
    }
  } else {
    objects = ZK_TRY(kernel.scan_by_type_filtered(subject, op.type_name, std::nullopt));
    if (!has_temporal) keep_valid_now(kernel, objects);
  }
  // Unfiltered, this set is the searches' until a Filter replaces it.
  if (keeps_scan_objects && next_filter == nullptr) scan_objects = objects;
  scan_subject = std::move(subject);
  scan_type = op.type_name;
  scan_count = objects.size();
  return RowSet(std::move(objects));
}

model::Result<RowSet> Interpreter::filter(const ir::Filter& op, RowSet input) {
  auto* objects = std::get_if<Objects>(&input);
  if (objects == nullptr) return std::unexpected(KError::invalid_query("Filter requires Object input"));
  if (std::exchange(filtered_by_scan, nullptr) == &op) return input;
  std::erase_if(*objects, [&op](const model::KnowledgeObject& ko) { return !passes(op.predicates, ko.properties); });
  if (keeps_scan_objects) scan_objects = *objects;
  return input;
}

model::Result<RowSet> Interpreter::project(const kernel::Kernel& kernel, const ir::Project& op,
                                           RowSet input) const {
  if (auto* hits = std::get_if<std::vector<TraversalHit>>(&input)) {
    const kernel::Subject subject = scan_subject.value_or(kernel::Subject::create("system"));
    Objects objects;
    objects.reserve(hits->size());
    for (const TraversalHit& hit : *hits) {
      objects.push_back(ZK_TRY(kernel.get(kernel::KnowledgeContext::from(subject), hit.koid)));
    }
    input = std::move(objects);
  }
  return trim_fields(op.fields, std::move(input));
}

model::Result<RowSet> Interpreter::join(const kernel::Kernel& kernel, const ir::Join& op, RowSet input) const {
  auto* left = std::get_if<Objects>(&input);
  if (left == nullptr) return std::unexpected(KError::invalid_query("Join requires Object input"));
  if (!scan_subject) return std::unexpected(KError::invalid_query("Join requires a Scan subject"));
  Objects right;
  if (shown_only) {
    kernel::Kernel::TypeScanRead read;
    if (!has_temporal) read.valid_at = kernel.clock().millis();
    read.shown = true;
    right = ZK_TRY(kernel.scan_by_type_where(*scan_subject, op.right_type, read));
  } else {
    right = ZK_TRY(kernel.scan_by_type_filtered(*scan_subject, op.right_type, std::nullopt));
    if (!has_temporal) keep_valid_now(kernel, right);
  }
  return RowSet(join_objects(std::move(*left), right, op));
}

}  // namespace zelkor::query
