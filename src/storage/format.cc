/*
 * Decodes little-endian binary data and reads and replaces files so that a finished change
 * survives a crash. The cursor methods check the remaining length before they move the position,
 * and report a shortfall as a corrupt-format error. Publication runs in a fixed order: write a
 * temporary file beside the target, fsync it, close it, rename it over the target, then fsync the
 * directory. The simpler publish functions all feed into the writer-callback one, which also hosts
 * the crash-test park points. Low-level helpers return errno values, which the callers turn into
 * Io errors naming the path.
 */
#include "storage/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace zelkor::storage {

namespace fs = std::filesystem;

std::string_view FormatError::kind_name(Kind k) {
  switch (k) {
    case Kind::Corrupt: return "corrupt";
    case Kind::Unsupported: return "unsupported";
    case Kind::Io: return "io";
    case Kind::Invalid: return "invalid";
    case Kind::Locked: return "locked";
    case Kind::Stale: return "stale";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "unknown";
}

std::string FormatError::display() const {
  return fmt::format("{}: {}", kind_name(kind), message);
}

std::ostream& operator<<(std::ostream& os, const FormatError& e) { return os << e.display(); }

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// ---- Cursor ----

FormatError Cursor::truncated(uint64_t need) const {
  // Reports the current position, so it has to be called before the position moves or is put back.
  return FormatError::corrupt(
      fmt::format("truncated: need {} bytes at offset {}, {} remain", need, pos_, remaining()));
}

Result<uint8_t> Cursor::u8() {
  if (remaining() < 1) return common::fail(truncated(1));
  return static_cast<uint8_t>(data_[pos_++]);
}

Result<uint16_t> Cursor::u16() {
  if (remaining() < 2) return common::fail(truncated(2));
  // The low byte comes first: 34 12 reads as 0x1234. The casts to uint8_t stop a byte of 0x80 or
  // more from being sign-extended into the high half where char is signed.
  uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(data_[pos_]) |
                                     (static_cast<uint8_t>(data_[pos_ + 1]) << 8));
  pos_ += 2;
  return v;
}

