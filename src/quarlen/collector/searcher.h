#pragma once
// One generation of an index's committed segments: their readers and doc
// stores in segment-ordinal order, with the schema. A Searcher is a shared
// handle on it; copies share it and any number of threads may search and
// fetch documents at once. It answers the BM25 statistics of the whole
// generation (deleted documents counted, since term infos count them too).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include "quarlen/document/compact_doc.h"
#include "quarlen/fieldnorm/bm25.h"
#include "quarlen/index/index.h"
#include "quarlen/query/query.h"
#include "quarlen/reader/segment_reader.h"
#include "quarlen/schema/index_meta.h"
#include "quarlen/store/store_reader.h"

namespace zelkor::quarlen::collector {

// Which segments, at which delete opstamp, one generation holds.
struct SearcherGeneration {
  uint64_t generation_id = 0;
  std::map<SegmentId, std::optional<uint64_t>> segments;

  static SearcherGeneration from_segment_readers(std::span<const reader::SegmentReader> readers,
                                                 uint64_t generation_id);
};

// The generations still alive, held weakly: a generation leaves it when its
// last searcher goes.
class GenerationInventory {
 public:
  std::shared_ptr<const SearcherGeneration> track(SearcherGeneration generation);
  std::vector<std::shared_ptr<const SearcherGeneration>> list() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const SearcherGeneration>> items_;  // GUARDED_BY(mu_)
};

struct SearcherInner {
  Schema schema;
  Index index;
  std::vector<reader::SegmentReader> segment_readers;
  std::vector<store::StoreReader> store_readers;  // one per segment reader
  std::shared_ptr<const SearcherGeneration> generation;
};

class Searcher final : public fieldnorm::Bm25StatisticsProvider {
 public:
  // Opens one doc store per segment reader, keeping up to
  // `doc_store_cache_num_blocks` blocks each.
  static Result<Searcher> create(Index index, std::vector<reader::SegmentReader> segment_readers,
                                 size_t doc_store_cache_num_blocks,
                                 std::shared_ptr<const SearcherGeneration> generation);

  // Runs the query through the collector over every segment (on the
  // index's executor) and merges the per-segment results in segment order.
  // The searcher is its own statistics source.
  template <class C>
  Result<typename C::Fruit> search(const query::Query& query, const C& collector) const {
    return search_with_statistics_provider(query, collector, *this);
  }
  template <class C>
  Result<typename C::Fruit> search_with_statistics_provider(const query::Query& query, const C& collector,
                                                            const fieldnorm::Bm25StatisticsProvider& statistics) const;
  // The collector's per-segment results for a weight already built (with
  // this searcher's statistics when it scores), in segment order: searches
  // that run one query several times build its weight once.
  template <class C>
  Result<std::vector<typename C::Fruit>> collect_segments(const query::Weight& weight, const C& collector) const;

  // The stored document at the address. An ordinal past the segments is
  // InvalidArgument.
  Result<CompactDoc> doc(DocAddress address) const;
  // Documents holding the term over every segment, deleted ones included.
  Result<uint64_t> doc_freq(const Term& term) const override;
  // The term's entry in every segment, in segment order.
  Result<std::optional<std::vector<fieldnorm::SegmentTermInfo>>> term_infos(const Term& term) const override;
  Result<uint64_t> total_num_tokens(Field field) const override;
  // The sum of max_doc: deleted documents included.
  Result<uint64_t> total_num_docs() const override;

  // Matching alive documents over every segment (scoring disabled).
  Result<size_t> count(const query::Query& query) const;
  // The document's score explained (scoring enabled, this searcher as the
  // statistics source). An ordinal past the segments is InvalidArgument.
  Result<Explanation> explain(const query::Query& query, DocAddress address) const;

  const std::vector<reader::SegmentReader>& segment_readers() const { return inner_->segment_readers; }
  const reader::SegmentReader& segment_reader(uint32_t ord) const { return inner_->segment_readers[ord]; }
  const store::StoreReader& store_reader(uint32_t ord) const { return inner_->store_readers[ord]; }
  const Schema& schema() const { return inner_->schema; }
  const Index& index() const { return inner_->index; }
  const SearcherGeneration& generation() const { return *inner_->generation; }
  // Whether two handles share one generation.
  bool same_generation(const Searcher& other) const { return inner_ == other.inner_; }

 private:
  friend class InnerIndexReader;
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}
  Result<void> check_ord(uint32_t ord) const;

  std::shared_ptr<const SearcherInner> inner_;
};

template <class C>
Result<typename C::Fruit> Searcher::search_with_statistics_provider(
    const query::Query& query, const C& collector, const fieldnorm::Bm25StatisticsProvider& statistics) const {
  const query::ScoringMode mode = collector.requires_scoring() ? query::ScoringMode::enabled(schema(), statistics)
                                                               : query::ScoringMode::disabled(schema());
  const query::BoxedWeight weight = ZK_TRY(query.weight(mode));
  auto fruits = ZK_TRY(collect_segments(*weight, collector));
  return collector.merge_fruits(std::move(fruits));
}

template <class C>
Result<std::vector<typename C::Fruit>> Searcher::collect_segments(const query::Weight& weight,
                                                                  const C& collector) const {
  if constexpr (requires { typename C::Carry; }) {
    // One segment after another, each pruning from what the ones before
    // kept.
    if (index().executor().is_single_thread()) {
      typename C::Carry carry;
      std::vector<typename C::Fruit> fruits;
      fruits.reserve(segment_readers().size());
      for (uint32_t ord = 0; ord < segment_readers().size(); ++ord) {
        fruits.push_back(ZK_TRY(collector.collect_segment(weight, ord, segment_reader(ord), carry)));
      }
      return fruits;
    }
  }
  std::vector<uint32_t> ords(segment_readers().size());
  std::iota(ords.begin(), ords.end(), 0u);
  return index().executor().map(
      [&](const uint32_t& ord) { return collector.collect_segment(weight, ord, segment_reader(ord)); },
      std::span<const uint32_t>(ords));
}

}  // namespace zelkor::quarlen::collector
