#pragma once
// Primitives shared by every file of the storage engine: the error type, the
// bounds-checked little-endian reader, the checksum, atomic publication of a
// whole file and the crash-test park points.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "common/sha256.h"
#include "storage/base/file.h"

namespace zelkor::storage {

using common::Bytes;
using common::BytesView;
// checksum64(bytes): first 8 bytes of SHA-256, read little-endian. Every
// stored checksum of the engine covers all bytes before it in its record.
using common::checksum64;

// The one error type of the storage engine. Kinds are numbered 0..5 in this
// order; display() gives "<kind>: <message>".
struct FormatError {
  enum class Kind : uint8_t {
    Corrupt = 0,      // bad magic, checksum, truncation, impossible counts
    Unsupported = 1,  // unknown format version or op tag
    Io = 2,           // any operating-system failure
    Invalid = 3,      // bad arguments from the caller
    Locked = 4,       // directory held by another process
    Stale = 5,        // displayed only; nothing returns it
  };

  Kind kind = Kind::Corrupt;
  std::string message;

  static FormatError corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
  static FormatError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static FormatError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static FormatError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static FormatError locked(std::string m) { return {Kind::Locked, std::move(m)}; }
  static FormatError stale(std::string m) { return {Kind::Stale, std::move(m)}; }

  // "corrupt", "unsupported", "io", "invalid", "locked", "stale".
  static std::string_view kind_name(Kind k);
  // "corrupt: {message}" and so on.
  std::string display() const;

  bool operator==(const FormatError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FormatError& e);

template <class T>
using Result = common::Result<T, FormatError>;
using Status = Result<void>;

// Text of an operating-system error number, as inserted into Io messages.
std::string os_error_text(int err);

// A reader over borrowed bytes that never reads past them. Every short read
// fails with Corrupt "truncated: need {n} bytes at offset {pos}, {remain}
// remain" and leaves the position unchanged; offsets count from the start of
// the bytes the cursor was made over.
class Cursor {
 public:
  explicit Cursor(BytesView data) : data_(data) {}

  Result<uint8_t> u8();
  Result<uint16_t> u16();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  // A u32 length L, then L bytes, copied.
  Result<Bytes> vec();
  // n bytes, borrowed from the underlying buffer.
  Result<BytesView> take(uint64_t n);

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  size_t size() const { return data_.size(); }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  FormatError truncated(uint64_t need) const;

  BytesView data_;
  size_t pos_ = 0;
};

// Every file the system writes for itself (the store's CURRENT, manifests,
// log marks and directory logs, the index checkpoint's files) is read
// through these: opened as OpenMode::ReadRegular, so that a link, a FIFO,
// a device or a folder found at its name is refused at once, and read no
// further than `max_bytes`, the most a file of its kind holds, so that a
// huge file (a sparse one costs no disk) is refused before anything is
// allocated. The errors are those of the open (see ReadRegular), EFBIG for
// a file past `max_bytes` (when opened, or grown so while read), ENOMEM
// for one larger than memory, for the caller to word in its own message
// ("read CURRENT {path}: {os text}" and so on).
inline constexpr uint64_t kNoReadLimit = UINT64_MAX;

// The whole file.
IoResult<Bytes> read_own_file(const std::filesystem::path& path, uint64_t max_bytes);
// The same for the file `name` in the directory held open.
IoResult<Bytes> read_own_file(const DirectoryHandle& dir, std::string_view name, uint64_t max_bytes);
// The file from its start to its end, handed to `take` piece by piece;
// ECANCELED once `take` returns false.
IoResult<void> read_own_file(const std::filesystem::path& path, uint64_t max_bytes,
                             const std::function<bool(BytesView)>& take);

// fsyncs a directory so that renames and removals inside it are durable.
// Fails with Io "sync directory {dir}: {os text}".
Status sync_directory(const std::filesystem::path& dir);
// The same for the directory held open (named by the path it was opened by).
Status sync_directory(const DirectoryHandle& dir);

// Syncs the directory that holds `path` (the working directory for a bare
// name), so that its name there is durable.
Status sync_parent_directory(const std::filesystem::path& path);

// Creates `dir` and any missing parents, syncing the parent of each one it
// creates, so the new directories survive a power cut.
// Io: "create {dir}: {os text}".
Status create_directories_durably(const std::filesystem::path& dir);

// `dir` made absolute against the working directory of the moment: the
// name a call (or a whole open database) uses throughout, so that a change
// of working directory meanwhile, on any thread, cannot send its files
// elsewhere. Io: "resolve {dir}: {os text}".
Result<std::filesystem::path> absolute_directory(const std::filesystem::path& dir);
// The existing `dir` by its one name: absolute, every symbolic link
// followed, no ".", ".." or repeated slash. Io: "resolve {dir}: {os text}".
Result<std::filesystem::path> resolved_directory(const std::filesystem::path& dir);

// A directory as a store found it at open: its name, by which the store
// names every file it writes, and which directory stood there (device and
// inode), held open together with the directory that held it. A store
// whose directory is moved or replaced while open must not write by that
// name any more: another store may stand there now, and the moved one
// would find, at its new place, a log its mark no longer matches. So each
// write by name is preceded by check(); files already open go on being
// written, as they follow the directory. Between the check and a write
// by name a move can still slip in: the steps that must not land in
// another directory (removing, pruning, publishing a file's last rename)
// go through handle() instead, which reaches the directory opened
// wherever it is; those beside it (a checkpoint next to the store) go
// through parent(), each after check_in_parent().
class OpenedDirectory {
 public:
  // Io "open {dir}: {os text}", or "open {dir}: not a directory".
  static Result<OpenedDirectory> take(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }
  // The directory, held open since take().
  const DirectoryHandle& handle() const { return *handle_; }
  // The directory that held it at take(), held open, and its name there.
  // REQUIRES: has_parent() (false for the root, and for a parent the
  // process may not read).
  bool has_parent() const { return parent_ != nullptr; }
  const DirectoryHandle& parent() const { return *parent_; }
  const std::string& name() const { return name_; }

