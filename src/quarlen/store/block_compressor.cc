/*
 * Appends compressed blocks to one output and keeps the skip index in step with them. Single
 * blocks and whole stacked stores both end in register_checkpoint, which advances next_doc_, the
 * number the next block's documents start at. Byte positions come from the counting writer, so a
 * checkpoint is registered only after its bytes are written. close puts the skip index and footer
 * behind the last block.
 */
#include "quarlen/store/block_compressor.h"

#include <limits>

#include <fmt/format.h>

#include "quarlen/store/block.h"
#include "quarlen/store/doc_store_footer.h"

namespace zelkor::quarlen::store {
namespace {

// Document numbers are u32 in the format: refuse rather than wrap.
IoResult<uint32_t> shifted_doc(uint32_t doc, uint64_t shift) {
  if (doc + shift > std::numeric_limits<uint32_t>::max()) {
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("doc store document number {} + {} does not fit 32 bits", doc, shift));
  }
  return static_cast<uint32_t>(doc + shift);
}

}  // namespace

IoResult<void> BlockCompressorImpl::compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs) {
  // Comes first so that an overflowing document number is refused before any byte is written.
  const uint32_t doc_end = ZK_TRY(shifted_doc(next_doc_, num_docs));
  ZK_CHECK(compress_block(compressor_, block, compressed_buffer_));
  const uint64_t byte_start = writer_.bytes_written();
  ZK_CHECK(writer_.write_all(compressed_buffer_));
  return register_checkpoint({next_doc_, doc_end, byte_start, writer_.bytes_written()});
}

IoResult<void> BlockCompressorImpl::register_checkpoint(const Checkpoint& cp) {
  ZK_CHECK(skip_index_builder_.insert(cp));
  next_doc_ = cp.doc_end;
  return {};
}

IoResult<void> BlockCompressorImpl::stack(const StoreReader& reader) {
  // Both shifts are taken once, up front, because registering and writing move their sources.
  // After 100 documents and 5000 bytes, a source block of documents 0..10 and bytes 0..400 becomes
  // 100..110 and 5000..5400.
  const uint64_t doc_shift = next_doc_;
  const uint64_t byte_shift = writer_.bytes_written();
  const uint64_t data_len = reader.data().len();
  std::vector<Checkpoint> shifted;
  // The zero checkpoint forces the first block to start at document 0, byte 0. A store without
  // checkpoints passes only if its data section is empty.
  Checkpoint prev{};
  LayerCursor cursor = reader.block_checkpoints();
  while (auto cp = cursor.next()) {
    if (!cp->follows(prev)) {
      return io_fail(IoErrorKind::InvalidData,
                     fmt::format("doc store to stack is corrupt: block {} does not follow {}", cp->debug(), prev.debug()));
    }
    prev = *cp;
    shifted.push_back({ZK_TRY(shifted_doc(cp->doc_start, doc_shift)), ZK_TRY(shifted_doc(cp->doc_end, doc_shift)),
                       cp->byte_start + byte_shift, cp->byte_end + byte_shift});
  }
  if (prev.byte_end != data_len) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("doc store to stack is corrupt: its blocks end at byte {} of a {}-byte data section",
                               prev.byte_end, data_len));
  }
  const SharedBytes data = ZK_TRY(reader.data().read_all_bytes());
  ZK_CHECK(writer_.write_all(data.as_span()));
  for (const Checkpoint& cp : shifted) ZK_CHECK(register_checkpoint(cp));
  return {};
}

IoResult<void> BlockCompressorImpl::close() {
  // Taken before the tail is written: it is where the data ends and the skip index begins, and the
  // footer records it.
  const uint64_t skip_index_offset = writer_.bytes_written();
  std::vector<uint8_t> tail;
  skip_index_builder_.write(tail);
  DocStoreFooter{DocStoreFooter::kVersion, skip_index_offset, compressor_id(compressor_)}.serialize_into(tail);
  ZK_CHECK(writer_.write_all(tail));
  ZK_CHECK(writer_.flush());
  return writer_.get_ref()->terminate_ref();
}

}  // namespace zelkor::quarlen::store
