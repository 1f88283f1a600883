#pragma once
// SegmentWriter: builds one new segment in memory. Documents get
// consecutive ids from 0; each is indexed into the term index (postings and
// fieldnorms), recorded by the fast-field writer and stored in the doc store
// as it arrives. `finalize` writes every component file and returns the
// documents' opstamps in id order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarlen/common/error.h"
#include "quarlen/common/json_path.h"
#include "quarlen/document/compact_doc.h"
#include "quarlen/fieldnorm/writer.h"
#include "quarlen/index/segment.h"
#include "quarlen/indexer/fast_fields_writer.h"
#include "quarlen/indexer/json_indexing.h"
#include "quarlen/indexer/operation.h"
#include "quarlen/indexer/segment_serializer.h"
#include "quarlen/postings/postings_writer.h"
#include "quarlen/tokenizer/token.h"

namespace zelkor::quarlen::indexer {

using Opstamp = uint64_t;

// The term index's bucket count for a per-thread memory budget: the largest
// power of two from 2^10 to 2^19 whose table (8 bytes a bucket) stays below
// a third of the budget. A budget too small for 2^10 is an invalid argument.
Result<size_t> compute_initial_table_size(size_t per_thread_memory_budget);

// How a segment writer works; every choice writes the same segment.
struct SegmentWriterOptions {
  // The postings writers read the term index ahead of their updates.
  bool read_ahead = true;
  // The doc store compresses on the writing thread.
  bool compress_in_place = false;
  // The term index starts at the smallest table (2^10 buckets) and doubles
  // as it fills, instead of at the size the budget allows: for segments of
  // a few documents, whose few hundred terms would leave a 4 MiB table
  // almost empty, cleared and given back at every segment.
  bool small_term_table = false;
};

// The smallest term table, which compute_initial_table_size never goes below.
inline constexpr size_t kMinTermTableBuckets = size_t{1} << 10;

class SegmentWriter {
 public:
  static Result<SegmentWriter> for_segment(size_t per_thread_memory_budget, Segment segment,
                                           const SegmentWriterOptions& options = {});

  SegmentWriter(SegmentWriter&&) = default;

  // Refuses, with the texts add_document would use, every document that
  // add_document would refuse for its content: a field id outside the
  // schema, a value of the wrong kind for a typed field, a JSON value
  // holding a leaf its field cannot index or record, a stored value the
  // record codec cannot write. The index writer runs it before it stamps a
  // document, so that one bad document cannot abandon a segment.
  static Result<void> check_document(const Schema& schema, const CompactDoc& doc);

  // Adds the document as number max_doc(). A document refused by
  // check_document leaves the writer unchanged; any later error is an I/O
  // error of the doc store, after which the writer is not used again.
  [[nodiscard]] Result<void> add_document(Opstamp opstamp, const CompactDoc& doc);
  // The same, with the values of `analysed` (by value index) taken as they
  // were analysed instead of analysed again.
  [[nodiscard]] Result<void> add_document(Opstamp opstamp, const CompactDoc& doc, const AnalysedValues* analysed);

  uint32_t max_doc() const { return max_doc_; }

  // Bytes held: the term index's table and pages, the postings pages, the
  // columnar writer, the fieldnorm buffers and the doc store's open block.
  size_t mem_usage() const;

  // Writes the segment's files; the opstamps of documents 0 .. max_doc - 1.
  [[nodiscard]] Result<std::vector<Opstamp>> finalize() &&;

 private:
  SegmentWriter(Schema schema, SegmentSerializer serializer, size_t buckets, bool read_ahead,
                FastFieldsWriter fast_fields)
      : schema_(std::move(schema)),
        serializer_(std::move(serializer)),
        ctx_(std::make_unique<postings::IndexingContext>(buckets, read_ahead)),
        fieldnorms_(fieldnorm::FieldNormsWriter::for_schema(schema_)),
        fast_fields_(std::move(fast_fields)) {}

  // check_document, leaving the stored record in `record`.
  static Result<void> check_and_store(const Schema& schema, const CompactDoc& doc, std::vector<uint8_t>& record);
  [[nodiscard]] Result<void> index_field(Field field, std::span<const std::pair<Field, CompactDocValue>> values,
                                         std::span<const size_t> value_ids, const AnalysedValues* analysed);
  [[nodiscard]] Result<void> write_postings(const fieldnorm::FieldNormReaders& fieldnorm_readers);

  Schema schema_;
  SegmentSerializer serializer_;
  std::unique_ptr<postings::IndexingContext> ctx_;
  std::vector<std::unique_ptr<postings::PostingsWriter>> postings_writers_;
  std::vector<TextAnalyzer> analyzers_;
  fieldnorm::FieldNormsWriter fieldnorms_;
  FastFieldsWriter fast_fields_;
  postings::IndexingTerm term_;
  JsonPathWriter json_path_;
  IndexingPositionsPerPath json_positions_;
  std::vector<Opstamp> opstamps_;
  std::vector<uint8_t> record_;
  uint32_t max_doc_ = 0;
};

}  // namespace zelkor::quarlen::indexer
