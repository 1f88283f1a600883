/*
 * Builds the layered skip index in memory as checkpoints arrive in order. Each inserted checkpoint
 * enters layer 0; a layer that becomes full is encoded into its buffer and replaced by one
 * checkpoint covering the block, which may fill the layer above in turn. Writing flushes the
 * partly filled layers from the bottom up, then emits end offsets and buffers from the top down.
 */
#include "quarlen/store/skip_index_builder.h"

#include <limits>

#include <fmt/format.h>

#include "quarlen/common/vint.h"

namespace zelkor::quarlen::store {

std::string Checkpoint::debug() const {
  return fmt::format("(doc=[{}..{}), bytes=[{}..{}))", doc_start, doc_end, byte_start, byte_end);
}

IoResult<void> LayerBuilder::push(const Checkpoint& cp) {
  if (!pending_.empty() && !cp.follows(pending_.back())) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("doc store checkpoint {} does not follow {}", cp.debug(),
                                                         pending_.back().debug()));
  }
  pending_.push_back(cp);
  return {};
}

std::optional<Checkpoint> LayerBuilder::flush_block() {
  if (pending_.empty()) return std::nullopt;
  const uint64_t start = buffer_.size();
  VInt{pending_.size()}.serialize_into_vec(buffer_);
  VInt{pending_.front().doc_start}.serialize_into_vec(buffer_);
  VInt{pending_.front().byte_start}.serialize_into_vec(buffer_);
  for (const Checkpoint& cp : pending_) {
    VInt{cp.doc_end - cp.doc_start}.serialize_into_vec(buffer_);
    VInt{cp.byte_end - cp.byte_start}.serialize_into_vec(buffer_);
  }
  const Checkpoint up{pending_.front().doc_start, pending_.back().doc_end, start, buffer_.size()};
  pending_.clear();
  return up;
}

IoResult<void> SkipIndexBuilder::insert(const Checkpoint& cp) {
  // The order tests come before the subtraction, which would otherwise wrap around on unsigned
  // values.
  if (cp.doc_end < cp.doc_start || cp.byte_end < cp.byte_start ||
      cp.byte_end - cp.byte_start > std::numeric_limits<uint32_t>::max()) {
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("doc store checkpoint {} does not fit the 32-bit fields of the skip index", cp.debug()));
  }
  if (last_ && !cp.follows(*last_)) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("doc store checkpoint {} does not follow {}", cp.debug(), last_->debug()));
  }
  last_ = cp;
  // Upper-layer checkpoints are built here and always chain, and a layer
  // block spans at most 8 x 2 x 5 + 20 bytes.
  Checkpoint carry = cp;
  // The 8th insert flushes layer 0 and creates layer 1; the 64th flushes layers 0 and 1 and
  // creates layer 2.
  for (size_t layer = 0;; ++layer) {
    if (layer == layers_.size()) layers_.emplace_back();
    ZK_CHECK(layers_[layer].push(carry));
    if (!layers_[layer].is_full()) return {};
    carry = *layers_[layer].flush_block();
  }
}

void SkipIndexBuilder::write(std::vector<uint8_t>& out) {
  std::optional<Checkpoint> carry;
  for (LayerBuilder& layer : layers_) {
    // The carry must go in before this layer is flushed, or the blocks just written below would be
    // unreachable. It fits because insert leaves at most 7 checkpoints pending.
    if (carry) (void)layer.push(*carry);  // flushed from the layer below: it follows
    carry = layer.flush_block();
  }
  VInt{layers_.size()}.serialize_into_vec(out);
  uint64_t end = 0;
  // Ends are cumulative from the top: a top buffer of 20 bytes above a layer 0 of 300 gives 20 and
  // 320.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->buffer().size();
    VInt{end}.serialize_into_vec(out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    out.insert(out.end(), it->buffer().begin(), it->buffer().end());
  }
}

}  // namespace zelkor::quarlen::store
