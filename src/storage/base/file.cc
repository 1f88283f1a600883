/*
 * Carries out file and directory operations through POSIX calls, reporting a failed call as an
 * OsError that holds its errno. Callers get a FileSystem from file_system(), either the installed
 * one or the process-wide Posix one. The Posix open, open_directory and lock return objects that
 * each own one descriptor and close it when destroyed. PosixFileSystem takes whole paths, while
 * PosixDirectory resolves names against a directory it holds open. Both pass a newly opened file
 * through only_regular, and reads and writes loop because the system may transfer less than was
 * asked.
 */
#include "storage/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>

#include <fmt/format.h>

namespace zelkor::storage {

namespace fs = std::filesystem;
using common::fail;

std::string OsError::text() const {
  // only_regular sets this code itself, so it gets its text here before the rest are looked up as
  // system errors.
  if (code == kNotRegularFile) return "not a regular file";
  return std::error_code(code, std::system_category()).message();
}

namespace {

// Must run before any other call that can overwrite errno, which is why error paths that still
// have to close something save its result first.
OsError last_error() { return OsError{errno}; }

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // A count below n means the file ended, not that the read was cut short. With n = 100 and 60
  // bytes left, one pread may give 60, the next gives 0, and 60 is returned.
  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) const override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  IoResult<size_t> read_vector_at(uint64_t offset, std::span<const std::span<char>> buffers) const override {
    std::vector<iovec> iov;
    iov.reserve(buffers.size());
    for (const auto& b : buffers) {
      // With empty buffers dropped, each preadv asks for at least one byte, so a return of 0 can
      // only mean end of file.
      if (!b.empty()) iov.push_back(iovec{b.data(), b.size()});
    }
    size_t got = 0, first = 0;
    while (first < iov.size()) {
      // preadv refuses more than IOV_MAX buffers in one call; the remainder waits for a later
      // round.
      const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
      const ssize_t r = ::preadv(fd_, iov.data() + first, count, static_cast<off_t>(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
      // Past the buffers filled whole; a partly filled one goes on from
      // where the read stopped.
      for (size_t n = static_cast<size_t>(r); first < iov.size() && n > 0;) {
        // For buffers of 4 and 8 bytes and a read of 6, the first is passed whole and n drops to
        // 2. The second then starts 2 bytes further on with 6 left to fill.
        if (n >= iov[first].iov_len) {
          n -= iov[first].iov_len;
          ++first;
        } else {
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
          iov[first].iov_len -= n;
          n = 0;
        }
      }
    }
    return got;
  }

  // Returns success only once all of data is handed to the system. On an error, a leading part may
  // already be written, and the caller is not told how much.
  IoResult<void> write_at(uint64_t offset, common::BytesView data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_error());
      }
      // A write that makes no progress would otherwise repeat forever.
      if (n == 0) return fail(OsError{EIO});
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // Only asks the kernel to begin writing out the range and drops the result; durability still
  // depends on a later sync or sync_data.
  void start_writeback(uint64_t offset, uint64_t length) override {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }
  IoResult<void> sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return fail(last_error());
    }
    return {};
  }

  // Unlike sync, may leave out metadata that is not needed to read the data back, such as the
  // modification time; a changed file size is still flushed.
  IoResult<void> sync_data() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return fail(last_error());
    }
    return {};
  }

  IoResult<void> truncate(uint64_t length) override {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return fail(last_error());
    }
    return {};
  }

  IoResult<uint64_t> size() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(last_error());
    return static_cast<uint64_t>(st.st_size);
  }

  IoResult<void> close() override {
    const int fd = fd_;
    // Cleared before the result is known, so the destructor does not close the number again, even
    // after a failed close, when it may already belong to another file. A second close() call
    // finds -1 and succeeds.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return fail(last_error());
    return {};
  }

 private:
  int fd_;
};

// The entries of `d` but "." and ".."; closes it.
IoResult<std::vector<DirEntry>> read_entries(DIR* d) {
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset each round because the fstatat below may have left a value behind.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR, e->d_type == DT_REG};
    // Some file systems do not report the type with the name, so it is looked up. Links are not
    // followed, so a link is neither directory nor regular, as with DT_LNK. If the lookup fails,
    // the entry is still listed with both flags false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.directory = S_ISDIR(st.st_mode);
        entry.regular = S_ISREG(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(OsError{err});
  return out;
}

int open_flags(OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    // O_NONBLOCK lets a FIFO's open return; cleared once the file is known
    // regular (see only_regular).
    case OpenMode::ReadRegular: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    // O_EXCL makes the open fail with EEXIST when the name is already taken, even by a dangling
    // link.
    case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  return flags;
}

