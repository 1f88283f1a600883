/*
 * Opens a segment's component files into one reader and checks that fieldnorms, doc store and
 * deletes agree with the segment on its number of documents. Stored deletes are then merged with
 * an alive set the caller may supply. Inverted indexes are built later, when a field is first
 * asked for, and kept in a cache behind a shared mutex. A file that disagrees with max_doc is data
 * corruption; a caller's set that does is an invalid argument.
 */
#include "quarlen/reader/segment_reader.h"

#include <mutex>

#include <fmt/format.h>

#include "quarlen/common/binary.h"
#include "quarlen/common/debug_text.h"
#include "quarlen/common/log.h"
#include "quarlen/postings/serializer.h"

namespace zelkor::quarlen::reader {
namespace {

Result<std::shared_ptr<const CompositeFile>> open_composite(const FileSlice& file) {
  return std::make_shared<const CompositeFile>(ZK_TRY(CompositeFile::open(file)));
}

// Readers index fieldnorm sections by document, so each must hold one byte
// per document of the segment.
Result<void> check_fieldnorms(const Segment& segment, const Schema& schema,
                              const fieldnorm::FieldNormReaders& readers) {
  const uint32_t max_doc = segment.meta().max_doc();
  for (uint32_t id = 0; id < schema.num_fields(); ++id) {
    auto reader = ZK_TRY(readers.get_field(Field(id)));
    // A field without fieldnorms has no reader and passes; get_fieldnorms_reader reports it once
    // someone asks for that field.
    if (reader && reader->num_docs() != max_doc) {
      return std::unexpected(QuarlenError::data_corruption(
          segment.relative_path(SegmentComponent::FieldNorms),
          fmt::format("fieldnorms of field {} hold {} documents, the segment {}",
                      debug_quoted(schema.get_field_name(Field(id))), reader->num_docs(), max_doc)));
    }
  }
  return {};
}

// The doc store's last block must end at max_doc, or fetching a hit would
// find no checkpoint (too few) or documents the postings never name.
Result<void> check_store(const Segment& segment, const FileSlice& store_file) {
  const uint32_t max_doc = segment.meta().max_doc();
  // Only the checkpoints are walked here, so the store is opened with a cache of 0 blocks.
  auto store = ZK_TRY(store::StoreReader::open(store_file, 0));
  // Stays 0 when the store has no blocks, which is accepted only for a segment of 0 documents.
  uint32_t doc_end = 0;
  auto checkpoints = store.block_checkpoints();
  while (auto cp = checkpoints.next()) doc_end = cp->doc_end;
  if (doc_end != max_doc) {
    return std::unexpected(QuarlenError::data_corruption(
        segment.relative_path(SegmentComponent::Store),
        fmt::format("the doc store ends at document {}, the segment holds {}", doc_end, max_doc)));
  }
  return {};
}

Result<std::optional<AliveBitSet>> open_deletes(const Segment& segment) {
  // None stands for a segment in which no document is deleted.
  if (!segment.meta().has_deletes()) return std::nullopt;
  const std::string path = segment.relative_path(SegmentComponent::Delete);
  FileSlice file = ZK_TRY(segment.open_read(SegmentComponent::Delete));
  SharedBytes bytes = ZK_TRY(file.read_all_bytes());
  auto alive = AliveBitSet::open(std::move(bytes));
  // The bitset's own error does not say which file it came from, so it is wrapped with the path.
  if (!alive) return std::unexpected(QuarlenError::data_corruption(path, alive.error().to_string()));
  const uint32_t max_doc = segment.meta().max_doc();
  // Documents past the end of an alive set count as deleted, so a set covering 90 of 100 documents
  // would hide the last 10 without an error.
  if (alive->max_value() != max_doc) {
    return std::unexpected(QuarlenError::data_corruption(
        path, fmt::format("the deleted-documents bitset covers {} documents, the segment {}", alive->max_value(),
                          max_doc)));
  }
  return alive;
}

}  // namespace

IoResult<std::optional<AliveBitSet>> intersect_alive_bitset(std::optional<AliveBitSet> left,
                                                            std::optional<AliveBitSet> right) {
  // A missing set means that all documents are alive, so the other set stands alone, and two
  // missing sets give none.
  if (left && right) return ZK_TRY(intersect_alive_bitsets(*left, *right));
  return left ? std::move(left) : std::move(right);
}

Result<SegmentReader> SegmentReader::open(const Segment& segment) {
  return open_with_custom_alive_set(segment, std::nullopt);
}

// The custom set can only take documents away: it is intersected with the stored deletes, so a
// document deleted in the segment stays deleted even if its bit is set here.
Result<SegmentReader> SegmentReader::open_with_custom_alive_set(const Segment& segment,
                                                                std::optional<AliveBitSet> custom_alive) {
  SegmentReader r;
  r.termdict_composite_ = ZK_TRY(open_composite(ZK_TRY(segment.open_read(SegmentComponent::Terms))));
  r.store_file_ = ZK_TRY(segment.open_read(SegmentComponent::Store));
  r.postings_composite_ = ZK_TRY(open_composite(ZK_TRY(segment.open_read(SegmentComponent::Postings))));
  if (auto positions = segment.open_read(SegmentComponent::Positions)) {
    r.positions_composite_ = ZK_TRY(open_composite(*positions));
  } else {
    // An unopenable positions file does not fail the opening. An empty composite takes its place,
    // and inverted_index later refuses a field that has postings but no positions entry.
    r.positions_composite_ = std::make_shared<const CompositeFile>(CompositeFile::empty());
  }
  // Set before the fast fields are opened and the fieldnorms checked, since both steps use it.
  r.schema_ = segment.index().schema();
  FileSlice fast = ZK_TRY(segment.open_read(SegmentComponent::FastFields));
  r.fast_fields_ = std::make_shared<const FastFieldReaders>(ZK_TRY(FastFieldReaders::open(fast, r.schema_)));
  FileSlice fieldnorms = ZK_TRY(segment.open_read(SegmentComponent::FieldNorms));
  r.fieldnorm_readers_ =
      std::make_shared<const fieldnorm::FieldNormReaders>(ZK_TRY(fieldnorm::FieldNormReaders::open(fieldnorms)));
  ZK_CHECK(check_fieldnorms(segment, r.schema_, *r.fieldnorm_readers_));
  auto deletes = ZK_TRY(open_deletes(segment));
  ZK_CHECK(check_store(segment, r.store_file_));

  const SegmentMeta& meta = segment.meta();
  if (custom_alive && custom_alive->max_value() != meta.max_doc()) {
    return std::unexpected(QuarlenError::invalid_argument(fmt::format(
        "the alive set covers {} documents, the segment {}", custom_alive->max_value(), meta.max_doc())));
  }
  // Both sets, where present, have been matched to max_doc by now, so the intersection cannot be
  // refused for differing sizes.
  r.alive_bitset_ = ZK_TRY(intersect_alive_bitset(std::move(deletes), std::move(custom_alive)));
  r.segment_id_ = meta.id();
  r.delete_opstamp_ = meta.delete_opstamp();
  r.max_doc_ = meta.max_doc();
  // With 100 documents of which 7 are deleted this is 93; without an alive set it is max_doc.
  r.num_docs_ = r.alive_bitset_ ? r.alive_bitset_->num_alive_docs() : r.max_doc_;
  return r;
}

Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(Field field) const {
  {
    // A shared lock lets threads that find their field in the cache read it at the same time.
    std::shared_lock lock(cache_->mu);
    if (auto it = cache_->readers.find(field.id); it != cache_->readers.end()) return it->second;
  }
  const FieldEntry& entry = schema_.get_field_entry(field);
  if (!entry.is_indexed()) {
    log(LogLevel::Warn, "quarlen::index::segment_reader", "Field {} does not seem indexed.", debug_quoted(entry.name));
    // A query on an unindexed field finds no terms instead of failing. This reader is not cached,
    // so the warning is logged on each call.
    return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(IndexRecordOption::Basic));
  }
  const IndexRecordOption option = postings::index_record_option(entry);
  auto postings = postings_composite_->open_read_with_idx(field.id, 0);
  // No document of the segment had the field.
  if (!postings) return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(option));
  auto terms = termdict_composite_->open_read_with_idx(field.id, 0);
  // The field has postings at this point, so a missing dictionary means the files disagree and is
  // not treated as an empty field.
  if (!terms) {
    return std::unexpected(QuarlenError::data_corruption(
        fmt::format("Failed to open field {}'s term dictionary in the composite file. Has the schema been modified?",
                    debug_quoted(entry.name))));
  }
  auto positions = positions_composite_->open_read_with_idx(field.id, 0);
  // Required whatever the field's record option is, so a field indexed without positions needs an
  // entry here too.
  if (!positions) {
    return std::unexpected(QuarlenError::data_corruption(
        fmt::format("Failed to open field {}'s positions in the composite file. Has the schema been modified?",
                    debug_quoted(entry.name))));
  }
  auto dictionary = ZK_TRY(termdict::TermDictionary::open(*terms));
  // Splitting at 8 needs that many bytes. A stream of exactly 8 passes and leaves the postings
  // empty.
  if (postings->len() < 8) return std::unexpected(QuarlenError(unexpected_eof().error()));
  auto [count, rest] = ZK_TRY(postings->split(8));
  SharedBytes count_bytes = ZK_TRY(count.read_all_bytes());
  const uint64_t total_num_tokens = ZK_TRY(deserialize<uint64_t>(count_bytes));
  auto reader = std::make_shared<const InvertedIndexReader>(std::move(dictionary), std::move(rest),
                                                            std::move(*positions), option, total_num_tokens, max_doc_);
  // The reader was built without the lock, so two threads may both build one. The later store
  // replaces the earlier, which lives on through the shared pointers already handed out.
  std::unique_lock lock(cache_->mu);
  cache_->readers[field.id] = reader;
  return reader;
}

Result<fieldnorm::FieldNormReader> SegmentReader::get_fieldnorms_reader(Field field) const {
  auto reader = ZK_TRY(fieldnorm_readers_->get_field(field));
  // The caller asked for norms the field does not record, so this is a schema error and not
  // corruption.
  if (!reader) {
    return std::unexpected(QuarlenError(QuarlenError::SchemaError{
        fmt::format("Field norm not found for field {}. Was the field set to record norm during indexing?",
                    debug_quoted(schema_.get_field_name(field)))}));
  }
  return std::move(*reader);
}

// Each call opens a store reader of its own over the kept file, with the cache size the caller
// chose.
Result<store::StoreReader> SegmentReader::get_store_reader(size_t cache_num_blocks) const {
  return ZK_TRY(store::StoreReader::open(store_file_, cache_num_blocks));
}

}  // namespace zelkor::quarlen::reader
