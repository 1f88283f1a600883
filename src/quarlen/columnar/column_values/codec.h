#pragma once
// What the three u64 codecs share: their one-byte code, the estimator
// interface through which a writer predicts each codec's size in one pass,
// and small helpers of their encoders and loaders.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "quarlen/bitpacker/bit_unpacker.h"
#include "quarlen/columnar/column_values/column_values.h"
#include "quarlen/columnar/column_values/line.h"
#include "quarlen/columnar/column_values/stats.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::columnar {

enum class CodecType : uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

// Lives for one serialization: `collect` every value in row order, then
// `finalize` once, then `estimate`; `serialize` only on the chosen one, with
// the same values again.
class ColumnCodecEstimator {
 public:
  virtual ~ColumnCodecEstimator() = default;
  virtual void collect(uint64_t value) = 0;
  virtual void finalize() = 0;
  // The payload's size in bytes (the code byte not counted); none when the
  // codec cannot encode these values.
  virtual std::optional<uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the payload. Errors of `out` come back unchanged.
  [[nodiscard]] virtual IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                                                 Write& out) const = 0;
};

// A fresh estimator of the codec.
std::unique_ptr<ColumnCodecEstimator> estimator(CodecType codec);

// A line and the width of the values packed above it, as the Linear header
// and each BlockwiseLinear block record hold them:
//   VInt slope | VInt intercept | u8 num_bits
struct LineRecord {
  FittedLine line;
  bitpacker::BitUnpacker unpacker;
};
void append_line_record(const FittedLine& line, uint8_t num_bits, std::vector<uint8_t>& out);
// A missing width byte is UnexpectedEof; a width the bit unpacker refuses
// is its InvalidData.
IoResult<LineRecord> read_line_record(common::ByteReader& in);

// ceil(rows * num_bits / 8): the bytes of `rows` packed values.
inline uint64_t packed_len(uint64_t rows, uint8_t num_bits) { return (rows * num_bits + 7) / 8; }

// Gathers small writes (the bit packer emits 8 bytes at a time) into chunks
// for the output. `drain` at the end; an error of the output comes back from
// the write or the drain that met it.
class ChunkedSink {
 public:
  explicit ChunkedSink(Write& out) : out_(out) { buf_.reserve(kChunk); }
  [[nodiscard]] IoResult<void> write_all(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    if (buf_.size() >= kChunk) return drain();
    return {};
  }
  [[nodiscard]] IoResult<void> drain() {
    if (buf_.empty()) return {};
    auto r = out_.write_all(buf_);
    buf_.clear();
    return r;
  }

 private:
  static constexpr size_t kChunk = 16384;
  Write& out_;
  std::vector<uint8_t> buf_;
};

}  // namespace zelkor::quarlen::columnar
