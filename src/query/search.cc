// The ranking operators: AnnSearch, TextSearch and Fuse. Each asks the
// kernel's similarity search where it can and otherwise ranks the objects it
// was given; only a store or codec failure ends the statement.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index_api/index.h"
#include "kernel/similarity.h"
#include "model/scoring.h"
#include "query/interpreter.h"

namespace zelkor::query {
namespace {

using model::KError;

void sort_scored(std::vector<ScoredRow>& rows) {
  std::ranges::stable_sort(rows, [](const ScoredRow& a, const ScoredRow& b) {
    return kernel::scored_before(a.score, a.koid, b.score, b.koid);
  });
}

void cut(std::vector<ScoredRow>& rows, std::uint64_t k) {
  if (rows.size() > k) rows.resize(static_cast<std::size_t>(k));
}

ScoredRow row_of(const model::KnowledgeObject& ko, float score) {
  return ScoredRow{ko.koid, score, ko.metadata.type_name, ko.version};
}

// A kernel answer that the operator may replace by its own ranking: none,
// or any refusal short of a failing store.
template <class T>
model::Result<std::vector<T>> tolerated(model::Result<std::vector<T>> answer) {
  if (answer) return answer;
  if (ends_statement(answer.error())) return answer;
  return std::vector<T>();
}

}  // namespace

model::Result<RowSet> Interpreter::ann_search(const kernel::Kernel& kernel, const ir::AnnSearch& op, RowSet input) {
  std::vector<ScoredRow> result;
  const auto* objects = std::get_if<Objects>(&input);
  // The kernel ranks the whole scanned type, so it answers only while the
  // input is still exactly what the Scan read.
  const bool ask_kernel = objects != nullptr && scan_type && scan_subject && !has_temporal && scan_count &&
                          *scan_count == objects->size() && op.k != 0;
  if (ask_kernel) {
    kernel::SimilarityQuery q;
    q.context = kernel::KnowledgeContext::from(*scan_subject);
    q.scope = kernel::SimilarityScope{.filters = {}, .type_name = *scan_type};
    q.vector = op.vector;
    q.embedding_model = op.embedding_model;
    q.k = op.k;
    q.fusion = kernel::SimilarityFusion::vector_only();
    for (auto& hit : ZK_TRY(tolerated(kernel.find_similar(std::move(q))))) {
      result.push_back(row_of(hit.ko, hit.score));
    }
  }
  if (result.empty()) {
    for (const model::KnowledgeObject& ko : ZK_TRY(resolve_objects(kernel, input))) {
      if (!ko.semantic || !ko.semantic->embedding) continue;
      if (op.embedding_model && ko.semantic->embedding_model != op.embedding_model) continue;
      result.push_back(row_of(ko, model::cosine(op.vector, *ko.semantic->embedding)));
    }
    sort_scored(result);
    cut(result, op.k);
  }
  kept_scored = result;
  return RowSet(std::move(result));
}

bool Interpreter::reads_text_index(const ir::LogicalPlan& plan) {
  const bool temporal = std::ranges::any_of(plan.ops, [](const ir::IrOp& op) {
    return std::holds_alternative<ir::Temporal>(op);
  });
  return !temporal && std::ranges::any_of(plan.ops, [](const ir::IrOp& op) {
    const auto* search = std::get_if<ir::TextSearch>(&op);
    return search != nullptr && search->scoring == "bm25";
  });
}

model::Result<RowSet> Interpreter::text_search(const kernel::Kernel& kernel, const ir::TextSearch& asked,
                                               RowSet input) {
  // A Limit right after keeps only the head of the ranking (best first,
  // equal scores by KOID), which is the whole ranking of a search for that
  // many rows: the search stops there, and the score-0 tail is not read
  // for rows the Limit drops. Not when a later Fuse reads the ranking kept.
  ir::TextSearch op = asked;
  const bool fused_later = std::ranges::any_of(
      following, [](const ir::PhysicalOp& later) { return std::holds_alternative<ir::Fuse>(later.op); });
  const auto* limit = following.empty() || fused_later ? nullptr : std::get_if<ir::Limit>(&following[0].op);
  if (limit != nullptr) {
    const std::uint64_t head = limit->limit > UINT64_MAX - limit->offset ? UINT64_MAX : limit->offset + limit->limit;
    if (head != 0 && head < op.k) op.k = head;
  }
  // Right after a Scan that read nothing, the objects are read only if
  // token overlap ranks after all.
  const bool pending = scan_pending && std::holds_alternative<Objects>(input);
  Objects objects;
  if (!pending) objects = ZK_TRY(resolve_objects(kernel, input));
  // Not under a Temporal operator: the text index holds current versions
  // only, not the versions the statement read, so token overlap ranks those.
  if (op.scoring == "bm25" && scan_subject && !has_temporal && op.k != 0) {
    const Bm25Rows bm25 = ZK_TRY(bm25_rows(kernel, op));
    if (bm25.by != Bm25Rows::By::Nothing) {
      if (bm25.by == Bm25Rows::By::Bm25 || !kept_scored) kept_scored = bm25.rows;
      // Every row is of the search's moment; the operators left only
      // reorder, cut or fuse them.
      own_moment = std::ranges::all_of(following, [](const ir::PhysicalOp& later) {
        return std::holds_alternative<ir::Fuse>(later.op) || std::holds_alternative<ir::Limit>(later.op) ||
               std::holds_alternative<ir::Sort>(later.op) || std::holds_alternative<ir::Project>(later.op);
      });
      return RowSet(std::move(bm25.rows));
    }
  }
  if (pending) objects = ZK_TRY(settle_scan(kernel));
  const model::TokenSet query = model::tokenize(op.query);
  std::vector<ScoredRow> result;
  result.reserve(objects.size());
  for (const auto& ko : objects) result.push_back(row_of(ko, model::jaccard(query, model::tokenize(model::ko_text(ko)))));
  sort_scored(result);
  cut(result, op.k);
  if (!kept_scored) kept_scored = result;
  return RowSet(std::move(result));
}

model::Result<Interpreter::Bm25Rows> Interpreter::bm25_rows(const kernel::Kernel& kernel, const ir::TextSearch& op) {
  using By = Bm25Rows::By;
  // The kernel's text-only search over the scanned type, its equalities
  // as the search's own filters; the other tests since the Scan are made
  // here, on the objects as the search read them. Every row is then that
  // search's: the state of one moment, as find_similar answers.
  kernel::SimilarityQuery q;
  q.context = kernel::KnowledgeContext::from(*scan_subject);
  q.scope = kernel::SimilarityScope{.filters = {}, .type_name = *scan_type};
  // A row keeps the KOID, type name and version of its object; property
  // filters read only the properties they name, the other tests more.
  bool shown = true;
  std::vector<std::string> tested;
  for (const ir::IrOp* test : tests_since_scan) {
    if (const auto* filter = std::get_if<ir::Filter>(test)) {
      for (const ir::Predicate& p : filter->predicates) {
        if (p.op == ir::PredOp::Eq) q.scope->filters.emplace_back(p.property, p.value);
        tested.push_back(p.property);
      }
    } else {
      shown = false;
    }
  }
  q.text = op.query;
  q.fusion = kernel::SimilarityFusion::text_only();
  q.shown = shown;
  if (shown) q.only_properties = std::move(tested);
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  std::vector<ScoredRow> rows;
  rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(op.k, 64)));
  std::optional<std::uint64_t> state;  // what the last search's indexes held whole
  // The best k first, four times as many while fewer than k of them pass
  // the tests: the search's ranking of k is the head of its ranking of
  // every object. Only the last answer's rows are kept, so all are of its
  // moment.
  for (std::uint64_t want = std::max<std::uint64_t>(op.k, 1);; want = want > kAll / 4 ? kAll : want * 4) {
    q.k = want;
    auto answer = ZK_TRY(tolerated(kernel.find_similar(q, state)));
    rows.clear();
    for (kernel::ScoredKO& hit : answer) {
      if (rows.size() == op.k) break;
      if (kept_since_scan(hit.ko)) rows.push_back(row_of(hit.ko, hit.score));
    }
    if (rows.size() >= op.k || answer.size() < want || want == kAll) break;
  }
  // No row: nothing the Scan keeps at that moment, or the search failed.
  if (rows.empty()) return Bm25Rows{By::Nothing, {}};
  if (std::ranges::any_of(rows, [](const ScoredRow& row) { return row.score > 0.0f; })) {
    return Bm25Rows{By::Bm25, std::move(rows)};
  }
  // Scores of 0 only: token overlap ranks. Where the search answered at a
  // state its indexes held whole, and the text index hands out every
  // holder of the words, no object kept then shares a word with the
  // query: overlap scores each 0 and ranks them in KOID order, which these
  // rows are.
  if (!state) return Bm25Rows{By::Nothing, {}};
  const auto maintainer = kernel.index_maintainer();
  const auto text = maintainer ? maintainer->text() : nullptr;
  if (text == nullptr || !text->finds_every_holder(model::tokenize(op.query))) return Bm25Rows{By::Nothing, {}};
  return Bm25Rows{By::Overlap, std::move(rows)};
}

