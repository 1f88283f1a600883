#pragma once
// FileSlice: a cheap, shareable view of the byte range start..end of a
// FileHandle. Copies share the handle; slicing never copies bytes and never
// reaches outside the slice: a range that does not lie within it is an error
// value, so offsets taken from file contents cannot read past a file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarlen/common/byte_count.h"
#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"

namespace zelkor::quarlen {

class FileSlice final : public FileHandle {
 public:
  // An empty slice over an empty buffer.
  FileSlice();
  static FileSlice empty() { return FileSlice(); }
  // Over the whole of a byte buffer; the vector is moved, not copied.
  explicit FileSlice(std::vector<uint8_t> bytes);
  explicit FileSlice(std::string bytes);
  explicit FileSlice(SharedBytes bytes);
  // Over the whole handle, 0..handle->len().
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);

  // end - start, and 0 when start exceeds end.
  size_t len() const override { return start_ < end_ ? end_ - start_ : 0; }
  ByteCount num_bytes() const { return {len()}; }
  const std::shared_ptr<const FileHandle>& handle() const { return data_; }
  ByteRange range() const { return {start_, end_}; }

  // The first `mid` bytes and the rest.
  IoResult<std::pair<FileSlice, FileSlice>> split(size_t mid) const;
  // Everything but the last n bytes, and the last n bytes.
  IoResult<std::pair<FileSlice, FileSlice>> split_from_end(size_t n) const;
  IoResult<FileSlice> slice_to(size_t n) const { return sub_slice({0, n}); }
  // Bytes a..b of this slice.
  IoResult<FileSlice> sub_slice(ByteRange relative) const;
  IoResult<FileSlice> slice_from_offset(size_t from) const { return sub_slice({from, len()}); }
  IoResult<FileSlice> slice_last(size_t n) const;

  // Bytes a..b of this slice, read through the handle. An end past the slice
  // is refused with "end of requested range exceeds the fileslice length".
  IoResult<SharedBytes> read_bytes_slice(ByteRange relative) const;
  IoResult<SharedBytes> read_all_bytes() const { return read_bytes_slice({0, len()}); }

  IoResult<SharedBytes> read_bytes(ByteRange range) const override { return read_bytes_slice(range); }
  // Holds its own copy of the slice: it may outlive this object.
  std::future<IoResult<SharedBytes>> read_bytes_async(ByteRange range) const override;
  // FileSlice(<the handle's debug form>, start..end)
  std::string debug() const override;

 private:
  FileSlice(std::shared_ptr<const FileHandle> data, ByteRange range)
      : data_(std::move(data)), start_(range.start), end_(range.end) {}
  // The handle's range of a read of bytes a..b of this slice.
  IoResult<ByteRange> read_range(ByteRange relative) const;

  std::shared_ptr<const FileHandle> data_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace zelkor::quarlen
