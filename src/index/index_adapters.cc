/*
 * Turns per-object changes into batches for the vector and text indexes. Each upsert or remove
 * only adds to a queue, and the change reaches the index behind the adapter when commit_batch
 * runs. The vector queue is one ordered list without a lock, while the text queues are separate
 * for upserts and removals and share a mutex. Operations that neither adapter supports get fixed
 * answers from their common base.
 */
#include "index/index_adapters.h"

#include <algorithm>

#include "common/result.h"
#include "index/quarlen_text_index.h"
#include "model/scoring.h"

namespace zelkor::index {

model::Result<std::vector<model::KOID>> FollowerAdapter::scan_eq(std::span<const model::Value>) const {
  return common::fail(model::KError::unsupported_operation("this index does not answer equality scans"));
}

model::Result<VerifyReport> FollowerAdapter::verify(const kernel::Kernel&) const {
  VerifyReport report;
  report.index = name_;
  return report;
}

model::Result<void> FollowerAdapter::rebuild(const kernel::Kernel&) {
  return common::fail(model::KError::unsupported_operation("this index does not support rebuild"));
}

model::Result<void> FollowerAdapter::checkpoint(const std::filesystem::path&) { return {}; }

model::Result<bool> FollowerAdapter::restore(const std::filesystem::path&, uint64_t) { return false; }

model::Result<void> VectorIndexAdapter::upsert(const model::KOID& koid, const model::KnowledgeObject& ko) {
  if (ko.semantic && ko.semantic->embedding) {
    // An object with a semantic part but no embedding takes the other branch, just like one with
    // no semantic part.
    pending_.push_back(
        VectorChange{koid, false, ko.semantic->embedding_model.value_or(""), *ko.semantic->embedding});
  } else {
    pending_.push_back(VectorChange{koid, true, {}, {}});
  }
  return {};
}

model::Result<void> VectorIndexAdapter::remove(const model::KOID& koid) {
  pending_.push_back(VectorChange{koid, true, {}, {}});
  return {};
}

model::Result<void> VectorIndexAdapter::commit_batch() {
  vectors_->apply(pending_);
  // Cleared unconditionally, since no result of apply is looked at; otherwise the next batch would
  // apply these changes again.
  pending_.clear();
  vectors_->maybe_rebuild();
  return {};
}

model::Result<void> TextIndexAdapter::upsert(const model::KOID& koid, const model::KnowledgeObject& ko) {
  // Tokenized before the lock is taken, so the mutex covers just the queue edit.
  model::TokenSet tokens = model::tokenize(model::ko_text(ko));
  std::lock_guard lock(mu_);
  // Upserts of A, B, then A again leave B, A, with the newer tokens for A.
  std::erase_if(pending_upserts_, [&](const auto& p) { return p.first == koid; });
  pending_upserts_.emplace_back(koid, std::move(tokens));
  return {};
}

model::Result<void> TextIndexAdapter::remove(const model::KOID& koid) {
  std::lock_guard lock(mu_);
  std::erase(pending_removals_, koid);
  pending_removals_.push_back(koid);
  return {};
}

model::Result<void> TextIndexAdapter::commit_batch() {
  std::lock_guard lock(mu_);
  // With either queue empty, or another kind of text index, the separate calls below do the work.
  if (auto* quarlen = dynamic_cast<QuarlenTextIndex*>(text_.get());
      quarlen && !pending_upserts_.empty() && !pending_removals_.empty()) {
    // Both in one commit: each commit, and the refresh of the searcher
    // after it, costs the maintainer milliseconds that searches wait for.
    // A failure keeps both queues, and sending the upserts again is
    // harmless.
    if (auto sent = quarlen->upsert_then_remove_many(pending_upserts_, pending_removals_); !sent) return sent;
    pending_upserts_.clear();
    pending_removals_.clear();
    return {};
  }
  if (!pending_upserts_.empty()) {
    if (auto sent = text_->upsert_many(pending_upserts_); !sent) return sent;
    // Emptied before the removals are sent, so if those fail, a retry sends only them.
    pending_upserts_.clear();
  }
  if (!pending_removals_.empty()) {
    if (auto sent = text_->remove_many(pending_removals_); !sent) return sent;
    pending_removals_.clear();
  }
  return {};
}

}  // namespace zelkor::index
