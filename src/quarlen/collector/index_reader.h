#pragma once
// An index reader gives out searchers over one generation of the committed
// segments. Taking a searcher copies one shared pointer under a short lock;
// building a generation reads meta.json and opens every segment under
// META_LOCK, so the index writer's file collection cannot remove them
// meanwhile. A reader in the reload mode rebuilds its generation after every
// change of meta.json (the directory calls it back on a "watch-callbacks"
// thread); its owner may also call reload itself. Searchers already handed
// out keep their generation. A reader opened for a single search should use
// the never-reload mode: it then registers nothing with the directory.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/shared_slot.h"
#include "quarlen/collector/searcher.h"
#include "quarlen/collector/warming.h"
#include "quarlen/directory/watch.h"
#include "quarlen/index/index.h"

namespace zelkor::quarlen::collector {

enum class ReloadPolicy : uint8_t {
  // Never reloads on its own; reload() still refreshes it.
  Manual,
  // Reloads whenever meta.json changes.
  OnCommitWithDelay,
};

class InnerIndexReader;

class IndexReader {
 public:
  // The current generation. Never blocks, never fails.
  Searcher searcher() const;
  // Builds a fresh generation and makes it current. On failure the current
  // generation stays and the error is returned.
  Result<void> reload() const;
  // Whether a reload callback is registered with the directory.
  bool is_watching() const { return watch_ != nullptr; }

 private:
  friend class IndexReaderBuilder;
  IndexReader(std::shared_ptr<InnerIndexReader> inner, std::shared_ptr<WatchHandle> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  std::shared_ptr<InnerIndexReader> inner_;
  std::shared_ptr<WatchHandle> watch_;  // null in the Manual mode
};

class IndexReaderBuilder {
 public:
  // No warmer, one warming thread, 100 cached doc-store blocks, reloading
  // on every commit.
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& reload_policy(ReloadPolicy policy) {
    reload_policy_ = policy;
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(size_t n) {
    num_warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(size_t n) {
    doc_store_cache_num_blocks_ = n;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> warmers) {
    warmers_ = std::move(warmers);
    return *this;
  }

  // Builds the first generation (its error is returned and nothing stays
  // registered), then, in the reload mode, registers the reload callback.
  Result<IndexReader> try_into() const;

 private:
  Index index_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  size_t num_warming_threads_ = 1;
  size_t doc_store_cache_num_blocks_ = 100;
  ReloadPolicy reload_policy_ = ReloadPolicy::OnCommitWithDelay;
};

// The index's reader with the default settings.
Result<IndexReader> reader(const Index& index);
IndexReaderBuilder reader_builder(const Index& index);

// Shared by the reader and its reload callback.
class InnerIndexReader {
 public:
  InnerIndexReader(Index index, size_t doc_store_cache_num_blocks, std::shared_ptr<WarmingState> warming,
                   std::shared_ptr<GenerationInventory> inventory)
      : index_(std::move(index)),
        doc_store_cache_num_blocks_(doc_store_cache_num_blocks),
        warming_(std::move(warming)),
        inventory_(std::move(inventory)) {}

  // One generation: META_LOCK held while meta.json is read and the
  // segments opened; then the next generation id, the doc stores and the
  // warmers.
  Result<std::shared_ptr<const SearcherInner>> create_searcher() const;
  Result<void> reload();
  Searcher searcher() const { return Searcher(current_.load()); }
  void set_current(std::shared_ptr<const SearcherInner> inner) { current_.store(std::move(inner)); }
  const std::shared_ptr<GenerationInventory>& inventory() const { return inventory_; }

 private:
  Index index_;
  size_t doc_store_cache_num_blocks_;
  std::shared_ptr<WarmingState> warming_;
  std::shared_ptr<GenerationInventory> inventory_;
  mutable std::atomic<uint64_t> generation_counter_{0};
  common::SharedSlot<const SearcherInner> current_;
};

}  // namespace zelkor::quarlen::collector
