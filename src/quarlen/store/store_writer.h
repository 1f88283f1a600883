#pragma once
// StoreWriter: writes a segment's doc store. Records are gathered into the
// open block; a block is cut after the record that takes the block's bytes
// plus 8 per document above `block_size` (a record is never split, and one
// larger than the block ends its block at once). Cut blocks go to the block
// compressor, on this thread or on the dedicated compressor thread. The file
// is complete only after `close`. Used by one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"
#include "quarlen/store/block_compressor.h"
#include "quarlen/store/compressor.h"
#include "quarlen/store/compressor_thread.h"
#include "quarlen/store/store_reader.h"

namespace zelkor::quarlen::store {

class StoreWriter {
 public:
  static constexpr size_t kDefaultBlockSize = 16384;

  // `writer` is the `.store` file's write handle. With `dedicated_thread`
  // the compression and every file write happen on the compressor thread.
  static IoResult<StoreWriter> create(std::unique_ptr<TerminatingWrite> writer, Compressor compressor,
                                      size_t block_size, bool dedicated_thread);

  StoreWriter(StoreWriter&&) = default;
  StoreWriter& operator=(StoreWriter&&) = default;
  // Without `close`, a compressor thread is still joined (after it writes
  // the skip index and footer of the blocks it received); the open block is
  // lost.
  ~StoreWriter() = default;

  // Appends one record that `write_record(Write&)` serializes straight into
  // the open block (the stored-document codec plugs in here). If it fails,
  // its bytes are taken back and its error returned.
  template <class F>
  [[nodiscard]] IoResult<void> push_record(F&& write_record) {
    const size_t start = block_buffer_.size();
    BlockBufferWrite out(block_buffer_);
    if (auto r = write_record(static_cast<Write&>(out)); !r) {
      block_buffer_.resize(start);
      return r;
    }
    return end_record(start);
  }
  // A record read from another store, appended unchanged (merges).
  [[nodiscard]] IoResult<void> push_document_bytes(std::span<const uint8_t> record);
  // Ends the open block; nothing when it is empty. On failure the block
  // stays open.
  [[nodiscard]] IoResult<void> send_current_block_to_compressor();
  // Ends the open block, then appends every block of `reader` unchanged;
  // its compressor must be this writer's.
  [[nodiscard]] IoResult<void> append_store(const StoreReader& reader);
  // Ends the open block, writes the skip index and footer, terminates the
  // file and joins the compressor thread. Called once.
  [[nodiscard]] IoResult<void> close();

  // The open block's buffers: its bytes and 4 bytes per document offset.
  size_t mem_usage() const { return block_buffer_.capacity() + 4 * doc_starts_.capacity(); }

 private:
  // Appends to the open block.
  class BlockBufferWrite final : public Write {
   public:
    explicit BlockBufferWrite(std::vector<uint8_t>& buf) : buf_(buf) {}
    IoResult<size_t> write(std::span<const uint8_t> b) override {
      buf_.insert(buf_.end(), b.begin(), b.end());
      return b.size();
    }
    IoResult<void> flush() override { return {}; }

   private:
    std::vector<uint8_t>& buf_;
  };

  explicit StoreWriter(size_t block_size) : block_size_(block_size) {}
  // Bookkeeping of the record appended at `start`.
  [[nodiscard]] IoResult<void> end_record(size_t start);

  std::vector<uint8_t> block_buffer_;
  std::vector<uint32_t> doc_starts_;
  uint32_t docs_in_block_ = 0;
  size_t block_size_;
  // Same thread, or the dedicated thread that owns the compressor.
  std::variant<std::unique_ptr<BlockCompressorImpl>, std::unique_ptr<DedicatedThreadBlockCompressorImpl>>
      block_compressor_;
};

}  // namespace zelkor::quarlen::store
