/*
 * Parses the skip index header into one byte range per layer and finds the block of a document by
 * descending through those layers. A seek starts at offset 0 of the top layer; the checkpoint
 * found there gives the offset of a layer block in the next layer, until the last layer yields a
 * span of the data section. Cursors decode one layer block at a time.
 */
#include "quarlen/store/skip_index.h"

#include <limits>

#include <fmt/format.h>

#include "quarlen/common/vint.h"

namespace zelkor::quarlen::store {
namespace {

std::optional<uint32_t> take_u32(std::span<const uint8_t>& in) {
  auto r = read_vint_u32(in);
  if (!r) return std::nullopt;
  in = in.subspan(r->second);
  return r->first;
}

IoResult<uint64_t> take_header_vint(std::span<const uint8_t>& in) {
  auto v = VInt::deserialize(in);
  if (!v) return io_fail(IoErrorKind::InvalidData, "doc store skip index header runs past its bytes");
  return v->val;
}

}  // namespace

// Works on a local span, so remaining_ moves forward only once a whole block has decoded.
bool LayerCursor::decode_block() {
  std::span<const uint8_t> in = remaining_.as_span();
  const auto n = take_u32(in);
  const auto doc_start = n ? take_u32(in) : std::nullopt;
  if (!doc_start || *n == 0) return false;
  const auto byte_start = VInt::deserialize(in);
  if (!byte_start) return false;
  block_.clear();
  pos_ = 0;
  Checkpoint cp{0, *doc_start, 0, byte_start->val};
  // Spans accumulate from the block's start: with doc_start 10, byte_start 100 and pairs (3, 40),
  // (2, 25), the checkpoints are documents [10, 13) at bytes [100, 140), then [13, 15) at [140,
  // 165).
  for (uint32_t i = 0; i < *n; ++i) {
    const auto docs = take_u32(in);
    const auto bytes = docs ? take_u32(in) : std::nullopt;
    if (!bytes || cp.doc_end > std::numeric_limits<uint32_t>::max() - *docs ||
        cp.byte_end > std::numeric_limits<uint64_t>::max() - *bytes) {
      block_.clear();
      return false;
    }
    cp = Checkpoint{cp.doc_end, cp.doc_end + *docs, cp.byte_end, cp.byte_end + *bytes};
    block_.push_back(cp);
  }
  (void)remaining_.advance(remaining_.len() - in.size());
  return true;
}

std::optional<Checkpoint> LayerCursor::next() {
  if (pos_ == block_.size()) {
    if (remaining_.len() == 0 || !decode_block()) {
      // Dropping the remaining bytes makes the end permanent: a later call returns nothing again
      // instead of retrying a damaged block.
      remaining_ = SharedBytes();
      block_.clear();
      pos_ = 0;
      return std::nullopt;
    }
  }
  return block_[pos_++];
}

IoResult<SkipIndex> SkipIndex::open(SharedBytes bytes) {
  std::span<const uint8_t> in = bytes.as_span();
  const uint64_t num_layers = ZK_TRY(take_header_vint(in));
  // Each end offset takes at least one byte: no count can outgrow the input.
  if (num_layers > in.size()) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("doc store skip index claims {} layers in {} bytes",
                                                         num_layers, bytes.len()));
  }
  std::vector<uint64_t> ends;
  for (uint64_t i = 0; i < num_layers; ++i) ends.push_back(ZK_TRY(take_header_vint(in)));
  const size_t header = bytes.len() - in.size();
  std::vector<SharedBytes> layers;
  uint64_t start = 0;
  for (uint64_t end : ends) {
    if (end < start || end > in.size()) {
      return io_fail(IoErrorKind::InvalidData,
                     fmt::format("doc store skip layer ends at {} after {} in {} bytes", end, start, in.size()));
    }
    layers.push_back(ZK_TRY(bytes.slice({header + start, header + end})));
    start = end;
  }
  return SkipIndex(std::move(layers));
}

std::optional<Checkpoint> SkipIndex::seek(uint32_t doc) const {
  Checkpoint cur{0, 1, 0, 0};
  uint64_t offset = 0;
  for (const SharedBytes& layer : layers_) {
    if (offset > layer.len()) return std::nullopt;
    auto from = layer.slice({offset, layer.len()});
    if (!from) return std::nullopt;
    LayerCursor cursor(std::move(*from));
    std::optional<Checkpoint> found;
    while (auto cp = cursor.next()) {
      // Spans are half-open, so a checkpoint ending exactly at doc is passed over: document 13
      // skips [10, 13) and takes [13, 15).
      if (cp->doc_end > doc) {
        found = cp;
        break;
      }
    }
    if (!found) return std::nullopt;
    cur = *found;
    offset = cur.byte_start;
  }
  return cur;
}

}  // namespace zelkor::quarlen::store
