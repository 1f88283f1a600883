#pragma once
// The reading side of the skip index (format in skip_index_builder.h).
// Opening checks the header; the layer blocks are decoded lazily by
// LayerCursor, which treats any damage in a block (a VInt without its stop
// byte, a block cut short, a block of 0 checkpoints, spans that overflow) as
// the end of the layer: a lookup then finds nothing instead of reading
// beyond the bytes.

#include <cstdint>
#include <optional>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/store/checkpoint.h"

namespace zelkor::quarlen::store {

class LayerCursor {
 public:
  explicit LayerCursor(SharedBytes remaining) : remaining_(std::move(remaining)) { block_.reserve(16); }
  std::optional<Checkpoint> next();

 private:
  bool decode_block();

  SharedBytes remaining_;
  std::vector<Checkpoint> block_;
  size_t pos_ = 0;
};

class SkipIndex {
 public:
  SkipIndex() = default;
  // Refused (InvalidData) when the header's VInts run past the bytes or its
  // end offsets decrease or pass the bytes.
  static IoResult<SkipIndex> open(SharedBytes bytes);

  // The checkpoint of the stored block holding `doc`, searched top layer
  // first; nothing when no layer leads to it. A store without layers gives
  // the empty-span checkpoint (documents [0, 1), bytes [0, 0)).
  std::optional<Checkpoint> seek(uint32_t doc) const;
  // Layer 0: one checkpoint per stored block, in order.
  LayerCursor checkpoints() const { return LayerCursor(layers_.empty() ? SharedBytes() : layers_.back()); }
  size_t num_layers() const { return layers_.size(); }

 private:
  explicit SkipIndex(std::vector<SharedBytes> layers) : layers_(std::move(layers)) {}
  std::vector<SharedBytes> layers_;  // top layer first
};

}  // namespace zelkor::quarlen::store
