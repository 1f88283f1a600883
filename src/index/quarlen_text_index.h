#pragma once
// The full-text index over the text engine: one engine document per KOID
// (its hex text and its token set), the set of indexed KOIDs that answers
// `len` and chooses what a checkpoint writes, and a kept searcher refreshed
// after every commit that answers BM25 searches with KOIDs. The token sets
// live only in the engine's stored documents, which the checkpoint reads
// back: keeping them beside the engine would hold every text twice.
//
// The live index always runs in memory; only `checkpoint` writes to disk, a
// fresh engine index rebuilt from the map. `load` copies a checkpoint into
// memory, so the maintainer may replace the checkpoint while the index
// keeps working.
//
// Every write ends with a commit. A failed write returns its error and
// replaces the engine writer by a new one on the last commit: what the
// failed write had queued is gone, and the KOID set (changed only after a
// successful commit) still holds the committed truth, so sending the write
// again is safe.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "index/quarlen_text_search.h"
#include "index_api/index.h"
#include "quarlen/directory/directory.h"
#include "quarlen/indexer/index_writer.h"

namespace zelkor::index {

class QuarlenTextIndex final : public TextIndex {
 public:
  // A new, empty index in memory. Fails "quarlen writer: {}".
  static model::Result<std::shared_ptr<QuarlenTextIndex>> make();
  // A new, empty index in `directory` (tests put faults underneath).
  static model::Result<std::shared_ptr<QuarlenTextIndex>> create_in(std::unique_ptr<quarlen::Directory> directory);
  // The index a checkpoint wrote into `dir`, copied into memory with every
  // file's CRC checked, its schema the one this index writes, and every
  // segment's postings, positions and fieldnorms of both fields opened, so
  // that a loaded index can answer every search. The KOIDs come from the
  // "koid" terms; no stored document is read. Errors: "open quarlen index:
  // {}", "quarlen writer: {}", "quarlen reader: {}", "quarlen doc koid",
  // "quarlen koid parse: {}".
  static model::Result<std::shared_ptr<QuarlenTextIndex>> load(const std::filesystem::path& dir);

  model::Result<void> upsert(const model::KOID& koid, const model::TokenSet& tokens) override;
  model::Result<void> remove(const model::KOID& koid) override;
  // The best `k` documents for the tokens analysed like the indexed text,
  // best first (equal scores in index order). Never takes the writer lock.
  model::Result<std::vector<TextHit>> search(const model::TokenSet& tokens, size_t k) const override;
  // Over the generation current at the call; the scan goes on answering
  // from it while the index changes.
  model::Result<std::unique_ptr<TextScan>> scan(const model::TokenSet& tokens) const override;
  // Its first batch holds `reads` and half as many again: a reader that
  // goes about that deep finds them in one pass over the index.
  model::Result<std::unique_ptr<TextScan>> scan_reading(const model::TokenSet& tokens, size_t reads) const override;
  // Where the "default" analysis keeps each of `tokens` whole and as it is.
  bool finds_every_holder(const model::TokenSet& tokens) const override;
  uint64_t len() const override;
  // Writes a new engine index of the indexed KOIDs' stored documents into
  // `dir` (created with its parents; it must not hold an index yet), in
  // KOID order, with one commit and no merge. Holds the writer lock throughout, so that
  // the documents read are those of the KOID set. A document that cannot be
  // read fails with "quarlen checkpoint add: {}".
  model::Result<void> checkpoint(const std::filesystem::path& dir) override;
  // How a checkpoint is written: fast (the texts analysed on the calling
  // thread by the "default" analysis in one stream, the term index read
  // ahead of its updates, filled segments written out while the next
  // fills), or literal, each step as the engine plainly takes it, the
  // reference that tests and benchmarks compare the fast one with. Both
  // write the same files.
  enum class CheckpointWriter { kFast, kLiteral };
  model::Result<void> checkpoint_with(const std::filesystem::path& dir, CheckpointWriter how);
  // Only for an index loaded from `dir`, every file of it written by this
  // engine's version, and not written since.
  bool holds_checkpoint(const std::filesystem::path& dir) const override;
  // Whether every KOID of `koids` (ascending) is indexed.
  bool indexes_all(std::span<const model::KOID> koids) const;
  // The live documents that load found, which a checkpoint writes one per
  // KOID (`len`); 0 for an index that was not loaded.
  uint64_t loaded_documents() const { return loaded_documents_; }
  // Deletes every KOID's old document before adding any new one, so the
  // batch's own adds survive; a KOID given twice keeps its last token set.
  model::Result<void> upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>> docs) override;
  model::Result<void> remove_many(std::span<const model::KOID> koids) override;
  // upsert_many(docs) then remove_many(koids), in one commit and one
  // refresh of the searcher: the index and the KOID set end as the two
  // calls leave them. On failure neither is applied.
  model::Result<void> upsert_then_remove_many(std::span<const std::pair<model::KOID, model::TokenSet>> docs,
                                              std::span<const model::KOID> koids);

  // For tests: runs inside `search` between taking the searcher's
  // generation and collecting.
  void set_before_collect_hook(std::function<void()> hook) { searcher_->set_before_collect_hook(std::move(hook)); }

  // REQUIRES (private construction): built by make, create_in or load.
  QuarlenTextIndex(quarlen::Index index, quarlen::indexer::IndexWriter writer,
                   std::unique_ptr<KeptTextSearcher> searcher, std::set<model::KOID> koids);

 private:
  // Runs `ops` on the writer and commits; then applies `update` to the KOID
  // set and refreshes the searcher. A failed `ops` ("{add_text}: {}") or
  // commit ("{commit_text}: {}") replaces the writer and leaves the set
  // alone.
  // REQUIRES: `lock` holds `writer_mu_`.
  model::Result<void> write(const std::unique_lock<std::mutex>& lock, std::string_view add_text,
                            std::string_view commit_text,
                            const std::function<quarlen::Result<void>(quarlen::indexer::IndexWriter&)>& ops,
                            const std::function<void(std::set<model::KOID>&)>& update);

  // Makes `writer` the engine writer, merging segments in the order of
  // their KOIDs. REQUIRES: searcher_ is set; writer_mu_ held, or the index
  // not yet shared.
  void take_writer(quarlen::indexer::IndexWriter writer);

  quarlen::Index index_;
  std::mutex writer_mu_;  // taken before map_mu_
  std::optional<quarlen::indexer::IndexWriter> writer_;  // guarded by writer_mu_; empty while it cannot be opened
  mutable std::shared_mutex map_mu_;
  std::set<model::KOID> koids_;  // guarded by map_mu_
  std::unique_ptr<KeptTextSearcher> searcher_;
  // Where load read the index from (set before the index is shared), and
  // whether it still holds what it read: cleared by every write.
  std::filesystem::path loaded_from_;
  std::atomic<bool> as_loaded_{false};
  uint64_t loaded_documents_ = 0;  // set by load before the index is shared
};

}  // namespace zelkor::index
