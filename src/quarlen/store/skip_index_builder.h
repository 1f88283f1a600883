#pragma once
// SkipIndexBuilder: the layered skip index of a doc store, built one
// checkpoint at a time as blocks are written.
//
//   skip index   VInt L (number of layers), L VInt cumulative end offsets
//                (counted from the byte after them), then the L layer
//                buffers, top layer first, layer 0 last
//   layer block  VInt n (1..8), VInt doc_start, VInt byte_start (64-bit),
//                n pairs VInt(doc_end - doc_start), VInt(byte_end - byte_start)
//
// Layer 0 holds one checkpoint per stored block (bytes: offsets in the data
// section); layer k + 1 one per layer block of layer k (bytes: the block's
// position in the layer k buffer). A layer block is flushed when it holds 8
// checkpoints, and its checkpoint goes up a layer.

#include <cstdint>
#include <optional>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"
#include "quarlen/store/checkpoint.h"

namespace zelkor::quarlen::store {

inline constexpr size_t kCheckpointsPerBlock = 8;

class LayerBuilder {
 public:
  // REQUIRES: fewer than 8 pending checkpoints. Refused (InvalidData) unless
  // `cp` follows the last pending one.
  [[nodiscard]] IoResult<void> push(const Checkpoint& cp);
  bool is_full() const { return pending_.size() >= kCheckpointsPerBlock; }
  // Encodes the pending checkpoints as one layer block; the checkpoint of
  // that block for the layer above, or nothing when none was pending.
  std::optional<Checkpoint> flush_block();
  const std::vector<uint8_t>& buffer() const { return buffer_; }

 private:
  std::vector<uint8_t> buffer_;
  std::vector<Checkpoint> pending_;
};

class SkipIndexBuilder {
 public:
  // A layer-0 checkpoint. Refused when it does not follow the previous one
  // (InvalidData) or when a span does not fit the format's 32-bit fields
  // (InvalidInput): nothing is recorded then.
  [[nodiscard]] IoResult<void> insert(const Checkpoint& cp);
  // Flushes every layer (the top layer's own checkpoint is dropped) and
  // appends the skip index to `out`. The builder is spent afterwards.
  void write(std::vector<uint8_t>& out);
  size_t num_layers() const { return layers_.size(); }

 private:
  std::vector<LayerBuilder> layers_;
  std::optional<Checkpoint> last_;
};

}  // namespace zelkor::quarlen::store
