/*
 * Records which segments and deletes a generation holds, then answers document lookups, term
 * statistics, counts and explanations over it. Generations are tracked through weak pointers,
 * while create opens the doc stores and puts everything into one shared const object. Lookups by
 * address check the segment ordinal before indexing; the statistics and count add up segment by
 * segment and return the first error instead of a partial sum. Explanations use the searcher
 * itself as the source of those statistics.
 */
#include "quarlen/collector/searcher.h"

#include <fmt/format.h>

#include "quarlen/document/codec.h"

namespace zelkor::quarlen::collector {

SearcherGeneration SearcherGeneration::from_segment_readers(std::span<const reader::SegmentReader> readers,
                                                            uint64_t generation_id) {
  SearcherGeneration g;
  g.generation_id = generation_id;
  for (const auto& r : readers) g.segments.emplace(r.segment_id(), r.delete_opstamp());
  return g;
}

std::shared_ptr<const SearcherGeneration> GenerationInventory::track(SearcherGeneration generation) {
  auto tracked = std::make_shared<const SearcherGeneration>(std::move(generation));
  std::lock_guard lock(mu_);
  // The list holds weak pointers only, so the returned pointer is what keeps the generation alive.
  // Dropping dead entries on each call stops the list from growing with every reload.
  std::erase_if(items_, [](const auto& w) { return w.expired(); });
  items_.push_back(tracked);
  return tracked;
}

std::vector<std::shared_ptr<const SearcherGeneration>> GenerationInventory::list() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const SearcherGeneration>> out;
  std::erase_if(items_, [&](const auto& w) {
    // One lock() both tests and pins the generation; after a separate expired() check, its last
    // owner could still let go on another thread.
    auto g = w.lock();
    if (!g) return true;
    out.push_back(std::move(g));
    return false;
  });
  return out;
}

Result<Searcher> Searcher::create(Index index, std::vector<reader::SegmentReader> segment_readers,
                                  size_t doc_store_cache_num_blocks,
                                  std::shared_ptr<const SearcherGeneration> generation) {
  std::vector<store::StoreReader> stores;
  stores.reserve(segment_readers.size());
  for (const auto& r : segment_readers) stores.push_back(ZK_TRY(r.get_store_reader(doc_store_cache_num_blocks)));
  // Read before `index` is moved from below.
  Schema schema = index.schema();
  return Searcher(std::make_shared<const SearcherInner>(SearcherInner{
      std::move(schema), std::move(index), std::move(segment_readers), std::move(stores), std::move(generation)}));
}

Result<void> Searcher::check_ord(uint32_t ord) const {
  // The segment accessors index their vectors unchecked, so this has to run first. With 3
  // segments, ordinals 0 to 2 pass and 3 is refused.
  if (ord >= segment_readers().size()) {
    return std::unexpected(QuarlenError::invalid_argument(
        fmt::format("segment ordinal {} past the searcher's {} segments", ord, segment_readers().size())));
  }
  return {};
}

Result<CompactDoc> Searcher::doc(DocAddress address) const {
  ZK_CHECK(check_ord(address.segment_ord));
  const store::StoreReader& store = store_reader(address.segment_ord);
  const SharedBytes bytes = ZK_TRY(store.get_document_bytes(address.doc_id));
  auto doc = deserialize_stored_doc(bytes.as_span(), store.doc_store_version());
  if (!doc) return std::unexpected(QuarlenError(std::move(doc.error())));
  return std::move(*doc);
}

Result<uint64_t> Searcher::doc_freq(const Term& term) const {
  uint64_t total = 0;
  for (const auto& r : segment_readers()) {
    const auto inverted = ZK_TRY(r.inverted_index(term.field()));
    const std::optional<TermInfo> info = ZK_TRY(inverted->get_term_info(term));
    // A segment without the term adds nothing: frequencies of 3, none and 2 give 5.
    if (info) total += info->doc_freq;
  }
  return total;
}

Result<std::optional<std::vector<fieldnorm::SegmentTermInfo>>> Searcher::term_infos(const Term& term) const {
  std::vector<fieldnorm::SegmentTermInfo> out;
  out.reserve(segment_readers().size());
  for (const auto& r : segment_readers()) {
    const auto inverted = ZK_TRY(r.inverted_index(term.field()));
    // Pushed even where the term is absent, so entry i belongs to segment i.
    out.push_back({r.segment_id(), ZK_TRY(inverted->get_term_info(term))});
  }
  return out;
}

Result<uint64_t> Searcher::total_num_tokens(Field field) const {
  uint64_t total = 0;
  for (const auto& r : segment_readers()) total += ZK_TRY(r.inverted_index(field))->total_num_tokens();
  return total;
}

Result<uint64_t> Searcher::total_num_docs() const {
  uint64_t total = 0;
  // Matches doc_freq, which also counts deleted documents: with 10 documents, 4 of them deleted,
  // and a term in 8, the live count of 6 would fall below the term's frequency.
  for (const auto& r : segment_readers()) total += r.max_doc();
  return total;
}

Result<size_t> Searcher::count(const query::Query& query) const {
  // One weight serves every segment; they are counted in turn on the calling thread, not on the
  // index's executor.
  const query::BoxedWeight weight = ZK_TRY(query.weight(query::ScoringMode::disabled(schema())));
  size_t total = 0;
  for (const auto& r : segment_readers()) total += ZK_TRY(weight->count(r));
  return total;
}

Result<Explanation> Searcher::explain(const query::Query& query, DocAddress address) const {
  ZK_CHECK(check_ord(address.segment_ord));
  const query::BoxedWeight weight = ZK_TRY(query.weight(query::ScoringMode::enabled(schema(), *this)));
  return weight->explain(segment_reader(address.segment_ord), address.doc_id);
}

}  // namespace zelkor::quarlen::collector
