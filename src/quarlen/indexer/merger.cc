/*
 * Merges several segments into one new segment, leaving deleted documents out. Opening makes a
 * reader for each segment that still has live documents and checks the merged count; write then
 * numbers the surviving documents reader after reader and rewrites field norms, postings, stored
 * documents and fast fields in turn. All four must follow that same numbering, though the store
 * step gets no mapping and keeps to it by visiting the readers in order. The first error ends the
 * merge and is returned.
 */
#include "quarlen/indexer/merger.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "quarlen/columnar/merge.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/log.h"
#include "quarlen/fieldnorm/fieldnorm.h"
#include "quarlen/fieldnorm/writer.h"
#include "quarlen/postings/serializer.h"
#include "quarlen/termdict/merger.h"

namespace zelkor::quarlen::indexer {
namespace {

constexpr std::string_view kMergerLogTarget = "quarlen::indexer::merger";

// Cannot clash with a real number: the merged count is itself a uint32_t, so the highest new
// number is at least one below this.
constexpr uint32_t kNoNewDoc = std::numeric_limits<uint32_t>::max();

// Per reader, the new number of each old document (kNoNewDoc when deleted).
using OldToNew = std::vector<std::vector<uint32_t>>;

// Inverts the mapping. If reader 0 has 3 documents with document 1 deleted and reader 1 has 2,
// new_to_old is (0,0), (0,2), (1,0), (1,1) and the tables become {0, none, 1} and {2, 3}.
OldToNew old_to_new_tables(const std::vector<reader::SegmentReader>& readers, const SegmentDocIdMapping& mapping) {
  OldToNew tables;
  tables.reserve(readers.size());
  for (const auto& r : readers) tables.emplace_back(r.max_doc(), kNoNewDoc);
  for (size_t i = 0; i < mapping.new_to_old.size(); ++i) {
    const columnar::RowAddr& old = mapping.new_to_old[i];
    tables[old.segment][old.row] = static_cast<uint32_t>(i);
  }
  return tables;
}

// The field's token total that the merged segment keeps from `r`.
Result<uint64_t> live_token_total(const reader::SegmentReader& r, Field field, uint64_t recorded) {
  if (r.num_deleted_docs() == 0) return recorded;
  auto norms = ZK_TRY(r.fieldnorms_readers().get_field(field));
  if (!norms) return scaled_token_total(recorded, r.num_docs(), r.max_doc());
  // With norms at hand, the live documents are counted per norm id and each count is multiplied by
  // the length the id stands for: 3 documents at an id of length 10 add 30. One byte cannot name
  // every length, so the total is an estimate.
  std::array<uint64_t, 256> histogram{};
  const ReadOnlyBitSet& alive = r.alive_bitset()->bitset();
  alive.for_each([&](uint32_t doc) { ++histogram[norms->fieldnorm_id(doc)]; });
  uint64_t total = 0;
  for (size_t id = 0; id < histogram.size(); ++id) {
    total += histogram[id] * fieldnorm::id_to_fieldnorm(static_cast<uint8_t>(id));
  }
  return total;
}

// What the columnar file holds of a fast field; none for JSON fields, whose
// columns are named by their paths.
std::optional<columnar::ColumnType> column_type_of(const FieldType& type) {
  using K = FieldType::Kind;
  switch (type.kind()) {
    case K::Str:
    case K::Facet: return columnar::ColumnType::Str;
    case K::U64: return columnar::ColumnType::U64;
    case K::I64: return columnar::ColumnType::I64;
    case K::F64: return columnar::ColumnType::F64;
    case K::Bool: return columnar::ColumnType::Bool;
    case K::Date: return columnar::ColumnType::DateTime;
    case K::Bytes: return columnar::ColumnType::Bytes;
    case K::IpAddr: return columnar::ColumnType::IpAddr;
    case K::JsonObject: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, columnar::ColumnType>> fast_field_required_columns(const Schema& schema) {
  std::vector<std::pair<std::string, columnar::ColumnType>> columns;
  for (const FieldEntry& entry : schema.fields()) {
    if (!entry.is_fast()) continue;
    if (auto type = column_type_of(entry.field_type)) columns.emplace_back(entry.name, *type);
  }
  return columns;
}

// The layer-0 checkpoints of a store, counted up to `limit`.
size_t count_blocks_up_to(const store::StoreReader& store, size_t limit) {
  size_t n = 0;
  auto checkpoints = store.block_checkpoints();
  while (n < limit && checkpoints.next()) ++n;
  return n;
}

constexpr size_t kMinBlocksToStack = 6;

}  // namespace

// The limit itself is refused too. The count arrives in 64 bits and is narrowed only after passing
// the test.
Result<uint32_t> check_merged_doc_count(uint64_t num_docs) {
  if (num_docs >= kMaxMergedDocs) {
    return std::unexpected(QuarlenError::invalid_argument(fmt::format(
        "The segment resulting from this merge would have {} docs,which exceeds the limit {}.", num_docs,
        kMaxMergedDocs)));
  }
  return static_cast<uint32_t>(num_docs);
}

// Scales by the live share and truncates: 1000 tokens with 3 of 4 documents live give 750, 10 with
// 1 of 3 give 3. A total near the top of uint64_t rounds up to 2^64 as a double, and converting
// that back would be undefined, hence the clamp.
uint64_t scaled_token_total(uint64_t total, uint32_t live, uint32_t max_doc) {
  if (max_doc == 0) return 0;
  const double scaled = static_cast<double>(total) * (static_cast<double>(live) / static_cast<double>(max_doc));
  if (!(scaled > 0)) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (scaled >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(scaled);
}

Result<IndexMerger> IndexMerger::open_with_custom_alive_set(Schema schema, const std::vector<Segment>& segments,
                                                            std::vector<std::optional<reader::AliveBitSet>> alive_sets) {
  // Sets missing at the end become none, so the list may be shorter than segments and index i
  // below stays valid.
  alive_sets.resize(segments.size());
  std::vector<reader::SegmentReader> readers;
  uint64_t live_docs = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    // A skipped segment gets no reader, so from here on reader ordinals can differ from positions
    // in segments; alive_sets must be indexed by i. The test looks at the segment's own count, so
    // a custom set that clears every document can still leave a reader with none.
    if (segment.meta().num_docs() == 0) continue;
    auto& custom = alive_sets[i];
    // A word-wise AND over sets of different lengths would read past one.
    if (custom && custom->max_value() != segment.meta().max_doc()) {
      return std::unexpected(QuarlenError::data_corruption(fmt::format(
          "the alive set for segment {} covers {} documents, the segment holds {}", segment.id().uuid_string(),
          custom->max_value(), segment.meta().max_doc())));
    }
    readers.push_back(ZK_TRY(reader::SegmentReader::open_with_custom_alive_set(segment, std::move(custom))));
    live_docs += readers.back().num_docs();
  }
  const uint32_t max_doc = ZK_TRY(check_merged_doc_count(live_docs));
  return IndexMerger(std::move(schema), std::move(readers), max_doc);
}

SegmentDocIdMapping IndexMerger::get_doc_id_from_concatenated_data() const {
  SegmentDocIdMapping mapping;
  mapping.new_to_old.reserve(max_doc_);
  for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
    const reader::SegmentReader& r = readers_[ord];
    // One reader with deletions is enough to give up stacking, since every row after a gap moves
    // down. alive_bitsets gets an entry for each reader, even an empty one, to stay aligned with
    // the reader ordinals.
    if (r.num_deleted_docs() > 0) mapping.stacked = false;
    if (const auto& alive = r.alive_bitset()) {
      mapping.alive_bitsets.emplace_back(alive->bitset());
      alive->bitset().for_each([&](uint32_t doc) { mapping.new_to_old.push_back({ord, doc}); });
    } else {
      mapping.alive_bitsets.emplace_back(std::nullopt);
      for (DocId doc = 0; doc < r.max_doc(); ++doc) mapping.new_to_old.push_back({ord, doc});
    }
  }
  return mapping;
}

Result<void> IndexMerger::write_fieldnorms(CompositeWrite composite, const SegmentDocIdMapping& mapping) const {
  fieldnorm::FieldNormsSerializer serializer(std::move(composite));
  std::vector<uint8_t> ids;
  for (Field field : fieldnorm::FieldNormsWriter::fields_with_fieldnorm(schema_)) {
    std::vector<fieldnorm::FieldNormReader> sources;
    sources.reserve(readers_.size());
    for (const auto& r : readers_) sources.push_back(ZK_TRY(r.get_fieldnorms_reader(field)));
    ids.clear();
    ids.reserve(mapping.new_to_old.size());
    // The encoded byte is copied as it is, so no length is decoded and rounded a second time.
    for (const columnar::RowAddr& old : mapping.new_to_old) ids.push_back(sources[old.segment].fieldnorm_id(old.row));
    ZK_CHECK(serializer.serialize_field(field, ids));
  }
  // write reopens this file straight afterwards to supply the norms for write_postings, so it has
  // to be finished here.
  ZK_CHECK(serializer.close());
  return {};
}

Result<void> IndexMerger::write_postings(postings::InvertedIndexSerializer& serializer,
                                         const fieldnorm::FieldNormReaders& new_fieldnorms,
                                         const SegmentDocIdMapping& mapping) const {
  const OldToNew tables = old_to_new_tables(readers_, mapping);
  std::vector<uint32_t> positions;
  std::vector<uint32_t> deltas;
  positions.reserve(1000);
  deltas.reserve(512);
  for (uint32_t id = 0; id < schema_.num_fields(); ++id) {
    const Field field(id);
    const FieldEntry& entry = schema_.get_field_entry(field);
    std::optional<fieldnorm::FieldNormReader> norms = ZK_TRY(new_fieldnorms.get_field(field));
    if (!entry.is_indexed()) continue;

    std::vector<std::shared_ptr<const reader::InvertedIndexReader>> sources;
    std::vector<termdict::TermStreamer> streams;
    uint64_t total_tokens = 0;
    for (const auto& r : readers_) {
      sources.push_back(ZK_TRY(r.inverted_index(field)));
      // Streams are added in reader order, which is what lets match.index below serve as the
      // ordinal into sources, readers_ and tables.
      streams.push_back(sources.back()->terms().stream());
      total_tokens += ZK_TRY(live_token_total(r, field, sources.back()->total_num_tokens()));
    }
    postings::FieldSerializer out = ZK_TRY(serializer.new_field(field, total_tokens, std::move(norms)));
    const IndexRecordOption option = postings::index_record_option(entry);

    termdict::TermMerger merger(std::move(streams));
    std::vector<std::pair<uint32_t, postings::SegmentPostings>> kept;
    while (ZK_TRY(merger.advance())) {
      kept.clear();
      uint32_t total_doc_freq = 0;
      for (const fst::IndexedValue& match : merger.matching_segments()) {
        const auto ord = static_cast<uint32_t>(match.index);
        const TermInfo info = ZK_TRY(merger.dictionary(ord).term_info_from_ord(match.value));
        postings::SegmentPostings list = ZK_TRY(sources[ord]->read_postings_from_terminfo(info, option));
        const auto& alive = readers_[ord].alive_bitset();
        // Counted over live documents only, since new_term takes the frequency before the first
        // document is written; the loop below skips the same deleted documents and so writes just
        // as many.
        const uint32_t count = alive ? ZK_TRY(list.doc_freq_given_deletes(alive->bitset())) : list.doc_freq();
        if (count == 0) continue;
        total_doc_freq += count;
        kept.emplace_back(ord, std::move(list));
      }
      if (total_doc_freq == 0) continue;  // every document holding it is gone

      const auto has_freqs = [](postings::SegmentPostings& list) {
        return list.block_postings().freq_mode() == postings::FreqMode::Decode &&
               list.block_postings().block_has_freqs();
      };
      // One flag covers the whole merged term, so every kept list must agree with the first. kept
      // is not empty here, because total_doc_freq is above zero. Lists without a live document
      // were dropped and are not compared.
      const bool has_term_freq = has_freqs(kept.front().second);
      for (auto& [ord, list] : kept) {
        if (has_freqs(list) != has_term_freq) {
          return std::unexpected(QuarlenError::data_corruption("Term freqs are inconsistent across segments"));
        }
      }
      ZK_CHECK(out.new_term(merger.key(), total_doc_freq, has_term_freq));
      for (auto& [ord, list] : kept) {
        const std::vector<uint32_t>& table = tables[ord];
        // New numbers rise across the lists as long as these come in reader order, because every
        // live document of one reader is numbered below those of the next.
        for (DocId doc = list.doc(); doc != TERMINATED; doc = ZK_TRY(list.advance())) {
          const uint32_t new_doc = table[doc];
          if (new_doc == kNoNewDoc) continue;
          positions.clear();
          uint32_t term_freq = 0;
          if (has_term_freq) {
            ZK_CHECK(list.append_positions_with_offset(0, positions));
            term_freq = list.term_freq();
          }
          deltas.clear();
          // Positions go out as gaps, starting from 0 for each document: 3, 7, 12 become 3, 4, 5.
          // Without frequencies the list is empty and term_freq stays 0.
          uint32_t previous = 0;
          for (uint32_t p : positions) {
            deltas.push_back(p - previous);
            previous = p;
          }
          out.write_doc(new_doc, term_freq, deltas);
        }
      }
      ZK_CHECK(out.close_term());
    }
    ZK_CHECK(std::move(out).close());
  }
  return {};
}

Result<void> IndexMerger::write_storable_fields(store::StoreWriter& store_writer, Compressor compressor) const {
  for (const auto& r : readers_) {
    const store::StoreReader store = ZK_TRY(r.get_store_reader(store::StoreReader::kMergeCacheBlocks));
    // The whole store is taken over only if nothing in it is deleted, as a deleted document would
    // come along and shift every number after it; if it has at least 6 blocks; and if its
    // compressor is the one the new store uses. Each reader is judged on its own, so one merge can
    // mix both ways.
    if (r.num_deleted_docs() == 0 && count_blocks_up_to(store, kMinBlocksToStack + 1) >= kMinBlocksToStack &&
        store::compressor_id(store.decompressor()) == static_cast<uint8_t>(compressor)) {
      ZK_CHECK(store_writer.append_store(store));
      continue;
    }
    const ReadOnlyBitSet* alive = r.alive_bitset() ? &r.alive_bitset()->bitset() : nullptr;
    auto records = store.iter_raw(alive);
    while (auto record = records.next()) {
      // Each record carries its own Result, so a failed read ends the merge instead of leaving a
      // document out, which would shift all later numbers.
      const SharedBytes bytes = ZK_TRY(std::move(*record));
      ZK_CHECK(store_writer.push_document_bytes(bytes.as_span()));
    }
  }
  return {};
}

Result<void> IndexMerger::write_fast_fields(Write& fast_field_write, const SegmentDocIdMapping& mapping) const {
  std::vector<std::shared_ptr<const columnar::ColumnarReader>> columnars;
  columnars.reserve(readers_.size());
  for (const auto& r : readers_) {
    // The readers outlive the merge, so the columnar readers need no owner here.
    columnars.emplace_back(std::shared_ptr<const void>(), &r.fast_fields().columnar());
  }
  // Without deletions the rows are laid end to end; otherwise the shuffle order names the old row
  // behind each new one.
  columnar::MergeRowOrder order = mapping.stacked
                                      ? columnar::MergeRowOrder(columnar::StackMergeOrder::stack(columnars))
                                      : columnar::MergeRowOrder(columnar::ShuffleMergeOrder{mapping.new_to_old,
                                                                                            mapping.alive_bitsets});
  log(LogLevel::Debug, kMergerLogTarget, "write-fast-fields");
  ZK_CHECK(columnar::merge_columnar_files(columnars, fast_field_required_columns(schema_), std::move(order),
                                          fast_field_write));
  return {};
}

Result<uint32_t> IndexMerger::write(SegmentSerializer serializer) const {
  const SegmentDocIdMapping mapping = get_doc_id_from_concatenated_data();
  log(LogLevel::Debug, kMergerLogTarget, "write-fieldnorms");
  if (auto composite = serializer.extract_fieldnorms_serializer()) {
    ZK_CHECK(write_fieldnorms(std::move(*composite), mapping));
  }
  const FileSlice fieldnorm_file = ZK_TRY(serializer.segment().open_read(SegmentComponent::FieldNorms));
  const fieldnorm::FieldNormReaders new_fieldnorms = ZK_TRY(fieldnorm::FieldNormReaders::open(fieldnorm_file));
  log(LogLevel::Debug, kMergerLogTarget, "write-postings");
  ZK_CHECK(write_postings(serializer.postings_serializer(), new_fieldnorms, mapping));
  log(LogLevel::Debug, kMergerLogTarget, "write-storagefields");
  ZK_CHECK(write_storable_fields(serializer.store_writer(),
                                 serializer.segment().index().settings().docstore_compression));
  log(LogLevel::Debug, kMergerLogTarget, "write-fastfields");
  ZK_CHECK(write_fast_fields(serializer.fast_field_write(), mapping));
  log(LogLevel::Debug, kMergerLogTarget, "close-serializer");
  ZK_CHECK(std::move(serializer).close());
  return max_doc_;
}

}  // namespace zelkor::quarlen::indexer
