// The ranking operators: AnnSearch, TextSearch and Fuse. Each asks the
// kernel's similarity search where it can and otherwise ranks the objects it
// was given; only a store or codec failure ends the statement.

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kernel/hit_reads.h"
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
  // Right after a Scan that read nothing, membership is asked of the store
  // for each hit instead of looked up among the objects.
  const bool pending = scan_pending && std::holds_alternative<Objects>(input);
  Objects objects;
  if (!pending) objects = ZK_TRY(resolve_objects(kernel, input));
  // Whether the BM25 ranking may answer. Not under a Temporal operator:
  // it ranks the versions at the journal head, not the versions the
  // statement read, so token overlap ranks those.
  bool ranked = op.scoring == "bm25" && scan_subject && !has_temporal && op.k != 0;
  // The whole read ranks as the kernel's search does (the reference).
  if (ranked && scan_read == ScanRead::Partial) {
    Walked answer = ZK_TRY(bm25_walk(kernel, op, pending ? nullptr : &objects));
    if (answer.by == Walked::By::Bm25 || answer.by == Walked::By::Overlap) {
      if (answer.by == Walked::By::Bm25 || !kept_scored) kept_scored = answer.rows;
      return RowSet(std::move(answer.rows));
    }
    ranked = answer.by == Walked::By::Kernel;
  }
  if (ranked) ranked = ZK_TRY(kernel_bm25(kernel, op, pending, objects));
  if (ranked) return RowSet(*kept_scored);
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

model::Result<bool> Interpreter::kernel_bm25(const kernel::Kernel& kernel, const ir::TextSearch& op, bool pending,
                                             const Objects& objects) {
  // BM25 over the scanned type, then only the objects that reached this
  // operator, so WHERE, AS_OF and EPISTEMIC still hold. The kernel ranks
  // as of a stamp of its own: a hit whose version there is not the one
  // this statement reads ranks another moment, and token overlap ranks
  // instead.
  std::unordered_map<model::KOID, std::optional<std::uint64_t>> present;
  if (!pending) {
    for (const auto& ko : objects) present.emplace(ko.koid, ko.version);
  }
  bool moved = false;
  // After a Scan that read nothing, the hits not yet asked about are
  // asked of the store together, their rows read in one pass.
  const std::uint64_t now = kernel.clock().millis();
  std::vector<model::KOID> asked;
  std::vector<std::uint64_t> asked_versions;
  auto ask = [&](std::span<const kernel::TextSearchHit> answer) -> model::Result<void> {
    asked.clear();
    asked_versions.clear();
    for (const auto& hit : answer) {
      if (!present.emplace(hit.koid, std::nullopt).second) continue;
      asked.push_back(hit.koid);
      asked_versions.push_back(hit.version);
    }
    if (asked.empty()) return {};
    auto kept = ZK_TRY(pending_keeps(kernel, asked, now));
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (kept[i]) present[asked[i]] = kept[i]->version;
    }
    return {};
  };
  // The best k first, four times as many while fewer than k of them
  // reached this operator: the kernel's ranking of k is the head of its
  // ranking of every object, and it reads about as far as it ranks.
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  std::vector<ScoredRow> hits;
  for (std::uint64_t want = std::max<std::uint64_t>(op.k, 1);; want = want > kAll / 4 ? kAll : want * 4) {
    auto answer = ZK_TRY(tolerated(kernel.type_scoped_text_search(*scan_subject, op.query, want, scan_type)));
    const bool whole = answer.size() < want || want == kAll;
    if (pending) ZK_CHECK(ask(answer));
    hits.clear();
    for (auto& hit : answer) {
      auto it = present.find(hit.koid);
      if (it == present.end() || !it->second) continue;
      if (*it->second != hit.version) moved = true;
      hits.push_back(ScoredRow{hit.koid, hit.score, std::move(hit.type_name), hit.version});
    }
    if (moved || whole || hits.size() >= op.k) break;
  }
  cut(hits, op.k);
  // Scores of 0 only (indexes not yet holding the objects, or no term in
  // common) rank nothing: token overlap ranks instead.
  if (moved || !std::ranges::any_of(hits, [](const ScoredRow& row) { return row.score > 0.0f; })) return false;
  kept_scored = std::move(hits);
  return true;
}

