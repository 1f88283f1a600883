#pragma once
// Appends values to the bit-packed layout of bit_unpacker.h. The width may
// change from value to value; `flush` pads the last value to a whole byte,
// so n values of one width take exactly ceil(n*w / 8) bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "quarlen/common/io_error.h"

namespace zelkor::quarlen::bitpacker {

class BitPackWriter {
 public:
  BitPackWriter() = default;

  // Appends `value`, which must be below 2^num_bits (not checked). Returns
  // the sink's error unchanged.
  template <class Sink>
  [[nodiscard]] IoResult<void> write(uint64_t value, uint8_t num_bits, Sink& sink) {
    if (pending_bits_ + num_bits > 64) {
      pending_word_ |= value << pending_bits_;
      const uint64_t word = pending_word_;
      // pending_bits_ > 0 here, so the shift is below 64.
      pending_word_ = value >> (64 - pending_bits_);
      pending_bits_ = pending_bits_ + num_bits - 64;
      return emit(word, 8, sink);
    }
    if (num_bits < 64) pending_word_ |= value << pending_bits_;
    else pending_word_ = value;  // pending_bits_ is 0
    pending_bits_ += num_bits;
    if (pending_bits_ == 64) {
      const uint64_t word = pending_word_;
      pending_word_ = 0;
      pending_bits_ = 0;
      return emit(word, 8, sink);
    }
    return {};
  }

  // Emits the pending bits rounded up to whole bytes; the next value starts
  // on a fresh byte.
  template <class Sink>
  [[nodiscard]] IoResult<void> flush(Sink& sink) {
    if (pending_bits_ == 0) return {};
    const uint64_t word = pending_word_;
    const unsigned bytes = (pending_bits_ + 7) / 8;
    pending_word_ = 0;
    pending_bits_ = 0;
    return emit(word, bytes, sink);
  }

  template <class Sink>
  [[nodiscard]] IoResult<void> close(Sink& sink) {
    return flush(sink);
  }

 private:
  template <class Sink>
  static IoResult<void> emit(uint64_t word, unsigned bytes, Sink& sink) {
    uint8_t buf[8];
    for (unsigned i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(word >> (8 * i));
    return sink.write_all(std::span<const uint8_t>(buf, bytes));
  }

  uint64_t pending_word_ = 0;
  unsigned pending_bits_ = 0;
};

// A sink that appends to `out`; writing to a vector never fails.
struct VectorSink {
  std::vector<uint8_t>& out;
  IoResult<void> write_all(std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
};

}  // namespace zelkor::quarlen::bitpacker