Result<uint32_t> Cursor::u32() {
  if (remaining() < 4) return common::fail(truncated(4));
  uint32_t v = common::get_u32_le(data_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> Cursor::u64() {
  if (remaining() < 8) return common::fail(truncated(8));
  uint64_t v = common::get_u64_le(data_.data() + pos_);
  pos_ += 8;
  return v;
}

// Reads a u32 length and then that many bytes, copied out. On failure the cursor is back at the
// length, so the caller sees nothing consumed.
Result<Bytes> Cursor::vec() {
  size_t start = pos_;
  uint32_t len = ZK_TRY(u32());
  if (remaining() < len) {
    // Built before the position is restored, so the offset names the payload. A length of 10 at
    // offset 0 with 3 bytes after it gives "need 10 bytes at offset 4, 3 remain".
    auto err = truncated(len);
    pos_ = start;
    return common::fail(std::move(err));
  }
  Bytes out(data_.substr(pos_, len));
  pos_ += len;
  return out;
}

// Unlike vec(), returns a view into the cursor's data, valid only as long as that data. The 64-bit
// length is compared before it is narrowed, so a huge n fails instead of wrapping.
Result<BytesView> Cursor::take(uint64_t n) {
  if (remaining() < n) return common::fail(truncated(n));
  BytesView out = data_.substr(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

// ---- files ----

namespace {

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the error (a close failure can mean lost writes).
  int close_checked() {
    int fd = fd_;
    // Given up before the close, so the destructor cannot close the same number again after it may
    // have been reused for another file.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return errno;
    return 0;
  }

 private:
  int fd_;
};

// 0 or the errno of the failure; a write that makes no progress is EIO.
int write_all(int fd, BytesView bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The temporary file shares the target's directory: rename cannot cross filesystems, and one
// directory sync then covers the new name.
struct PublishPaths {
  fs::path parent;
  fs::path temp;
};

Result<PublishPaths> publish_paths(const fs::path& target) {
  // Only the root (or an empty path) has no parent; a bare file name lives
  // in the working directory.
  if (target.empty() || !target.has_relative_path()) {
    return common::fail(
        FormatError::io(fmt::format("publish {}: no parent directory", target.string())));
  }
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // A path such as "dir/" or "dir/.." names a directory, not a file that a rename could replace.
  if (!target.has_filename() || target.filename() == "." || target.filename() == "..") {
    return common::fail(FormatError::io("publish: no file name"));
  }
  // The file name as text; invalid UTF-8 is replaced.
  std::string name = target.filename().string();
  std::string clean;
  clean.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3.
    // A stray continuation byte such as 0x80 gives 0 and counts as invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= name.size();
    for (size_t j = 1; ok && j < len; ++j) ok = (static_cast<unsigned char>(name[i + j]) >> 6) == 2;
    if (ok) {
      clean.append(name, i, len);
      i += len;
    } else {
      // Skips a single byte, so a valid character after a broken one is kept: in 'a', 0xC3, 'z'
      // only the 0xC3 becomes U+FFFD.
      clean += "\xEF\xBF\xBD";
      ++i;
    }
  }
  // For "a/b.txt" in process 1234 this is "a/.b.txt.tmp.1234". The name depends only on target and
  // process, so two publications of one target within a process must not overlap.
  // is_publish_temp_name() has to match this pattern.
  return PublishPaths{parent, parent / fmt::format(".{}.tmp.{}", clean, ::getpid())};
}

FormatError publish_failure(const fs::path& target, int err) {
  return FormatError::io(fmt::format("publish {}: {}", target.string(), os_error_text(err)));
}

}  // namespace

// The error is the system's text alone, without the path; the caller has to add that.
common::Result<Bytes, std::string> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return common::fail(os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return common::fail(os_error_text(errno));
  Bytes out;
  // The size is only a hint: the file is read until end of file.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Makes created or renamed entries of the directory durable; syncing a file does not by itself
// cover its name.
Status sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = fd.get() < 0 ? errno : fsync_retry(fd.get());
  // Skipped after an earlier error, so the first failure is the one reported; the destructor then
  // closes the descriptor.
  if (err == 0) err = fd.close_checked();
  if (err != 0) {
    return common::fail(
        FormatError::io(fmt::format("sync directory {}: {}", dir.string(), os_error_text(err))));
  }
  return {};
}

Status create_directories_durably(const fs::path& dir) {
  // The missing directories, outermost last.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the walk up would not end.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return common::fail(FormatError::io(fmt::format("create {}: {}", dir.string(), ec.message())));
  // Each new directory is an entry in its parent, so the parents are synced from the outermost
  // down. Creating /a/b/c where only /a exists syncs /a for b, then /a/b for c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    fs::path parent = it->parent_path();
    ZK_CHECK(sync_directory(parent.empty() ? fs::path(".") : parent));
  }
  return {};
}

Result<fs::path> publish_temp_path(const fs::path& target) {
  auto paths = ZK_TRY(publish_paths(target));
  return paths.temp;
}

bool is_publish_temp_name(std::string_view name) {
  const size_t tmp = name.rfind(".tmp.");
  // The last ".tmp." counts, since the target's own name may contain one. Requiring position 2 or
  // later leaves at least one character for that name: ".a.tmp.12" matches, "..tmp.12" does not.
  // The digits may be those of another process.
  if (!name.starts_with('.') || tmp == std::string_view::npos || tmp < 2) return false;
  const std::string_view pid = name.substr(tmp + 5);
  return !pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status PublishSink::write(BytesView bytes) {
  int err = write_all(fd_, bytes);
  // Carries no path, because publish_atomic_writer_staged() prefixes Io errors with the target.
  if (err != 0) return common::fail(FormatError::io(os_error_text(err)));
  written_ += bytes.size();
  return {};
}

Status publish_atomic_writer_staged(const fs::path& target, std::optional<std::string_view> stage,
                                    const std::function<Status(PublishSink&)>& write) {
  auto paths = ZK_TRY(publish_paths(target));
  Fd fd(::open(paths.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return common::fail(publish_failure(target, errno));

  // For failures up to and including the rename: drops the temporary file and leaves the target as
  // it was.
  auto abandon = [&](FormatError e) -> Status {
    fd.reset();
    ::unlink(paths.temp.c_str());
    return common::fail(std::move(e));
  };

  PublishSink sink(fd.get());
  if (auto st = write(sink); !st) {
    FormatError e = std::move(st).error();
    // Other kinds pass through unchanged, since they come from the callback's own logic and not
    // from writing the file.
    if (e.kind == FormatError::Kind::Io) {
      e.message = fmt::format("publish {}: {}", target.string(), e.message);
    }
    return abandon(std::move(e));
  }
  if (stage) crash_park("ZELKOR_V2_PLACE_PARK", paths.parent, fmt::format("FAIL_AFTER_{}_WRITE", *stage));
  // The contents must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (int err = fsync_retry(fd.get()); err != 0) return abandon(publish_failure(target, err));
  if (stage) crash_park("ZELKOR_V2_PLACE_PARK", paths.parent, fmt::format("FAIL_AFTER_{}_FSYNC", *stage));
  if (int err = fd.close_checked(); err != 0) return abandon(publish_failure(target, err));
  if (::rename(paths.temp.c_str(), target.c_str()) != 0) return abandon(publish_failure(target, errno));
  // The rename is only durable once the directory is; callers go on to
  // delete or truncate what this file supersedes, so this must not be lost.
  if (auto st = sync_directory(paths.parent); !st) {
    // The target already holds the new contents here and the temporary name is gone, so there is
    // nothing to abandon; the error means only that durability is unconfirmed.
    return common::fail(
        FormatError::io(fmt::format("publish {}: {}", target.string(), st.error().message)));
  }
  return {};
}

Status publish_atomic_staged(const fs::path& target, BytesView bytes,
                             std::optional<std::string_view> stage) {
  return publish_atomic_writer_staged(target, stage,
                                      [&](PublishSink& sink) { return sink.write(bytes); });
}

Status publish_atomic(const fs::path& target, BytesView bytes) {
  return publish_atomic_staged(target, bytes, std::nullopt);
}

void crash_park(std::string_view var, const fs::path& dir, std::string_view point) {
  // getenv needs a terminated string, which a string_view does not promise.
  std::string name(var);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || std::string_view(value) != point) return;
  fs::path marker = dir / std::string(point);
  {
    // Written under another name and renamed, so a watcher never sees the
    // marker empty.
    const fs::path staged = dir / fmt::format(".{}.marker", point);
    Fd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() >= 0) (void)write_all(fd.get(), "1");
    fd.reset();
    ::rename(staged.c_str(), marker.c_str());
  }
  struct stat st;
  // Blocks until something outside removes the marker. If the marker could not be created, stat
  // fails at once and the process carries on.
  while (::stat(marker.c_str(), &st) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zelkor::storage