model::Result<Interpreter::Walked> Interpreter::bm25_walk(const kernel::Kernel& kernel, const ir::TextSearch& op,
                                                          const Objects* scanned) {
  using By = Walked::By;
  // The kernel's search keeps only what is valid now, whatever the Scan kept.
  const std::uint64_t now = kernel.clock().millis();
  std::vector<ScoredRow> rows;
  std::vector<model::KOID> hits;  // every hit read
  // After a Scan that read nothing, hits are tested a batch at a time,
  // each batch's rows read in one pass; the batches double, from the k
  // asked for, as fewer hits pass.
  constexpr std::size_t kMostBatched = 512;
  std::size_t batch_size = std::min<std::size_t>(std::max<std::uint64_t>(op.k, 1), kMostBatched);
  std::vector<model::KOID> batch;
  std::vector<float> scores;
  auto test_batch = [&]() -> model::Result<void> {
    auto kept = ZK_TRY(pending_keeps(kernel, batch, now));
    for (std::size_t i = 0; i < batch.size() && rows.size() < op.k; ++i) {
      if (kept[i]) {
        rows.push_back(ScoredRow{batch[i], scores[i], std::move(kept[i]->metadata.type_name), kept[i]->version});
      }
    }
    batch.clear();
    scores.clear();
    batch_size = std::min(2 * batch_size, kMostBatched);
    return {};
  };
  // Else the objects read, by KOID.
  std::unordered_map<model::KOID, std::size_t> read_at;
  if (scanned != nullptr) {
    for (std::size_t i = 0; i < scanned->size(); ++i) read_at.emplace((*scanned)[i].koid, i);
  }
  // The walk hands out the kernel's ranking of what it lists, so the first
  // k that pass are the head of its ranking that passes, and no later hit
  // can enter.
  auto visit = [&](const model::KOID& koid, float score) -> model::Result<bool> {
    hits.push_back(koid);
    if (scanned != nullptr) {
      if (auto it = read_at.find(koid); it != read_at.end()) rows.push_back(row_of((*scanned)[it->second], score));
      return rows.size() < op.k;
    }
    batch.push_back(koid);
    scores.push_back(score);
    if (batch.size() >= batch_size) ZK_CHECK(test_batch());
    return rows.size() < op.k;
  };
  // What the hits cover tells only of what a pending Scan keeps.
  kernel::HitCover cover{.type_name = *scan_type, .head = std::nullopt};
  kernel::HitWalk walk = kernel::HitWalk::Unavailable;
  {
    // The index is read at the journal head, and the objects as they stand
    // now: the same moment unless a commit comes while the statement runs,
    // which runs it again. Held only while the index is read.
    auto held = ZK_TRY(kernel::HeldTextIndex::take(kernel));
    if (!held) return Walked{held.error() == kernel::HeldTextIndex::Refusal::Absent ? By::Kernel : By::Reading, {}};
    walk = ZK_TRY(held->walk(op.query, visit, scanned == nullptr ? &cover : nullptr));
  }
  if (walk == kernel::HitWalk::Unavailable) return Walked{By::Kernel, {}};
  if (!batch.empty()) ZK_CHECK(test_batch());
  // No hit passed: none scores above 0, and token overlap ranks. Where the
  // hits are every object holding a word of the query, no object the Scan
  // keeps holds one: overlap scores each of them 0 and ranks them in KOID
  // order, which is the tail below.
  const bool none_share = rows.empty() && walk == kernel::HitWalk::Exhausted && cover.head.has_value();
  if (rows.empty() && !none_share) return Walked{By::Reading, {}};
  // Overlap's rows only while no commit has come since the walk began.
  auto covered = [&](std::vector<ScoredRow> out) -> model::Result<Walked> {
    if (!none_share) return Walked{By::Bm25, std::move(out)};
    if (ZK_TRY(kernel.repository().current_seq()) != *cover.head) return Walked{By::Reading, {}};
    return Walked{By::Overlap, std::move(out)};
  };
  if (rows.size() < op.k) {
    // Every hit read: after them the kernel ranks the objects without one,
    // each scoring 0, in KOID order.
    std::ranges::sort(hits);
    auto zero = [&](const model::KnowledgeObject& ko) {
      if (rows.size() < op.k && !std::ranges::binary_search(hits, ko.koid)) {
        rows.push_back(ScoredRow{ko.koid, 0.0f, ko.metadata.type_name, ko.version});
      }
    };
    if (scanned != nullptr) {
      std::vector<const model::KnowledgeObject*> by_koid;
      by_koid.reserve(scanned->size());
      for (const auto& ko : *scanned) by_koid.push_back(&ko);
      std::ranges::sort(by_koid, {}, [](const model::KnowledgeObject* ko) { return ko->koid; });
      for (const auto* ko : by_koid) zero(*ko);
      return covered(std::move(rows));
    }
    // The first k objects in KOID order (the probe's, or the type's) that
    // pass, read by one bounded scan as a Scan before a LIMIT reads them:
    // the hits among them that pass are already rows, so the rest are the
    // first of the tail.
    kernel::Kernel::TypeScanRead read = pending_read(now);
    read.most = static_cast<std::size_t>(std::min<std::uint64_t>(op.k, SIZE_MAX));
    const auto tail = pending_candidates
                          ? ZK_TRY(kernel.scan_listed_where(*scan_subject, *scan_type, pending_sorted, read))
                          : ZK_TRY(kernel.scan_by_type_where(*scan_subject, *scan_type, read));
    for (const auto& ko : tail) zero(ko);
  }
  return covered(std::move(rows));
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
