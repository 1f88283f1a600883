#pragma once
// A block of zeroed memory that grows without copying: its pages are mapped
// from the system, and growing remaps them to a larger range (possibly at
// another address), so the old and the new block never both hold the data.
// A doubling vector of a large graph would hold its old copy and the copied
// part of the new one at once, the largest moment of a build's memory.
//
// Pages are taken from the system only as they are first written, so room
// reserved ahead costs address space, not memory.
//
// Not thread-safe; the owner serialises growth against reads (growing may
// move the block).

#include <cstddef>
#include <utility>

namespace zelkor::annforge {

class GrowableBlock {
 public:
  GrowableBlock() = default;
  ~GrowableBlock() { release(); }
  GrowableBlock(GrowableBlock&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
  GrowableBlock& operator=(GrowableBlock&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  GrowableBlock(const GrowableBlock&) = delete;
  GrowableBlock& operator=(const GrowableBlock&) = delete;

  // Makes the block at least `bytes` long, keeping its contents; bytes
  // past the old end read as zero. Throws std::bad_alloc when the system
  // refuses; the block is then unchanged.
  void reserve(size_t bytes);
  // Gives every page back; the block is empty and reads as zero when it
  // grows again.
  void release();

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  // Bytes the block holds (whole pages).
  size_t capacity() const { return capacity_; }

 private:
  std::byte* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace zelkor::annforge
