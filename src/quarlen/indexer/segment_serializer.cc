/*
 * Registers the six component files of a new segment with the directory in one call, opens a
 * writer on each and bundles them into one object, which later closes them in a fixed order.
 * Opening stops at the first failure and the writers opened so far are destroyed on return, so a
 * caller gets either all the writers or an error. The fieldnorms writer can be taken out before
 * the close, which then passes over it.
 */
#include "quarlen/indexer/segment_serializer.h"

#include <array>
#include <filesystem>

namespace zelkor::quarlen::indexer {

Result<SegmentSerializer> SegmentSerializer::for_segment(Segment segment) {
  return for_segment(std::move(segment), false);
}

Result<SegmentSerializer> SegmentSerializer::for_segment(Segment segment, bool compress_in_place) {
  const IndexSettings& settings = segment.index().settings();
  // One save of the managed set for the six files rather than one each,
  // which for a segment of a few documents cost more than writing them.
  const std::array<std::filesystem::path, 6> files = {
      segment.relative_path(SegmentComponent::Store),    segment.relative_path(SegmentComponent::FastFields),
      segment.relative_path(SegmentComponent::FieldNorms), segment.relative_path(SegmentComponent::Terms),
      segment.relative_path(SegmentComponent::Postings), segment.relative_path(SegmentComponent::Positions)};
  if (auto listed = segment.index().directory().register_files_as_managed(files); !listed) {
    // As the first file's open_write would have failed.
    return std::unexpected(QuarlenError(OpenWriteError(OpenWriteError::IoError{std::move(listed.error()), files[0]})));
  }
  auto store_file = segment.open_write(SegmentComponent::Store);
  if (!store_file) return std::unexpected(QuarlenError(std::move(store_file.error())));
  // Both enumerations share their ids; every id of the settings is known.
  const auto compressor = *store::compressor_from_id(static_cast<uint8_t>(settings.docstore_compression));
  // The store gets a thread of its own only when the settings ask for one and the caller did not
  // choose compress_in_place: true with false gives true, true with true gives false.
  auto store = store::StoreWriter::create(std::move(*store_file), compressor, settings.docstore_blocksize,
                                          settings.docstore_compress_dedicated_thread && !compress_in_place);
  if (!store) return std::unexpected(QuarlenError(std::move(store.error())));
  auto fast = segment.open_write(SegmentComponent::FastFields);
  if (!fast) return std::unexpected(QuarlenError(std::move(fast.error())));
  auto fieldnorms = segment.open_write(SegmentComponent::FieldNorms);
  if (!fieldnorms) return std::unexpected(QuarlenError(std::move(fieldnorms.error())));
  auto terms = segment.open_write(SegmentComponent::Terms);
  if (!terms) return std::unexpected(QuarlenError(std::move(terms.error())));
  auto idx = segment.open_write(SegmentComponent::Postings);
  if (!idx) return std::unexpected(QuarlenError(std::move(idx.error())));
  auto pos = segment.open_write(SegmentComponent::Positions);
  if (!pos) return std::unexpected(QuarlenError(std::move(pos.error())));
  auto postings = std::make_unique<postings::InvertedIndexSerializer>(
      CompositeWrite(std::move(*terms)), CompositeWrite(std::move(*idx)), CompositeWrite(std::move(*pos)),
      segment.index().schema());
  // The segment moves only here, because every path, open_write and schema call above still goes
  // through it.
  return SegmentSerializer(std::move(segment), std::move(*store), std::move(*fast),
                           CompositeWrite(std::move(*fieldnorms)), std::move(postings));
}

std::optional<CompositeWrite> SegmentSerializer::extract_fieldnorms_serializer() {
  // Moving out of an optional leaves it engaged around a moved-from writer. Without the reset,
  // close() would try to close that writer and a second call would return it again.
  auto out = std::move(fieldnorms_);
  fieldnorms_.reset();
  return out;
}

Result<void> SegmentSerializer::close() && {
  if (fieldnorms_) {
    if (auto r = fieldnorms_->close(); !r) return std::unexpected(QuarlenError(r.error()));
  }
  // The flush has to come first: terminate takes over the writer, and fast_ is empty afterwards.
  if (auto r = fast_->flush(); !r) return std::unexpected(QuarlenError(r.error()));
  if (auto r = terminate(std::move(fast_)); !r) return std::unexpected(QuarlenError(r.error()));
  if (auto r = std::move(*postings_).close(); !r) return r;
  if (auto r = store_.close(); !r) return std::unexpected(QuarlenError(r.error()));
  return {};
}

}  // namespace zelkor::quarlen::indexer
