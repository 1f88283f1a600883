/*
 * Turns errno values and caller-supplied messages into one immutable payload and renders it as
 * display or debug text. Both renderers pick their form by the stored number: non-zero means an
 * operating-system error, zero means the message is used. The kind is fixed at construction, while
 * the system's text is looked up again at each rendering.
 */
#include "quarlen/common/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quarlen/common/debug_text.h"

namespace zelkor::quarlen {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; without it control
  // would run off the end.
  return "Other";
}

IoErrorKind io_error_kind_from_errno(int os_errno) {
  switch (os_errno) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK has the same value on Linux, so a case of its own would be a duplicate label.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    // Numbers without a case lose only their kind: from_errno still keeps EIO's 5, and both texts
    // print it.
    default: return IoErrorKind::Other;
  }
}

IoError::IoError(IoErrorKind kind, std::string message)
    : repr_(std::make_shared<const Repr>(Repr{kind, std::move(message), 0})) {}

IoError IoError::from_errno(int os_errno) {
  // The message stays empty because the texts come from the number. Zero would therefore yield
  // kind Other with an empty display text.
  return IoError(std::make_shared<const Repr>(Repr{io_error_kind_from_errno(os_errno), {}, os_errno}));
}

std::string IoError::to_string() const {
  if (repr_->os_errno != 0) return fmt::format("{} (os error {})", std::strerror(repr_->os_errno), repr_->os_errno);
  return repr_->message;
}

std::string IoError::debug() const {
  if (repr_->os_errno != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", repr_->os_errno, io_error_kind_name(repr_->kind),
                       debug_quoted(std::strerror(repr_->os_errno)));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(repr_->kind), debug_quoted(repr_->message));
}

}  // namespace zelkor::quarlen