  // Succeeds while the directory taken still stands at path(). Else Io
  // "{what} not written: {dir} is no longer the directory the store
  // opened ({moved or replaced, or the os text})".
  Status check(std::string_view what) const;
  // Succeeds while parent() still holds the directory taken under name(),
  // wherever the parent itself has been moved: made immediately before
  // each step that names a file beside the directory. Fails as check().
  Status check_in_parent(std::string_view what) const;

 private:
  OpenedDirectory(std::filesystem::path path, FileInfo info, std::shared_ptr<const DirectoryHandle> handle,
                  std::shared_ptr<const DirectoryHandle> parent, std::string name)
      : path_(std::move(path)),
        device_(info.device),
        inode_(info.inode),
        handle_(std::move(handle)),
        parent_(std::move(parent)),
        name_(std::move(name)) {}

  Status held(std::string_view what, const IoResult<FileInfo>& found) const;

  std::filesystem::path path_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  std::shared_ptr<const DirectoryHandle> handle_;
  std::shared_ptr<const DirectoryHandle> parent_;  // null for the root
  std::string name_;
};

// The temporary name a publication of `target` writes first:
// "{parent}/.{file name}.tmp.{pid}".
Result<std::filesystem::path> publish_temp_path(const std::filesystem::path& target);
// Whether `name` has the form of such a temporary name, ".{name}.tmp.{pid}".
bool is_publish_temp_name(std::string_view name);

// Sink handed to a streamed publication's writer; writes go to the temporary
// file. A failed write returns Io whose message is the operating-system text.
class PublishSink {
 public:
  explicit PublishSink(File& file) : file_(file) {}
  // Appends `bytes` after the furthest byte written so far.
  Status write(BytesView bytes) { return write_at(written_, bytes); }
  // Writes `bytes` at `offset`; the file is whole once every range up to
  // written() has been written.
  Status write_at(uint64_t offset, BytesView bytes);
  // The end of the furthest range written.
  uint64_t written() const { return written_; }
  // Starts writing out a range already written (a hint; see File).
  void start_writeback(uint64_t offset, uint64_t length) { file_.start_writeback(offset, length); }

 private:
  File& file_;
  uint64_t written_ = 0;
};

// Makes `target` hold exactly `bytes`, atomically with respect to readers and
// crashes: write ".{name}.tmp.{pid}" beside it, fsync, rename over the target,
// fsync the directory. Errors are Io: "publish {target}: no parent
// directory", "publish: no file name", "publish {target}: {os text}". On any
// failure before the rename the temporary file is removed and the target is
// untouched. A failed directory sync after the rename is reported too (the
// new contents may not survive a crash, so callers must not delete what the
// publication replaces); the target then already holds the new bytes.
Status publish_atomic(const std::filesystem::path& target, BytesView bytes);

// As publish_atomic; with a stage name S it parks (ZELKOR_V2_PLACE_PARK) at
// "FAIL_AFTER_{S}_WRITE" after the bytes are written and at
// "FAIL_AFTER_{S}_FSYNC" after the fsync, before the rename.
Status publish_atomic_staged(const std::filesystem::path& target, BytesView bytes,
                             std::optional<std::string_view> stage);
// The same for the file `name` in the directory held open, wherever it is.
Status publish_atomic_staged(const DirectoryHandle& dir, std::string_view name, BytesView bytes,
                             std::optional<std::string_view> stage);

// The staged publication with the contents produced by `write` into the
// temporary file (for files too large to assemble in memory). An Io error
// from the sink becomes "publish {target}: {os text}"; any other error
// returned by `write` is passed through. Either way the temporary file is
// removed and the target untouched.
Status publish_atomic_writer_staged(const std::filesystem::path& target,
                                    std::optional<std::string_view> stage,
                                    const std::function<Status(PublishSink&)>& write);
// The same for the file `name` in the directory held open: every step,
// the last rename and the directory's sync included, reaches that
// directory wherever it has been moved. Messages name its path as opened.
Status publish_atomic_writer_staged(const DirectoryHandle& dir, std::string_view name,
                                    std::optional<std::string_view> stage,
                                    const std::function<Status(PublishSink&)>& write);

// Where a park point leaves its marker: a directory by its path, or one
// held open, wherever it is.
class ParkDirectory {
 public:
  // Implicit, so that a caller passes either.
  ParkDirectory(const std::filesystem::path& path) : path_(&path) {}
  ParkDirectory(const DirectoryHandle& handle) : handle_(&handle) {}
  const std::filesystem::path* path() const { return path_; }
  const DirectoryHandle* handle() const { return handle_; }

 private:
  const std::filesystem::path* path_ = nullptr;
  const DirectoryHandle* handle_ = nullptr;
};

// Crash-test park point: returns at once unless environment variable `var`
// equals `point` exactly. Otherwise writes the marker file `point` in `dir`
// holding "1" and sleeps in 20 ms steps until that file is gone (a
// directory that cannot be opened takes no marker, and the thread goes
// on). The variable is read at every call. Never fails.
void crash_park(std::string_view var, ParkDirectory dir, std::string_view point);

}  // namespace zelkor::storage
