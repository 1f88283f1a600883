#pragma once
// The file layer: every durable I/O of the storage engine goes through the
// file system `file_system()` returns, so that a test can put a
// fault-injecting one underneath and simulate a failing disk or a power cut.
// Every failure is one OsError, the operating-system error number; each
// caller words its own message around `text()`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace zelkor::storage {

// The code of an OsError for a file that was to be a regular file and is
// something else (a FIFO, a device, a socket); no errno says that.
inline constexpr int kNotRegularFile = -1;

struct OsError {
  int code = 0;
  // The operating-system text of `code` ("not a regular file" for
  // kNotRegularFile).
  std::string text() const;
  bool operator==(const OsError&) const = default;
};

template <class T>
using IoResult = common::Result<T, OsError>;

// An open file. Positioned reads may run on several threads at once; the
// other calls are serialised by the file's owner.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `n` bytes at `offset`; fewer only at end of file.
  virtual IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) const = 0;
  // Reads from `offset` into the buffers in turn, as one read_at of their
  // joined length would: the bytes read, fewer only at end of file. By
  // default one read_at per buffer; the operating system's file does it in
  // one call.
  virtual IoResult<size_t> read_vector_at(uint64_t offset, std::span<const std::span<char>> buffers) const;
  // Writes all of `data` at `offset`; a write that makes no progress is EIO.
  virtual IoResult<void> write_at(uint64_t offset, common::BytesView data) = 0;
  // Makes the file's bytes and length durable.
  virtual IoResult<void> sync() = 0;
  // Makes the file's bytes durable, and its length only where a read needs
  // it (fdatasync): enough after overwriting bytes within a length already
  // made durable, and cheaper, as no metadata need be written.
  virtual IoResult<void> sync_data() { return sync(); }
  // Asks the system to start writing out the range so that a later sync
  // has less to wait for. A hint: nothing is durable until sync returns.
  virtual void start_writeback(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }
  virtual IoResult<void> truncate(uint64_t length) = 0;
  virtual IoResult<uint64_t> size() const = 0;
  // Closes now and reports the error (a failed close can mean lost writes);
  // destroying an open file closes it silently.
  virtual IoResult<void> close() = 0;
};

enum class OpenMode : uint8_t {
  Read,            // an existing file, read only
  // An existing regular file, read only, reached without following a link
  // at its name and without blocking on what is no file (a FIFO opens at
  // once): ELOOP for a link, EISDIR for a directory, kNotRegularFile for
  // any other kind. What the store reads of its own files opens this way.
  ReadRegular,
  ReadWrite,       // an existing file
  CreateNew,       // created empty; EEXIST when it exists
  CreateTruncate,  // created, or emptied when it exists
};

struct DirEntry {
  std::string name;
  bool directory = false;
  bool regular = false;
};

struct FileInfo {
  bool directory = false;
  bool regular = false;
  uint64_t size = 0;
  // Which file it is: the same pair names the same file, whatever its
  // path, for as long as it exists.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// A directory held open. The names handed to it are looked up in the
// directory that was opened, wherever it has been moved or renamed since
// (openat, renameat, unlinkat, fstatat): a step taken through it cannot
// land in another directory put at the old name meanwhile. Symbolic links
// are never followed at the name given.
class DirectoryHandle {
 public:
  virtual ~DirectoryHandle() = default;
  // The path it was opened by: for messages, and for a test file system's
  // bookkeeping. It may name something else by now.
  virtual const std::filesystem::path& path() const = 0;
  // The directory itself.
  virtual IoResult<FileInfo> status() const = 0;
  // ENOENT when absent.
  virtual IoResult<FileInfo> status(std::string_view name) const = 0;
  virtual IoResult<std::unique_ptr<File>> open(std::string_view name, OpenMode mode) const = 0;
  // ENOTDIR when `name` is not a directory (a link to one included).
  virtual IoResult<std::unique_ptr<DirectoryHandle>> open_directory(std::string_view name) const = 0;
  // EEXIST when it exists.
  virtual IoResult<void> create_directory(std::string_view name) const = 0;
  // Renames within this directory, replacing `to` atomically; durable once
  // the directory is synced. `from` may name a file in a directory under
  // this one ("sub/name").
  virtual IoResult<void> rename(std::string_view from, std::string_view to) const = 0;
  // Removes a file, a link or an empty directory.
  virtual IoResult<void> remove(std::string_view name) const = 0;
  // The entries but "." and "..", in no particular order.
  virtual IoResult<std::vector<DirEntry>> list() const = 0;
  // Makes the entries created, renamed or removed in it durable.
  virtual IoResult<void> sync() const = 0;
  // A path that reaches this directory, wherever it stands now, for code
  // that can only be handed a path (where the system offers one; else the
  // path it was opened by).
  virtual std::filesystem::path reaching_path() const { return path(); }
};

// Held for as long as it lives; another holder fails with EWOULDBLOCK.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual IoResult<std::unique_ptr<File>> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // Replaces `to` atomically; durable once the directory is synced.
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file or an empty directory.
  virtual IoResult<void> remove(const std::filesystem::path& path) = 0;
  // EEXIST when it exists.
  virtual IoResult<void> create_directory(const std::filesystem::path& path) = 0;
  // The entries of `dir` but "." and "..", in no particular order.
  virtual IoResult<std::vector<DirEntry>> list(const std::filesystem::path& dir) = 0;
  // Makes the entries created, renamed or removed in `dir` durable.
  virtual IoResult<void> sync_directory(const std::filesystem::path& dir) = 0;
  // An exclusive lock on `path` (created if absent), without waiting.
  virtual IoResult<std::unique_ptr<FileLock>> lock(const std::filesystem::path& path) = 0;
  // ENOENT when absent. Symbolic links are not followed.
  virtual IoResult<FileInfo> status(const std::filesystem::path& path) = 0;
  // The directory at `path`, held open (a link on the way is followed).
  virtual IoResult<std::unique_ptr<DirectoryHandle>> open_directory(const std::filesystem::path& path) = 0;
};

// The operating system's file system.
FileSystem& posix_file_system();
// The file system the engine uses: the operating system's, unless a test
// installed another. Installing is not synchronised with engine threads, so
// a test installs before opening anything and uninstalls after closing.
FileSystem& file_system();
// Installs `fs` (nullptr: the operating system's again) and returns the one
// it replaces.
FileSystem* install_file_system(FileSystem* fs);

// Helpers over file_system().

// Removes `path` and, when it is a directory, everything under it.
IoResult<void> remove_tree(const std::filesystem::path& path);
// Removes `name` in `dir` and, when it is a directory, everything under it,
// each step through the directories held open, never following a link.
IoResult<void> remove_tree(const DirectoryHandle& dir, std::string_view name);
// Whether `name` exists in `dir` (a dangling symbolic link counts).
IoResult<bool> exists_in(const DirectoryHandle& dir, std::string_view name);
// Whether `path` exists (a dangling symbolic link counts).
IoResult<bool> path_exists(const std::filesystem::path& path);
// Reads up to `n` bytes at `offset` into `out`, resized to what was read.
IoResult<void> read_into(const File& file, uint64_t offset, size_t n, common::Bytes& out);

}  // namespace zelkor::storage