// `fd`, opened in `mode`, when that mode takes only a regular file and it
// is one, with O_NONBLOCK cleared; else it is closed and the error given.
IoResult<int> only_regular(int fd, OpenMode mode) {
  // The other modes return the descriptor unchecked; sync_directory relies on this to open a
  // directory with OpenMode::Read.
  if (mode != OpenMode::ReadRegular) return fd;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  } else {
    // The current flags are read first so that only O_NONBLOCK is dropped and the others stay as
    // they were.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err == 0) return fd;
  ::close(fd);
  return fail(OsError{err});
}

FileInfo info_of(const struct stat& st) {
  return FileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size),
                  static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// `dir` (a descriptor, or AT_FDCWD with a path) opened as a directory.
IoResult<int> open_directory_fd(int dir, const char* name, bool follow) {
  // O_DIRECTORY makes the open itself fail on anything but a directory, so no separate type check
  // is needed afterwards.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A link where a directory is wanted is not one.
    if (errno == ELOOP) return fail(OsError{ENOTDIR});
    return fail(last_error());
  }
  return fd;
}

// Works relative to the open descriptor, so its operations stay with the same directory even if
// that is renamed or its old path comes to name another one. path_ is only the name it was opened
// by and is not updated.
class PosixDirectory final : public DirectoryHandle {
 public:
  PosixDirectory(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixDirectory() override { ::close(fd_); }

  const fs::path& path() const override { return path_; }

  IoResult<FileInfo> status() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(last_error());
    return info_of(st);
  }

  IoResult<FileInfo> status(std::string_view name) const override {
    struct stat st {};
    // The name is copied into a string because a string_view need not end in the NUL that the
    // system call expects.
    if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
    return info_of(st);
  }

  IoResult<std::unique_ptr<File>> open(std::string_view name, OpenMode mode) const override {
    const std::string n(name);
    int fd;
    do {
      // O_NOFOLLOW applies in every mode here, so a name that is a link fails to open.
      // PosixFileSystem::open refuses links for ReadRegular and, through O_EXCL, for CreateNew.
      fd = ::openat(fd_, n.c_str(), open_flags(mode) | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_error());
    fd = ZK_TRY(only_regular(fd, mode));
    return std::unique_ptr<File>(new PosixFile(fd));
  }

  IoResult<std::unique_ptr<DirectoryHandle>> open_directory(std::string_view name) const override {
    const std::string n(name);
    const int fd = ZK_TRY(open_directory_fd(fd_, n.c_str(), /*follow=*/false));
    return std::unique_ptr<DirectoryHandle>(new PosixDirectory(path_ / n, fd));
  }

  IoResult<void> create_directory(std::string_view name) const override {
    if (::mkdirat(fd_, std::string(name).c_str(), 0777) != 0) return fail(last_error());
    return {};
  }

  IoResult<void> rename(std::string_view from, std::string_view to) const override {
    if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0) return fail(last_error());
    return {};
  }

  IoResult<void> remove(std::string_view name) const override {
    const std::string n(name);
    // Tried as a file first, and as a directory only when the error suggests one. The directory
    // must be empty; remove_tree empties it beforehand.
    if (::unlinkat(fd_, n.c_str(), 0) == 0) return {};
    // Linux says EISDIR for a directory, POSIX EPERM.
    if (errno != EISDIR && errno != EPERM) return fail(last_error());
    if (::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) != 0) return fail(last_error());
    return {};
  }

  IoResult<std::vector<DirEntry>> list() const override {
    // fdopendir takes the descriptor over: it reads a duplicate, opened
    // anew so that its position starts at the first entry.
    const int fd = ZK_TRY(open_directory_fd(fd_, ".", /*follow=*/true));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const OsError err = last_error();
      ::close(fd);
      // A failed fdopendir leaves the descriptor with this function, which has to close it; after
      // a success, read_entries closes it through closedir.
      return fail(err);
    }
    return read_entries(d);
  }

  // Flushes the directory itself, which is what makes created, renamed and removed names in it
  // durable; syncing a file does not cover its name.
  IoResult<void> sync() const override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return fail(last_error());
    }
    return {};
  }

  fs::path reaching_path() const override {
    // Linux names every open descriptor under /proc; elsewhere the name
    // it was opened by is all there is.
    fs::path by_descriptor = fmt::format("/proc/self/fd/{}", fd_);
    struct stat st {};
    struct stat mine {};
    // Device and inode must both match the held descriptor, so the /proc path is returned only
    // when it leads to this very directory.
    if (::stat(by_descriptor.c_str(), &st) == 0 && ::fstat(fd_, &mine) == 0 && st.st_dev == mine.st_dev &&
        st.st_ino == mine.st_ino)
      return by_descriptor;
    return path_;
  }

 private:
  fs::path path_;
  int fd_;
};