model::Result<RowSet> Interpreter::fuse(const ir::Fuse& op, RowSet input) {
  auto* latest = std::get_if<std::vector<ScoredRow>>(&input);
  if (latest == nullptr) return input;
  auto kept = std::exchange(kept_scored, std::nullopt);
  if (!kept) return input;
  return RowSet(fuse_scored(op.mode, *kept, *latest));
}

std::vector<ScoredRow> fuse_scored(const ir::FuseMode& mode, const std::vector<ScoredRow>& a,
                                   const std::vector<ScoredRow>& b) {
  std::vector<ScoredRow> out;
  if (const auto* rrf = std::get_if<ir::Rrf>(&mode)) {
    const float k0 = static_cast<float>(rrf->k0);
    std::unordered_map<model::KOID, std::size_t> at;  // KOID -> index in out
    for (const auto* list : {&a, &b}) {
      std::unordered_set<model::KOID> ranked;
      std::size_t position = 0;
      for (const ScoredRow& row : *list) {
        ++position;
        if (!(row.score > 0.0f) || !ranked.insert(row.koid).second) continue;
        const float part = 1.0f / (k0 + 1.0f + static_cast<float>(position));
        auto [it, fresh] = at.try_emplace(row.koid, out.size());
        if (fresh) {
          out.push_back(ScoredRow{row.koid, part, row.type_name, row.version});
        } else {
          out[it->second].score += part;
        }
      }
    }
    // Type and version come from A's first row of the KOID when it has one.
    for (ScoredRow& row : out) {
      auto first = std::ranges::find(a, row.koid, &ScoredRow::koid);
      if (first != a.end()) {
        row.type_name = first->type_name;
        row.version = first->version;
      }
    }
  } else if (const auto* w = std::get_if<ir::Weighted>(&mode)) {
    std::unordered_map<model::KOID, float> text_score;
    for (const ScoredRow& row : b) text_score.try_emplace(row.koid, row.score);
    std::unordered_set<model::KOID> in_a;
    for (const ScoredRow& row : a) {
      in_a.insert(row.koid);
      auto t = text_score.find(row.koid);
      out.push_back(ScoredRow{row.koid, w->wv * row.score + w->wt * (t == text_score.end() ? 0.0f : t->second),
                              row.type_name, row.version});
    }
    for (const ScoredRow& row : b) {
      if (!in_a.contains(row.koid)) out.push_back(ScoredRow{row.koid, w->wt * row.score, row.type_name, row.version});
    }
  } else if (std::holds_alternative<ir::VectorOnly>(mode)) {
    out = a;
  } else {
    out = b;
  }
  sort_scored(out);
  return out;
}

}  // namespace zelkor::query
