#pragma once
// For tests of the log's reader: a log held in memory, read through the
// file layer's face, and one op as replay hands it over.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "storage/base/format.h"
#include "storage/wal_format.h"

namespace zelkor::storage {

struct Applied {
  uint64_t seq;
  Op op;
  bool operator==(const Applied&) const = default;
};

class MemoryLog final : public File {
 public:
  // At most `budget` bytes can be read: a reader that reads more gets an
  // Io error at once instead of running for minutes.
  explicit MemoryLog(BytesView bytes, uint64_t budget = UINT64_MAX) : bytes_(bytes), budget_(budget) {}
  const File& fd() const { return *this; }
  uint64_t bytes_read() const { return read_; }

  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) const override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t got = std::min<uint64_t>(n, bytes_.size() - offset);
    if (budget_ - read_ < got) return common::fail(OsError{EIO});
    std::memcpy(buf, bytes_.data() + offset, got);
    read_ += got;
    return got;
  }
  IoResult<void> write_at(uint64_t, BytesView) override { return common::fail(OsError{EBADF}); }
  IoResult<void> sync() override { return {}; }
  IoResult<void> truncate(uint64_t) override { return common::fail(OsError{EBADF}); }
  IoResult<uint64_t> size() const override { return bytes_.size(); }
  IoResult<void> close() override { return {}; }

 private:
  Bytes bytes_;
  const uint64_t budget_;
  mutable uint64_t read_ = 0;
};

}  // namespace zelkor::storage
