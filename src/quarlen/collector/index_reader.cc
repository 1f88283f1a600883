#include "quarlen/collector/index_reader.h"

#include <map>
#include <memory>
#include <vector>

#include "quarlen/index/segment.h"
#include "quarlen/reader/segment_reader.h"

namespace zelkor::quarlen::collector {

Result<std::shared_ptr<const SearcherInner>> InnerIndexReader::create_searcher() const {
  // A segment's files never change and its deletes are named by their
  // opstamp: a segment the current generation opened with the same deletes
  // is taken over as it is, its parsed dictionaries with it, so that a
  // commit of a few documents opens only the segments it made.
  std::map<SegmentId, const reader::SegmentReader*> opened;
  const std::shared_ptr<const SearcherInner> previous = current_.load();
  if (previous) {
    for (const reader::SegmentReader& r : previous->segment_readers) opened.emplace(r.segment_id(), &r);
  }
  std::vector<reader::SegmentReader> readers;
  {
    // Held while meta.json is read and its segments opened: the writer's
    // file collection takes the same lock before removing files.
    auto lock = index_.directory().acquire_lock(META_LOCK);
    if (!lock) return std::unexpected(QuarlenError::LockFailure{std::move(lock.error()), std::nullopt});
    const std::vector<Segment> segments = ZK_TRY(index_.searchable_segments());
    readers.reserve(segments.size());
    for (const Segment& segment : segments) {
      const auto it = opened.find(segment.meta().id());
      if (it != opened.end() && it->second->opened_over(segment.meta())) {
        readers.push_back(*it->second);
      } else {
        readers.push_back(ZK_TRY(reader::SegmentReader::open(segment)));
      }
    }
  }
  const uint64_t id = generation_counter_.fetch_add(1);
  auto generation = inventory_->track(SearcherGeneration::from_segment_readers(readers, id));
  Searcher searcher =
      ZK_TRY(Searcher::create(index_, std::move(readers), doc_store_cache_num_blocks_, std::move(generation)));
  ZK_CHECK(warming_->warm_new_searcher_generation(searcher));
  return std::move(searcher.inner_);
}

Result<void> InnerIndexReader::reload() {
  set_current(ZK_TRY(create_searcher()));
  return {};
}

Searcher IndexReader::searcher() const { return inner_->searcher(); }

Result<void> IndexReader::reload() const { return inner_->reload(); }

Result<IndexReader> IndexReaderBuilder::try_into() const {
  auto inventory = std::make_shared<GenerationInventory>();
  auto warming = WarmingState::create(num_warming_threads_, warmers_, inventory);
  auto inner = std::make_shared<InnerIndexReader>(index_, doc_store_cache_num_blocks_, std::move(warming), inventory);
  inner->set_current(ZK_TRY(inner->create_searcher()));
  std::shared_ptr<WatchHandle> watch;
  if (reload_policy_ == ReloadPolicy::OnCommitWithDelay) {
    WatchCallback callback([inner] {
      // A failed reload keeps the current generation; the engine has no
      // log sink to report it to.
      (void)inner->reload();
    });
    watch = std::make_shared<WatchHandle>(ZK_TRY(index_.directory().watch(std::move(callback))));
  }
  return IndexReader(std::move(inner), std::move(watch));
}

Result<IndexReader> reader(const Index& index) { return IndexReaderBuilder(index).try_into(); }

IndexReaderBuilder reader_builder(const Index& index) { return IndexReaderBuilder(index); }

}  // namespace zelkor::quarlen::collector
