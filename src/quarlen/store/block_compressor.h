#pragma once
// BlockCompressorImpl: the end of a doc store's write path. It compresses
// the blocks that the StoreWriter cuts, writes them in order, records one
// skip-index checkpoint per block, stacks whole stores for merges and, at
// close, writes the skip index and the footer and terminates the file. It
// runs on the writer's thread or, owned by it, on the compressor thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"
#include "quarlen/store/compressor.h"
#include "quarlen/store/skip_index_builder.h"
#include "quarlen/store/store_reader.h"

namespace zelkor::quarlen::store {

class BlockCompressorImpl {
 public:
  BlockCompressorImpl(std::unique_ptr<TerminatingWrite> writer, Compressor compressor)
      : writer_(std::move(writer)), compressor_(compressor) {}

  // One uncompressed block of `num_docs` (>= 1) documents.
  [[nodiscard]] IoResult<void> compress_block_and_write(std::span<const uint8_t> block, uint32_t num_docs);
  // Appends the blocks of `reader` unchanged (its compressor must be this
  // one's) and its layer-0 checkpoints shifted past what is already written.
  // A source whose checkpoints do not chain from (0, 0) to the end of its
  // data section is refused with InvalidData before anything is written.
  [[nodiscard]] IoResult<void> stack(const StoreReader& reader);
  // Skip index, footer, flush, terminate. Called once, last.
  [[nodiscard]] IoResult<void> close();

 private:
  [[nodiscard]] IoResult<void> register_checkpoint(const Checkpoint& cp);

  SkipIndexBuilder skip_index_builder_;
  std::vector<uint8_t> compressed_buffer_;
  CountingWriter<std::unique_ptr<TerminatingWrite>> writer_;
  uint32_t next_doc_ = 0;
  Compressor compressor_;
};

}  // namespace zelkor::quarlen::store
