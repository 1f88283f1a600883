#pragma once
// IoError: the full-text engine's I/O error, the error of every byte source,
// writer and decoder below the engine error (QuarlenError). A kind with either
// a message or an operating-system error number. The payload sits behind a
// shared handle: copies are cheap, and several holders (a directory error, an
// engine error, a deserialization error) may report the same I/O error.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"  // ZK_TRY / ZK_CHECK for IoResult

namespace zelkor::quarlen {

enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// "NotFound", "InvalidData", ...
std::string_view io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  // A kind with a message of our own (or of the format being read).
  IoError(IoErrorKind kind, std::string message);
  // An operating-system error; the kind is derived from the number.
  static IoError from_errno(int os_errno);

  IoErrorKind kind() const { return repr_->kind; }
  // The message given at construction; empty for an operating-system error.
  const std::string& message() const { return repr_->message; }
  // The operating-system error number, 0 when the error carries a message.
  int os_errno() const { return repr_->os_errno; }

  // Display text: the message, or "<strerror> (os error N)".
  std::string to_string() const;
  // Debug text: Custom { kind: InvalidData, error: "..." } or
  // Os { code: 2, kind: NotFound, message: "..." }.
  std::string debug() const;

  // The same shared payload (not merely equal texts).
  bool same_as(const IoError& other) const { return repr_ == other.repr_; }

 private:
  struct Repr {
    IoErrorKind kind;
    std::string message;
    int os_errno = 0;
  };
  explicit IoError(std::shared_ptr<const Repr> repr) : repr_(std::move(repr)) {}
  std::shared_ptr<const Repr> repr_;
};

IoErrorKind io_error_kind_from_errno(int os_errno);

template <class T>
using IoResult = std::expected<T, IoError>;

[[nodiscard]] inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError(kind, std::move(message)));
}

// The texts shared by every reader of fixed-width data.
inline constexpr std::string_view kFailedToFillWholeBuffer = "failed to fill whole buffer";
[[nodiscard]] inline std::unexpected<IoError> unexpected_eof() {
  return io_fail(IoErrorKind::UnexpectedEof, std::string(kFailedToFillWholeBuffer));
}

}  // namespace zelkor::quarlen
