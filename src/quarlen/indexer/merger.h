#pragma once
// IndexMerger: writes one new segment from several segments of an index.
// Deleted documents disappear and the survivors are renumbered densely, the
// sources back to back in the given order, each keeping its documents'
// relative order. Searches over the new segment find the same documents,
// term statistics and stored fields as over the sources.
//
// Sources are read through their segment readers, whose opening checks the
// files against each other, and every postings block and store block is
// checked as it is read: a damaged source fails the merge with an error and
// leaves the sources as they were.

#include <cstdint>
#include <optional>
#include <vector>

#include "quarlen/columnar/merge_row_order.h"
#include "quarlen/common/bitset.h"
#include "quarlen/common/error.h"
#include "quarlen/index/segment.h"
#include "quarlen/indexer/segment_serializer.h"
#include "quarlen/reader/segment_reader.h"
#include "quarlen/schema/schema.h"

namespace zelkor::quarlen::indexer {

// A merged segment holds fewer documents than this.
inline constexpr uint64_t kMaxMergedDocs = uint64_t{1} << 31;

// `num_docs` when a segment may hold that many documents; otherwise
// InvalidArgument "The segment resulting from this merge would have {}
// docs,which exceeds the limit {}.".
Result<uint32_t> check_merged_doc_count(uint64_t num_docs);

// The share of a field's recorded token total that `live` of `max_doc`
// documents keep, for a segment that records no fieldnorms for the field:
// total × live / max_doc in double precision, truncated (0 for an empty
// segment).
uint64_t scaled_token_total(uint64_t total, uint32_t live, uint32_t max_doc);

// Where each document of the merged segment comes from.
struct SegmentDocIdMapping {
  // Entry i: the (reader ordinal, document) of new document i.
  std::vector<columnar::RowAddr> new_to_old;
  // One per reader; none when all of its documents are alive.
  std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets;
  // No reader has a deleted document: the sources are simply stacked.
  bool stacked = true;
};

class IndexMerger {
 public:
  // Opens a reader over each segment that has a live document (its meta
  // does not count every document deleted), with its alive set narrowed
  // by the matching entry of `alive_sets` (one per segment, or empty for
  // none). A custom set that does not cover its segment's documents is
  // DataCorruption. Fails with the limit text above when the live documents
  // add up to 2^31 or more.
  static Result<IndexMerger> open_with_custom_alive_set(Schema schema, const std::vector<Segment>& segments,
                                                        std::vector<std::optional<reader::AliveBitSet>> alive_sets);
  static Result<IndexMerger> open(Schema schema, const std::vector<Segment>& segments) {
    return open_with_custom_alive_set(std::move(schema), segments, {});
  }

  // Writes every component of the new segment and closes the serializer;
  // returns the merged document count. After an error the new segment's
  // files are incomplete and the caller abandons it.
  [[nodiscard]] Result<uint32_t> write(SegmentSerializer serializer) const;

  SegmentDocIdMapping get_doc_id_from_concatenated_data() const;
  // The columnar file of the merged segment, rows in the mapping's order.
  [[nodiscard]] Result<void> write_fast_fields(Write& fast_field_write, const SegmentDocIdMapping& mapping) const;

  uint32_t max_doc() const { return max_doc_; }
  const std::vector<reader::SegmentReader>& readers() const { return readers_; }

 private:
  IndexMerger(Schema schema, std::vector<reader::SegmentReader> readers, uint32_t max_doc)
      : schema_(std::move(schema)), readers_(std::move(readers)), max_doc_(max_doc) {}

  [[nodiscard]] Result<void> write_fieldnorms(CompositeWrite fieldnorms, const SegmentDocIdMapping& mapping) const;
  [[nodiscard]] Result<void> write_postings(postings::InvertedIndexSerializer& serializer,
                                            const fieldnorm::FieldNormReaders& new_fieldnorms,
                                            const SegmentDocIdMapping& mapping) const;
  [[nodiscard]] Result<void> write_storable_fields(store::StoreWriter& store_writer, Compressor compressor) const;

  Schema schema_;
  std::vector<reader::SegmentReader> readers_;
  uint32_t max_doc_;
};

}  // namespace zelkor::quarlen::indexer
