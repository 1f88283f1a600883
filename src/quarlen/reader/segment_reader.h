#pragma once
// The read-only view of one committed segment: its component files opened
// once, per-field inverted indexes opened on first use and cached, fast
// fields, fieldnorms, the doc store and the alive documents.
//
// Opening checks the files against the meta's max_doc: every fieldnorm
// section holds max_doc bytes, the deleted-documents bitset covers max_doc
// documents and the doc store ends at document max_doc; a mismatch is
// DataCorruption naming the file. Readers below may then index by document
// without further checks.
//
// Copies share everything, the cache included, and may be used from any
// thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "quarlen/common/composite_file.h"
#include "quarlen/common/doc_set.h"
#include "quarlen/common/error.h"
#include "quarlen/common/file_slice.h"
#include "quarlen/fieldnorm/reader.h"
#include "quarlen/index/segment.h"
#include "quarlen/reader/alive_bitset.h"
#include "quarlen/reader/fast_field_readers.h"
#include "quarlen/reader/inverted_index_reader.h"
#include "quarlen/schema/schema.h"
#include "quarlen/store/store_reader.h"

namespace zelkor::quarlen::reader {

class SegmentReader {
 public:
  // Opens the segment's files in order: .term, .store, .idx, .pos (a missing
  // one reads as empty), .fast, .fieldnorm, then the .del file when the meta
  // counts deleted documents. A file that cannot be opened is
  // OpenReadError; one that does not parse is IoError; one that disagrees
  // with max_doc is DataCorruption.
  static Result<SegmentReader> open(const Segment& segment);
  // As open, the alive documents further restricted to `custom_alive`,
  // which must cover max_doc documents (else InvalidArgument).
  static Result<SegmentReader> open_with_custom_alive_set(const Segment& segment,
                                                          std::optional<AliveBitSet> custom_alive);

  // The field's inverted index, parsed on first use and cached. A field not
  // indexed, or without postings in this segment, gives an empty reader
  // (not cached). A field with postings but no dictionary or positions
  // stream is DataCorruption; a dictionary that fails to open is its error.
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const;
  // SchemaError when the segment holds no fieldnorms for the field.
  Result<fieldnorm::FieldNormReader> get_fieldnorms_reader(Field field) const;
  // The doc store, keeping up to `cache_num_blocks` decompressed blocks.
  Result<store::StoreReader> get_store_reader(size_t cache_num_blocks) const;

  uint32_t max_doc() const { return max_doc_; }
  // Alive documents: the alive set's count, or max_doc without one.
  uint32_t num_docs() const { return num_docs_; }
  uint32_t num_deleted_docs() const { return max_doc_ - num_docs_; }
  bool has_deletes() const { return alive_bitset_.has_value(); }
  bool is_deleted(DocId doc) const { return alive_bitset_ && alive_bitset_->is_deleted(doc); }
  const SegmentId& segment_id() const { return segment_id_; }
  std::optional<uint64_t> delete_opstamp() const { return delete_opstamp_; }
  // None when every document is alive.
  const std::optional<AliveBitSet>& alive_bitset() const { return alive_bitset_; }
  // Whether this reader was opened over `meta`'s segment with the deletes
  // `meta` records: segment files never change and a delete file is named
  // by its opstamp, so it reads what opening `meta` again would.
  bool opened_over(const SegmentMeta& meta) const {
    return segment_id_ == meta.id() && max_doc_ == meta.max_doc() && delete_opstamp_ == meta.delete_opstamp() &&
           num_deleted_docs() == meta.num_deleted_docs();
  }
  const FastFieldReaders& fast_fields() const { return *fast_fields_; }
  const fieldnorm::FieldNormReaders& fieldnorms_readers() const { return *fieldnorm_readers_; }
  const Schema& schema() const { return schema_; }
  const FileSlice& store_file() const { return store_file_; }

 private:
  struct Cache {
    std::shared_mutex mu;
    std::unordered_map<uint32_t, std::shared_ptr<const InvertedIndexReader>> readers;  // GUARDED_BY(mu)
  };
  SegmentReader() = default;

  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
  SegmentId segment_id_;
  std::optional<uint64_t> delete_opstamp_;
  uint32_t max_doc_ = 0;
  uint32_t num_docs_ = 0;
  std::shared_ptr<const CompositeFile> termdict_composite_;
  std::shared_ptr<const CompositeFile> postings_composite_;
  std::shared_ptr<const CompositeFile> positions_composite_;
  std::shared_ptr<const FastFieldReaders> fast_fields_;
  std::shared_ptr<const fieldnorm::FieldNormReaders> fieldnorm_readers_;
  FileSlice store_file_;
  std::optional<AliveBitSet> alive_bitset_;
  Schema schema_;
};

// The documents alive in both (either alone when the other is none). Sets
// covering different numbers of documents are InvalidInput.
IoResult<std::optional<AliveBitSet>> intersect_alive_bitset(std::optional<AliveBitSet> left,
                                                            std::optional<AliveBitSet> right);

}  // namespace zelkor::quarlen::reader
