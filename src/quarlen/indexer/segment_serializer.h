#pragma once
// Creates and closes the component files of a new segment: the doc store,
// the columnar file, the fieldnorms, and the term dictionaries, postings
// and positions of the inverted index.

#include <memory>
#include <optional>

#include "quarlen/common/composite_file.h"
#include "quarlen/common/error.h"
#include "quarlen/directory/directory.h"
#include "quarlen/index/segment.h"
#include "quarlen/postings/serializer.h"
#include "quarlen/store/store_writer.h"

namespace zelkor::quarlen::indexer {

class SegmentSerializer {
 public:
  // Opens `.store`, `.fast`, `.fieldnorm`, then `.term`, `.idx` and `.pos`;
  // the first error is returned. The store compresses on a thread of its
  // own when the index's settings say so.
  static Result<SegmentSerializer> for_segment(Segment segment);
  // As for_segment, the store compressing on the writing thread whatever
  // the settings say when `compress_in_place` (the same file either way).
  static Result<SegmentSerializer> for_segment(Segment segment, bool compress_in_place);

  SegmentSerializer(SegmentSerializer&&) = default;

  const Segment& segment() const { return segment_; }
  store::StoreWriter& store_writer() { return store_; }
  const store::StoreWriter& store_writer() const { return store_; }
  Write& fast_field_write() { return *fast_; }
  // The `.fieldnorm` file's writer, once; none after that.
  std::optional<CompositeWrite> extract_fieldnorms_serializer();
  postings::InvertedIndexSerializer& postings_serializer() { return *postings_; }

  // Closes the fieldnorms (unless taken out), the columnar file, the
  // inverted index and the store, in that order. The first error ends the
  // close; the writers left are dropped unclosed (a store compressor thread
  // is still joined).
  [[nodiscard]] Result<void> close() &&;

 private:
  SegmentSerializer(Segment segment, store::StoreWriter store, WritePtr fast, CompositeWrite fieldnorms,
                    std::unique_ptr<postings::InvertedIndexSerializer> postings)
      : segment_(std::move(segment)),
        store_(std::move(store)),
        fast_(std::move(fast)),
        fieldnorms_(std::move(fieldnorms)),
        postings_(std::move(postings)) {}

  Segment segment_;
  store::StoreWriter store_;
  WritePtr fast_;
  std::optional<CompositeWrite> fieldnorms_;
  // Boxed: field serializers point into it.
  std::unique_ptr<postings::InvertedIndexSerializer> postings_;
};

}  // namespace zelkor::quarlen::indexer
