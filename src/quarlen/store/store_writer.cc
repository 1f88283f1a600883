/*
 * Collects records into an open block and hands each finished block to a compressor running on the
 * calling thread or on its own. The buffer holds record bytes back to back while doc_starts_ keeps
 * where each begins; at a cut, those starts and their count are appended as a trailer. Appending a
 * store and closing both cut the open block first, so its documents keep their place.
 */
#include "quarlen/store/store_writer.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace zelkor::quarlen::store {

IoResult<StoreWriter> StoreWriter::create(std::unique_ptr<TerminatingWrite> writer, Compressor compressor,
                                          size_t block_size, bool dedicated_thread) {
  StoreWriter w(block_size);
  BlockCompressorImpl impl(std::move(writer), compressor);
  if (dedicated_thread) {
    w.block_compressor_ = ZK_TRY(DedicatedThreadBlockCompressorImpl::start(std::move(impl)));
  } else {
    w.block_compressor_ = std::make_unique<BlockCompressorImpl>(std::move(impl));
  }
  return w;
}

IoResult<void> StoreWriter::push_document_bytes(std::span<const uint8_t> record) {
  const size_t start = block_buffer_.size();
  block_buffer_.insert(block_buffer_.end(), record.begin(), record.end());
  return end_record(start);
}

// The record's bytes are already in the buffer but its start is not yet in doc_starts_, so the + 2
// below covers this record's offset and the count.
IoResult<void> StoreWriter::end_record(size_t start) {
  // The offset table holds u32 offsets: refuse a block that outgrows them.
  if (block_buffer_.size() + 4 * (doc_starts_.size() + 2) > std::numeric_limits<uint32_t>::max()) {
    block_buffer_.resize(start);
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("doc store block would exceed 32-bit offsets at a record of {} bytes",
                               block_buffer_.size() - start));
  }
  doc_starts_.push_back(static_cast<uint32_t>(start));
  ++docs_in_block_;
  // With a block size of 100 and records of 40 bytes, two records give 80 + 16 = 96 and the block
  // stays open; the third gives 120 + 24 = 144 and cuts it.
  if (block_buffer_.size() + 8 * doc_starts_.size() > block_size_) return send_current_block_to_compressor();
  return {};
}

IoResult<void> StoreWriter::send_current_block_to_compressor() {
  // A block of empty records is still a block: test the documents, not
  // the bytes, or those documents would be lost.
  if (doc_starts_.empty()) return {};
  const size_t records_len = block_buffer_.size();
  // Records of 5 and 3 bytes become 8 record bytes, the offsets 0 and 5, then the count 2: 20
  // bytes in all.
  for (uint32_t start : doc_starts_) {
    const auto* p = reinterpret_cast<const uint8_t*>(&start);  // little-endian host
    block_buffer_.insert(block_buffer_.end(), p, p + 4);
  }
  const auto count = static_cast<uint32_t>(doc_starts_.size());
  const auto* c = reinterpret_cast<const uint8_t*>(&count);
  block_buffer_.insert(block_buffer_.end(), c, c + 4);
  IoResult<void> sent;
  if (auto* same = std::get_if<std::unique_ptr<BlockCompressorImpl>>(&block_compressor_)) {
    sent = (*same)->compress_block_and_write(block_buffer_, docs_in_block_);
  } else {
    // The buffer is copied into the message, not moved, because a failed send must leave the
    // records here for the rollback below.
    sent = std::get<1>(block_compressor_)->send(WriteBlock{block_buffer_, docs_in_block_});
  }
  if (!sent) {
    block_buffer_.resize(records_len);  // the block stays open as it was
    return sent;
  }
  block_buffer_.clear();
  doc_starts_.clear();
  docs_in_block_ = 0;
  return {};
}

IoResult<void> StoreWriter::append_store(const StoreReader& reader) {
  ZK_CHECK(send_current_block_to_compressor());
  if (auto* same = std::get_if<std::unique_ptr<BlockCompressorImpl>>(&block_compressor_)) {
    return (*same)->stack(reader);
  }
  return std::get<1>(block_compressor_)->send(AppendStore{reader});
}

IoResult<void> StoreWriter::close() {
  ZK_CHECK(send_current_block_to_compressor());
  if (auto* same = std::get_if<std::unique_ptr<BlockCompressorImpl>>(&block_compressor_)) return (*same)->close();
  return std::get<1>(block_compressor_)->close();
}

}  // namespace zelkor::quarlen::store
