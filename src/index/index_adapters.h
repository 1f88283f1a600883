#pragma once
// Adapters that give the vector index and the text index the `Index` face,
// so the maintainer applies every committed event to one list of targets.
// Both report Ready, consistency 2, cover nothing, keep no sequence, and
// are never checkpointed or restored through this face: the maintainer
// checkpoints their indexes directly.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "index_api/index.h"

namespace zelkor::index {

// The answers the two adapters share; `name` is fixed at construction.
class FollowerAdapter : public Index {
 public:
  std::string_view name() const override { return name_; }
  IndexState state() const override { return IndexState::Ready; }
  void set_state(IndexState) override {}
  // Fails with UNSUPPORTED_OPERATION "this index does not answer equality scans".
  model::Result<std::vector<model::KOID>> scan_eq(std::span<const model::Value> key) const override;
  bool covers(std::string_view, std::string_view) const override { return false; }
  IndexConsistency consistency() const override { return 2; }
  void set_applied_seq(uint64_t) override {}
  uint64_t applied_seq() const override { return 0; }
  // An unverified report with empty lists and no entries.
  model::Result<VerifyReport> verify(const kernel::Kernel& kernel) const override;
  // Fails with UNSUPPORTED_OPERATION "this index does not support rebuild".
  model::Result<void> rebuild(const kernel::Kernel& kernel) override;
  // Succeeds and writes nothing.
  model::Result<void> checkpoint(const std::filesystem::path& dir) override;
  // Succeeds with false: nothing is loaded.
  model::Result<bool> restore(const std::filesystem::path& dir, uint64_t water) override;

 protected:
  explicit FollowerAdapter(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// "vectors": queues each version's embedding, and hands the batch's changes
// to the shared vector index together, in order, at commit_batch.
class VectorIndexAdapter final : public FollowerAdapter {
 public:
  explicit VectorIndexAdapter(std::shared_ptr<VectorIndex> vectors)
      : FollowerAdapter("vectors"), vectors_(std::move(vectors)) {}

  // Queues the version's embedding under its model name (empty when it
  // names none). A version without an embedding queues the object's
  // removal, so searches never rank it by an embedding it no longer has.
  model::Result<void> upsert(const model::KOID& koid, const model::KnowledgeObject& ko) override;
  model::Result<void> remove(const model::KOID& koid) override;
  // Applies the queued changes (VectorIndex::apply), then lets the vector
  // index rebuild its graph when enough of it is dead.
  model::Result<void> commit_batch() override;
  uint64_t len() const override { return vectors_->len(); }

 private:
  std::shared_ptr<VectorIndex> vectors_;
  std::vector<VectorChange> pending_;  // in the order they came; used by one thread at a time
};

// "text": queues token sets and removals, and hands them to the text index
// in one `upsert_many` and one `remove_many` per batch (the engine's own
// text index takes both in one commit).
class TextIndexAdapter final : public FollowerAdapter {
 public:
  explicit TextIndexAdapter(std::shared_ptr<TextIndex> text) : FollowerAdapter("text"), text_(std::move(text)) {}

  // Queues the tokens of the version's text, replacing any queued for this
  // KOID.
  model::Result<void> upsert(const model::KOID& koid, const model::KnowledgeObject& ko) override;
  // Queues the removal at the end, dropping an earlier one of this KOID.
  model::Result<void> remove(const model::KOID& koid) override;
  // Sends the queued upserts, then the queued removals, holding `mu_`
  // throughout so queuing waits for the flush. A queue is emptied only once
  // its call succeeded; after a failure the next call sends it again. To a
  // QuarlenTextIndex both go in one upsert_then_remove_many, and both
  // queues stay after its failure.
  model::Result<void> commit_batch() override;
  uint64_t len() const override { return text_->len(); }

 private:
  std::shared_ptr<TextIndex> text_;
  std::mutex mu_;
  std::vector<std::pair<model::KOID, model::TokenSet>> pending_upserts_;  // guarded by mu_; KOIDs distinct
  std::vector<model::KOID> pending_removals_;                            // guarded by mu_; KOIDs distinct
};

}  // namespace zelkor::index
