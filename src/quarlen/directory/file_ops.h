#pragma once
// FileOps: the operating-system calls through which the on-disk directory
// touches its folder, one virtual each, so that a test can record their
// order or make one of them fail. Each is a single call: retrying an
// interrupted one is the caller's decision. Errors carry the system's error
// number.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "quarlen/common/io_error.h"

namespace zelkor::quarlen {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // open(2); the descriptor is closed with `close`.
  virtual IoResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) const;
  virtual IoResult<size_t> write(int fd, std::span<const uint8_t> buf) const;
  virtual IoResult<size_t> read(int fd, std::span<uint8_t> buf) const;
  virtual IoResult<void> fdatasync(int fd) const;
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  virtual IoResult<void> unlink(const std::filesystem::path& path) const;
  // stat(2), following symbolic links.
  virtual IoResult<struct stat> stat(const std::filesystem::path& path) const;
  virtual IoResult<struct stat> fstat(int fd) const;
  virtual IoResult<void> flock(int fd, int operation) const;
  virtual void close(int fd) const;

  // The real calls.
  static std::shared_ptr<const FileOps> os();
};

// An open descriptor, closed through its FileOps when destroyed.
class OwnedFd {
 public:
  OwnedFd() = default;
  OwnedFd(std::shared_ptr<const FileOps> ops, int fd) : ops_(std::move(ops)), fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : ops_(std::move(other.ops_)), fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = std::move(other.ops_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ops_->close(fd_);
    fd_ = -1;
  }

 private:
  std::shared_ptr<const FileOps> ops_;
  int fd_ = -1;
};

}  // namespace zelkor::quarlen