// Holds the lock for as long as the object lives, so the caller must keep it until the protected
// work is finished.
class PosixLock final : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }  // releases the flock

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<File>> open(const fs::path& path, OpenMode mode) override {
    const int flags = open_flags(mode);
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_error());
    fd = ZK_TRY(only_regular(fd, mode));
    return std::unique_ptr<File>(new PosixFile(fd));
  }

  IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
    return {};
  }

  // The C library's remove takes both files and empty directories, and removes a link rather than
  // its target.
  IoResult<void> remove(const fs::path& path) override {
    if (::remove(path.c_str()) != 0) return fail(last_error());
    return {};
  }

  IoResult<void> create_directory(const fs::path& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return fail(last_error());
    return {};
  }

  IoResult<std::vector<DirEntry>> list(const fs::path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(last_error());
    return read_entries(d);
  }

  IoResult<void> sync_directory(const fs::path& dir) override {
    auto file = open(dir, OpenMode::Read);
    if (!file) return fail(file.error());
    ZK_CHECK((*file)->sync());
    return (*file)->close();
  }

  // Does not wait: a lock held elsewhere fails at once with EWOULDBLOCK. The file is created when
  // missing and stays in place after release, since the lock belongs to the open descriptor and
  // not to the file's existence.
  IoResult<std::unique_ptr<FileLock>> lock(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(last_error());
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const OsError err = last_error();
      ::close(fd);
      return fail(err);
    }
    return std::unique_ptr<FileLock>(new PosixLock(fd));
  }

  // Describes a link itself, not its target; remove_tree depends on this to avoid descending
  // through links.
  IoResult<FileInfo> status(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(last_error());
    return info_of(st);
  }

  IoResult<std::unique_ptr<DirectoryHandle>> open_directory(const fs::path& path) override {
    const int fd = ZK_TRY(open_directory_fd(AT_FDCWD, path.c_str(), /*follow=*/true));
    return std::unique_ptr<DirectoryHandle>(new PosixDirectory(path, fd));
  }
};

// Null means no replacement is installed and file_system() falls back to the Posix one.
std::atomic<FileSystem*> g_installed{nullptr};

}  // namespace

FileSystem& posix_file_system() {
  // Never destroyed: a store left open at process exit (a thread parked in
  // a call) still has background threads doing I/O while static
  // destructors run.
  static auto* posix = new PosixFileSystem();
  return *posix;
}

FileSystem& file_system() {
  FileSystem* fs = g_installed.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : posix_file_system();
}

// Returns the previous pointer, possibly null, so a caller can put it back later. Ownership is not
// taken: the installed object must outlive its use. Files already open keep the implementation
// that opened them.
FileSystem* install_file_system(FileSystem* fs) { return g_installed.exchange(fs); }

// Removes children before their parent, since a directory must be empty to go. The first failure
// stops the walk and leaves the rest in place, and a missing path is an error, not a success.
IoResult<void> remove_tree(const fs::path& path) {
  FileSystem& files = file_system();
  auto entry = files.status(path);
  if (!entry) return fail(entry.error());
  if (entry->directory) {
    for (const DirEntry& e : ZK_TRY(files.list(path))) ZK_CHECK(remove_tree(path / e.name));
  }
  return files.remove(path);
}

// Descends through open handles instead of rebuilt paths, so renaming a parent during the walk
// does not redirect it. Each level keeps its handle open until its children are gone.
IoResult<void> remove_tree(const DirectoryHandle& dir, std::string_view name) {
  auto entry = dir.status(name);
  if (!entry) return fail(entry.error());
  if (entry->directory) {
    auto inner = ZK_TRY(dir.open_directory(name));
    for (const DirEntry& e : ZK_TRY(inner->list())) ZK_CHECK(remove_tree(*inner, e.name));
  }
  return dir.remove(name);
}

// Only ENOENT counts as absence. Other errors, such as a denied permission, go to the caller
// instead of passing for "not there". With PosixDirectory, a dangling link exists.
IoResult<bool> exists_in(const DirectoryHandle& dir, std::string_view name) {
  auto entry = dir.status(name);
  if (entry) return true;
  if (entry.error().code == ENOENT) return false;
  return fail(entry.error());
}

IoResult<bool> path_exists(const fs::path& path) {
  auto entry = file_system().status(path);
  if (entry) return true;
  if (entry.error().code == ENOENT) return false;
  return fail(entry.error());
}

// The fallback for a File without a vectored read of its own: one read_at per buffer. It stops at
// the first short one, because the file has ended and later buffers would have nothing to receive.
IoResult<size_t> File::read_vector_at(uint64_t offset, std::span<const std::span<char>> buffers) const {
  size_t got = 0;
  for (const auto& b : buffers) {
    const size_t n = ZK_TRY(read_at(offset + got, b.data(), b.size()));
    got += n;
    if (n < b.size()) break;
  }
  return got;
}

// Reaching the end of the file is not an error: out shrinks to the bytes found, so callers that
// need exactly n must check its size. After a failed read, out still has n bytes, and they are not
// file content to rely on.
IoResult<void> read_into(const File& file, uint64_t offset, size_t n, common::Bytes& out) {
  out.resize(n);
  auto got = file.read_at(offset, out.data(), n);
  if (!got) return fail(got.error());
  out.resize(*got);
  return {};
}

}  // namespace zelkor::storage
