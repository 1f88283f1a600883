/*
 * Implements slices as a shared handle plus a start and an end in that handle's own offsets.
 * Constructors funnel into the one that takes a handle, and each range given by a caller is
 * relative to the slice and is translated before the handle is read. Failures come back as error
 * values.
 */
#include "quarlen/common/file_slice.h"

#include <fmt/format.h>

namespace zelkor::quarlen {

FileSlice::FileSlice() : FileSlice(SharedBytes()) {}

FileSlice::FileSlice(std::vector<uint8_t> bytes) : FileSlice(SharedBytes(std::move(bytes))) {}

FileSlice::FileSlice(std::string bytes) : FileSlice(SharedBytes(std::move(bytes))) {}

FileSlice::FileSlice(SharedBytes bytes) : FileSlice(std::make_shared<const SharedBytes>(std::move(bytes))) {}

// data_ is declared before end_ and so is initialised first, which lets end_ ask it for its
// length. The handle must not be null.
FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : data_(std::move(handle)), end_(data_->len()) {}

IoResult<FileSlice> FileSlice::sub_slice(ByteRange relative) const {
  // The result is in handle offsets: bytes 10..30 of a slice at 100..200 become 110..130. Slices
  // of slices therefore point straight at the handle and do not nest.
  ByteRange r = ZK_TRY(checked_sub_range({start_, end_}, relative));
  return FileSlice(data_, r);
}

IoResult<std::pair<FileSlice, FileSlice>> FileSlice::split(size_t mid) const {
  FileSlice left = ZK_TRY(sub_slice({0, mid}));
  FileSlice right = ZK_TRY(sub_slice({mid, len()}));
  return std::pair{std::move(left), std::move(right)};
}

IoResult<std::pair<FileSlice, FileSlice>> FileSlice::split_from_end(size_t n) const {
  // Must come before the subtraction, which is unsigned and would wrap for a larger n.
  if (n > len()) return io_fail(IoErrorKind::InvalidInput, "assertion failed: start <= orig_range.end");
  return split(len() - n);
}

IoResult<FileSlice> FileSlice::slice_last(size_t n) const {
  if (n > len()) return io_fail(IoErrorKind::InvalidInput, "assertion failed: start <= orig_range.end");
  return sub_slice({len() - n, len()});
}

IoResult<ByteRange> FileSlice::read_range(ByteRange relative) const {
  // Checked first so that the message can name both lengths; a start beyond the end is left to
  // checked_sub_range.
  if (relative.end > len()) {
    return io_fail(IoErrorKind::InvalidInput,
                   fmt::format("end of requested range exceeds the fileslice length ({} > {})", relative.end, len()));
  }
  return checked_sub_range({start_, end_}, relative);
}

IoResult<SharedBytes> FileSlice::read_bytes_slice(ByteRange relative) const {
  ByteRange r = ZK_TRY(read_range(relative));
  return data_->read_bytes(r);
}

std::future<IoResult<SharedBytes>> FileSlice::read_bytes_async(ByteRange range) const {
  // Deferred: nothing is read until the future is waited on, and then on the waiting thread. A bad
  // range also surfaces only there.
  return std::async(std::launch::deferred, [self = *this, range]() -> IoResult<SharedBytes> {
    ByteRange r = ZK_TRY(self.read_range(range));
    return self.data_->read_bytes_async(r).get();
  });
}

std::string FileSlice::debug() const { return fmt::format("FileSlice({}, {}..{})", data_->debug(), start_, end_); }

}  // namespace zelkor::quarlen
