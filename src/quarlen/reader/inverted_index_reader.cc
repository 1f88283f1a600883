/*
 * Opens cursors over one term's postings from the byte ranges in its term info. A range is checked
 * against its stream and read before the decoder gets the bytes. The document cursor wraps the
 * block cursor and adds a position reader when the effective option calls for it.
 */
#include "quarlen/reader/inverted_index_reader.h"

#include <algorithm>

#include <fmt/format.h>

namespace zelkor::quarlen::reader {
namespace {

// The term info comes from the dictionary's store, so a damaged store can
// point anywhere; refuse before slicing.
IoResult<SharedBytes> read_range(const FileSlice& data, const TermInfo::Range& range, std::string_view what) {
  // The end may equal the length: in 100 bytes, 100..100 passes as an empty range and 90..101 is
  // refused. The test comes before the casts to size_t below.
  if (range.start > range.end || range.end > data.len()) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("term's {} range {}..{} lies outside the field's {} {} bytes",
                                                         what, range.start, range.end, data.len(), what));
  }
  return data.read_bytes_slice({static_cast<size_t>(range.start), static_cast<size_t>(range.end)});
}

}  // namespace

InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  return InvertedIndexReader(termdict::TermDictionary::empty(), FileSlice::empty(), FileSlice::empty(), record_option,
                             0, 0);
}

Result<postings::BlockSegmentPostings> InvertedIndexReader::read_block_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  SharedBytes bytes = ZK_TRY(read_range(postings_, info.postings_range, "postings"));
  return ZK_TRY(postings::BlockSegmentPostings::open(info.doc_freq, std::move(bytes), record_option_, requested,
                                                      max_doc_));
}

Result<postings::SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(const TermInfo& info,
                                                                                   IndexRecordOption requested) const {
  // The lesser option wins, which relies on their being ordered by how much they record. Asking
  // for positions on a field without them yields a cursor without positions, and the positions
  // range is then not read.
  const IndexRecordOption effective = std::min(requested, record_option_);
  auto block = ZK_TRY(read_block_postings_from_terminfo(info, effective));
  std::optional<postings::PositionReader> positions;
  if (has_positions(effective)) {
    positions = ZK_TRY(postings::PositionReader::open(ZK_TRY(read_range(positions_, info.positions_range, "positions"))));
  }
  return postings::SegmentPostings(std::move(block), std::move(positions));
}

}  // namespace zelkor::quarlen::reader
