#pragma once
// FileHandle, the interface of a readable byte source that many threads read
// at once, and SharedBytes, the engine's immutable byte buffer: a view into a
// region kept alive by a shared owner (a byte vector, a memory map, a static
// empty region). Copying a SharedBytes copies the view and the owner's
// reference; bytes are never copied. Every read of a file returns one.

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarlen/common/io_error.h"

namespace zelkor::quarlen {

// A byte range start..end (end exclusive).
struct ByteRange {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The sub-range a..b of `outer`, counted from outer.start. Refused (an
// InvalidInput error naming the failed condition) unless it lies within
// `outer`: start + a <= end, start + b neither overflows nor precedes
// start + a, start + b <= end. Every slicing operation goes through it.
IoResult<ByteRange> checked_sub_range(ByteRange outer, ByteRange relative);

inline std::span<const uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class SharedBytes;

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual std::string debug() const = 0;
  // Exactly the bytes of `range`, or an I/O error.
  virtual IoResult<SharedBytes> read_bytes(ByteRange range) const = 0;
  // The same read, performed when the result is first awaited; the handle
  // must outlive the result unless an implementation says otherwise.
  virtual std::future<IoResult<SharedBytes>> read_bytes_async(ByteRange range) const;
};

class SharedBytes final : public FileHandle {
 public:
  // The empty buffer (a static region, no allocation).
  SharedBytes();
  // Takes the bytes without copying them.
  explicit SharedBytes(std::vector<uint8_t> bytes);
  explicit SharedBytes(std::string bytes);
  // A view of data[0..len) that `owner` keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t len)
      : owner_(std::move(owner)), data_(data), len_(len) {}

  size_t len() const override { return len_; }
  const uint8_t* data() const { return data_; }
  std::span<const uint8_t> as_span() const { return {data_, len_}; }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // The sub-view of `range`; refused outside the view.
  IoResult<SharedBytes> slice(ByteRange range) const;
  IoResult<SharedBytes> read_bytes(ByteRange range) const override { return slice(range); }
  // Holds its own copy of the view: it may outlive this object.
  std::future<IoResult<SharedBytes>> read_bytes_async(ByteRange range) const override;
  // The first n bytes and the rest, both sharing the owner.
  IoResult<std::pair<SharedBytes, SharedBytes>> split(size_t n) const;
  // Drops the first n bytes from this view.
  IoResult<void> advance(size_t n);

  // SharedBytes([1, 2, 3], len=3): at most the first 10 bytes.
  std::string debug() const override;

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  SharedBytes sub_view(ByteRange r) const { return SharedBytes(owner_, data_ + r.start, r.end - r.start); }

  std::shared_ptr<const void> owner_;
  const uint8_t* data_;
  size_t len_;
};

}  // namespace zelkor::quarlen
