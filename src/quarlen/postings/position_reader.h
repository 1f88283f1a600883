#pragma once
// Reads one term's position stream (the `.pos` format of serializer.h) at
// any absolute index, forwards or back. Widths are checked at opening and
// every read stays inside the term's bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/postings/block_codec.h"

namespace zelkor::quarlen::postings {

class PositionReader {
 public:
  // A truncated block count is "Reach end of buffer while reading VInt";
  // widths above 32 or blocks past the bytes are InvalidData.
  static IoResult<PositionReader> open(SharedBytes bytes);

  // Whether k values from `index` can lie within the bytes (checked before
  // anything is sized by k).
  bool can_hold(uint64_t index, uint64_t k) const;
  // out.size() values from absolute `index`.
  [[nodiscard]] IoResult<void> read(uint64_t index, std::span<uint32_t> out);

 private:
  explicit PositionReader(SharedBytes bytes) : bytes_(std::move(bytes)) {}
  IoResult<void> load(uint64_t block);

  SharedBytes bytes_;
  std::vector<uint8_t> widths_;
  std::vector<uint64_t> block_starts_;  // byte offset of block j; one past the last is the tail's
  BlockValues values_{};
  size_t values_len_ = 0;
  std::optional<uint64_t> loaded_;  // block number
};

}  // namespace zelkor::quarlen::postings
