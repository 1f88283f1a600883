/*
 * Wraps the system calls one for one: a failing return becomes an IoError made from errno,
 * anything else the call's value. Nothing here loops, so an interrupted call or a partial transfer
 * goes back to the caller as it came.
 */
#include "quarlen/directory/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zelkor::quarlen {
namespace {

// Call it straight after the failing call, since another call in between may overwrite errno.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

IoResult<int> FileOps::open(const std::filesystem::path& path, int flags, mode_t mode) const {
  // O_CLOEXEC is added here so that the descriptor does not pass into a program started with exec.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  return fd;
}

// May take fewer bytes than given: if 4096 of 8192 are written, the caller passes the remaining
// 4096 again.
IoResult<size_t> FileOps::write(int fd, std::span<const uint8_t> buf) const {
  ssize_t n = ::write(fd, buf.data(), buf.size());
  if (n < 0) return last_error();
  return static_cast<size_t>(n);
}

// Zero for a non-empty buffer means the end of the file, not an error.
IoResult<size_t> FileOps::read(int fd, std::span<uint8_t> buf) const {
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n < 0) return last_error();
  return static_cast<size_t>(n);
}

IoResult<void> FileOps::fdatasync(int fd) const {
  if (::fdatasync(fd) != 0) return last_error();
  return {};
}

IoResult<void> FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

IoResult<void> FileOps::unlink(const std::filesystem::path& path) const {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

IoResult<struct stat> FileOps::stat(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return st;
}

IoResult<struct stat> FileOps::fstat(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return st;
}

IoResult<void> FileOps::flock(int fd, int operation) const {
  if (::flock(fd, operation) != 0) return last_error();
  return {};
}

// The result is dropped, so a writer learns whether its data was stored from fdatasync, called
// before this.
void FileOps::close(int fd) const { ::close(fd); }

std::shared_ptr<const FileOps> FileOps::os() {
  // Never destroyed: a thread that outlives static destruction may still
  // close a descriptor through it.
  static const auto* ops = new std::shared_ptr<const FileOps>(std::make_shared<const FileOps>());
  return *ops;
}

}  // namespace zelkor::quarlen
