/*
 * Decodes bounds-checked little-endian fields, reads files under a size limit, and makes
 * directories and files durable. Cursor calls and publishing report a FormatError, while the
 * read_own_file forms return the bare OsError for the caller to word. Publishing funnels into one
 * routine that works through an open directory handle: write a temporary file, sync it, close it,
 * rename it over the target, sync the directory. OpenedDirectory remembers a directory's device
 * and inode, so that later checks can tell whether its path still leads to the same directory.
 */
#include "storage/base/format.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace zelkor::storage {

namespace fs = std::filesystem;

// A value outside the enumerators falls past the switch and yields "unknown".
std::string_view FormatError::kind_name(Kind k) {
  switch (k) {
    case Kind::Corrupt: return "corrupt";
    case Kind::Unsupported: return "unsupported";
    case Kind::Io: return "io";
    case Kind::Invalid: return "invalid";
    case Kind::Locked: return "locked";
    case Kind::Stale: return "stale";
  }
  return "unknown";
}

std::string FormatError::display() const {
  return fmt::format("{}: {}", kind_name(kind), message);
}

std::ostream& operator<<(std::ostream& os, const FormatError& e) { return os << e.display(); }

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// ---- Cursor ----

FormatError Cursor::truncated(uint64_t need) const {
  // A u32 at offset 10 with 2 bytes left reads "truncated: need 4 bytes at offset 10, 2 remain".
  return FormatError::corrupt(
      fmt::format("truncated: need {} bytes at offset {}, {} remain", need, pos_, remaining()));
}

// As in the other fixed-width reads, the position moves only after the length check passes, so a
// failed read leaves the cursor where it was.
Result<uint8_t> Cursor::u8() {
  if (remaining() < 1) return common::fail(truncated(1));
  return static_cast<uint8_t>(data_[pos_++]);
}

Result<uint16_t> Cursor::u16() {
  if (remaining() < 2) return common::fail(truncated(2));
  // Each byte goes through uint8_t first: a plain char of 0x80 or more may be negative, and its
  // sign bits would overwrite the other half. Bytes 34 12 (hex) give 0x1234.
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

// Reads a u32 length and then copies that many bytes out. The call is all or nothing: u32() has
// already moved past the length when the body turns out short, so the position goes back to
// `start`.
Result<Bytes> Cursor::vec() {
  size_t start = pos_;
  uint32_t len = ZK_TRY(u32());
  if (remaining() < len) {
    // Built before the position is restored, so the message gives the offset of the body: 4 for a
    // field that starts at 0.
    auto err = truncated(len);
    pos_ = start;
    return common::fail(std::move(err));
  }
  // The length was checked against what remains, so a damaged one cannot ask for a huge allocation
  // here.
  Bytes out(data_.substr(pos_, len));
  pos_ += len;
  return out;
}

// Returns a view into the cursor's input, not a copy, so it must not outlive those bytes. `n` is
// compared at 64 bits before it is narrowed to size_t.
Result<BytesView> Cursor::take(uint64_t n) {
  if (remaining() < n) return common::fail(truncated(n));
  BytesView out = data_.substr(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

// ---- files ----

namespace {

struct PublishPaths {
  fs::path parent;
  fs::path temp;
};

// Splits `target` into the directory to work in and the temporary path beside it. Fails when there
// is no name to publish under, as for "/", "dir/" or "dir/..".
Result<PublishPaths> publish_paths(const fs::path& target) {
  // Only the root (or an empty path) has no parent; a bare file name lives
  // in the working directory.
  if (target.empty() || !target.has_relative_path()) {
    return common::fail(
        FormatError::io(fmt::format("publish {}: no parent directory", target.string())));
  }
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  if (!target.has_filename() || target.filename() == "." || target.filename() == "..") {
    return common::fail(FormatError::io("publish: no file name"));
  }
  // The file name as text; invalid UTF-8 is replaced.
  std::string name = target.filename().string();
  std::string clean;
  clean.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Sequence length from the lead byte's high bits: 0xC3 >> 5 is 6, so two bytes. Zero marks a
    // byte that cannot start a sequence, such as a stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= name.size();
    for (size_t j = 1; ok && j < len; ++j) ok = (static_cast<unsigned char>(name[i + j]) >> 6) == 2;
    if (ok) {
      clean.append(name, i, len);
      i += len;
    } else {
      // U+FFFD in UTF-8. Only one byte is skipped, so the bytes after a bad one are tested afresh
      // and valid text there survives.
      clean += "\xEF\xBF\xBD";
      ++i;
    }
  }
  // "index" in process 42 becomes ".index.tmp.42", the form is_publish_temp_name recognises.
  // Sharing the target's directory keeps the rename within one file system. Publishes of one name
  // within a process share this path, so they must not overlap.
  return PublishPaths{parent, parent / fmt::format(".{}.tmp.{}", clean, ::getpid())};
}

FormatError publish_failure(const fs::path& target, const OsError& err) {
  return FormatError::io(fmt::format("publish {}: {}", target.string(), err.text()));
}

constexpr size_t kReadChunk = 65536;

// A file open for reading, and its size when opened.
struct OwnFile {
  std::unique_ptr<File> file;
  uint64_t size = 0;
};

// Takes over the file and refuses one already over the bound before reading a byte; on failure the
// file is closed as it is destroyed.
IoResult<OwnFile> checked_size(std::unique_ptr<File> file, uint64_t max_bytes) {
  const uint64_t size = ZK_TRY(file->size());
  if (size > max_bytes) return common::fail(OsError{EFBIG});
  return OwnFile{std::move(file), size};
}

// How much to ask for after `had` bytes: a chunk, or one byte past the
// bound, which shows a file grown past it while read.
size_t next_read(uint64_t had, uint64_t max_bytes) {
  // Needs had <= max_bytes, or the subtraction wraps; both read loops return EFBIG before they
  // could break this.
  const uint64_t room = max_bytes - had;
  // With a bound of 100 and 40 bytes read this asks for 61, and getting all 61 proves the file too
  // long. The result never exceeds kReadChunk, which the fixed buffer of the streaming read relies
  // on.
  return room >= kReadChunk ? kReadChunk : static_cast<size_t>(room) + 1;
}

// Reads until a short read rather than for opened.size bytes, so a file that grows or shrinks
// after opening is still read to its end. The size only sets the reservation.
IoResult<Bytes> read_whole(const OwnFile& opened, uint64_t max_bytes) {
  Bytes out;
  try {
    // Room for the read that finds the end, too: a file as large as
    // memory allows is not copied to learn that it has ended.
    out.reserve(static_cast<size_t>(opened.size) + kReadChunk);
    for (;;) {
      const size_t had = out.size();
      const size_t want = next_read(had, max_bytes);
      out.resize(had + want);
      const size_t got = ZK_TRY(opened.file->read_at(had, out.data() + had, want));
      // Drops the zero-filled tail that the read did not reach.
      out.resize(had + got);
      if (out.size() > max_bytes) return common::fail(OsError{EFBIG});
      // read_at returns fewer bytes only at end of file, so a short read is the end.
      if (got < want) break;
    }
  } catch (const std::bad_alloc&) {
    // A file too large for memory becomes an ordinary error; length_error is what reserve or
    // resize throws for a size no string can have.
    return common::fail(OsError{ENOMEM});
  } catch (const std::length_error&) {
    return common::fail(OsError{ENOMEM});
  }
  return out;
}

IoResult<OwnFile> open_own_file(const fs::path& path, uint64_t max_bytes) {
  return checked_size(ZK_TRY(file_system().open(path, OpenMode::ReadRegular)), max_bytes);
}

}  // namespace

IoResult<Bytes> read_own_file(const fs::path& path, uint64_t max_bytes) {
  return read_whole(ZK_TRY(open_own_file(path, max_bytes)), max_bytes);
}

IoResult<Bytes> read_own_file(const DirectoryHandle& dir, std::string_view name, uint64_t max_bytes) {
  const OwnFile opened = ZK_TRY(checked_size(ZK_TRY(dir.open(name, OpenMode::ReadRegular)), max_bytes));
  return read_whole(opened, max_bytes);
}

// Streams the file to `take` in order, in pieces of at most kReadChunk bytes. The buffer is
// reused, so a view is good only during its call. An empty file causes no call, and a false return
// ends the read with ECANCELED. A later failure does not undo pieces already handed over, so the
// caller must discard them.
IoResult<void> read_own_file(const fs::path& path, uint64_t max_bytes, const std::function<bool(BytesView)>& take) {
  const OwnFile opened = ZK_TRY(open_own_file(path, max_bytes));
  Bytes buf(kReadChunk, '\0');
  for (uint64_t had = 0;;) {
    const size_t want = next_read(had, max_bytes);
    const size_t got = ZK_TRY(opened.file->read_at(had, buf.data(), want));
    had += got;
    // Tested before `take`, so the piece that crosses the bound is not handed over.
    if (had > max_bytes) return common::fail(OsError{EFBIG});
    if (got > 0 && !take(BytesView(buf.data(), got))) return common::fail(OsError{ECANCELED});
    if (got < want) return {};
  }
}

Status sync_directory(const fs::path& dir) {
  if (auto synced = file_system().sync_directory(dir); !synced) {
    return common::fail(
        FormatError::io(fmt::format("sync directory {}: {}", dir.string(), synced.error().text())));
  }
  return {};
}

Status sync_directory(const DirectoryHandle& dir) {
  if (auto synced = dir.sync(); !synced) {
    return common::fail(
        FormatError::io(fmt::format("sync directory {}: {}", dir.path().string(), synced.error().text())));
  }
  return {};
}

Status sync_parent_directory(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return sync_directory(parent.empty() ? fs::path(".") : parent);
}

// Walks up to the nearest existing ancestor, then creates downwards, syncing each parent before
// going deeper. With /a present, /a/b/c creates /a/b, syncs /a, creates /a/b/c, syncs /a/b.
Status create_directories_durably(const fs::path& dir) {
  // The missing directories, outermost last.
  std::vector<fs::path> missing;
  auto failed = [&](const OsError& e) {
    return common::fail(FormatError::io(fmt::format("create {}: {}", dir.string(), e.text())));
  };
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    auto present = path_exists(p);
    if (!present) return failed(present.error());
    if (*present) break;
    missing.push_back(p);
    // The root is its own parent, so without this an absent root would loop forever; a relative
    // path ends at the empty path instead.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create it meanwhile; either way it now exists.
    if (auto made = file_system().create_directory(*it); !made && made.error().code != EEXIST) {
      return failed(made.error());
    }
    // Runs on EEXIST too, since whoever created the directory may not have synced its entry yet.
    ZK_CHECK(sync_parent_directory(*it));
  }
  return {};
}

// Names only: the operating system resolves them, nothing is read or
// written, so they bypass file_system().
Result<fs::path> absolute_directory(const fs::path& dir) {
  std::error_code ec;
  // Puts the working directory in front where needed; the path need not exist, and links in it
  // stay unresolved.
  fs::path out = fs::absolute(dir, ec);
  if (ec) return common::fail(FormatError::io(fmt::format("resolve {}: {}", dir.string(), OsError{ec.value()}.text())));
  return out;
}

Result<fs::path> resolved_directory(const fs::path& dir) {
  std::error_code ec;
  // Unlike fs::absolute, this resolves links and dots and fails when the directory does not exist.
  fs::path out = fs::canonical(dir, ec);
  if (ec) return common::fail(FormatError::io(fmt::format("resolve {}: {}", dir.string(), OsError{ec.value()}.text())));
  return out;
}

Result<OpenedDirectory> OpenedDirectory::take(const fs::path& dir) {
  auto failed = [&](std::string_view why) {
    return common::fail(FormatError::io(fmt::format("open {}: {}", dir.string(), why)));
  };
  // status does not follow links, so a path whose last name is a link fails below as not a
  // directory.
  auto info = file_system().status(dir);
  if (!info) return failed(info.error().text());
  if (!info->directory) return failed("not a directory");
  auto handle = file_system().open_directory(dir);
  if (!handle) return failed(handle.error().text());
  std::shared_ptr<const DirectoryHandle> parent;
  std::string name = dir.filename().string();
  // "store/", "." and ".." offer no name to look up in a parent. The parent then stays null, and
  // check_in_parent fails with ENOENT.
  if (!name.empty() && name != "." && name != "..") {
    // A folder the process may enter but not read holds a store as well;
    // only what is written beside the store needs it open.
    const fs::path parent_path = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
    if (auto opened = file_system().open_directory(parent_path)) parent = std::move(*opened);
  } else {
    name.clear();
  }
  OpenedDirectory out(dir, *info, std::move(*handle), std::move(parent), std::move(name));
  // The three looks happen one after another: a move between them shows
  // as a handle or a parent that does not hold what the name did.
  if (!out.held("open", out.handle_->status()) || (out.parent_ && !out.held("open", out.parent_->status(out.name_))))
    return failed("moved or replaced while it was opened");
  return out;
}

// Succeeds only for a directory with the remembered device and inode. The handle held open keeps
// that inode from being reused, so a match cannot be a newer directory.
Status OpenedDirectory::held(std::string_view what, const IoResult<FileInfo>& found) const {
  if (found && found->directory && found->device == device_ && found->inode == inode_) return {};
  return common::fail(FormatError::io(fmt::format("{} not written: {} is no longer the directory the store opened ({})",
                                                  what, path_.string(),
                                                  found ? "moved or replaced" : found.error().text())));
}

// Resolves the whole path again, so renaming /x to /y makes this fail for /x/store, while
// check_in_parent, which looks up "store" in the parent held open, still succeeds.
Status OpenedDirectory::check(std::string_view what) const { return held(what, file_system().status(path_)); }

Status OpenedDirectory::check_in_parent(std::string_view what) const {
  if (!parent_) return held(what, common::fail(OsError{ENOENT}));
  return held(what, parent_->status(name_));
}

Result<fs::path> publish_temp_path(const fs::path& target) {
  auto paths = ZK_TRY(publish_paths(target));
  return paths.temp;
}

bool is_publish_temp_name(std::string_view name) {
  // Searches from the right, as the published name may itself contain ".tmp.". In ".a.tmp.42" the
  // match is at 2; a match at 1 would mean an empty name between the dots.
  const size_t tmp = name.rfind(".tmp.");
  if (!name.starts_with('.') || tmp == std::string_view::npos || tmp < 2) return false;
  const std::string_view pid = name.substr(tmp + 5);
  return !pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status PublishSink::write_at(uint64_t offset, BytesView bytes) {
  // The error carries no path here; the publishing routine adds the target to messages of kind Io.
  if (auto w = file_.write_at(offset, bytes); !w) return common::fail(FormatError::io(w.error().text()));
  // The furthest end written, not a sum: 10 bytes at 0 and then 4 at 2 leave it at 10.
  written_ = std::max<uint64_t>(written_, offset + bytes.size());
  return {};
}

// Until the rename the target keeps its old content, and each failure up to then removes the
// temporary file. `dir` must stay open throughout, because every step names its file relative to
// it.
Status publish_atomic_writer_staged(const DirectoryHandle& dir, std::string_view name,
                                    std::optional<std::string_view> stage,
                                    const std::function<Status(PublishSink&)>& write) {
  const fs::path target = dir.path() / name;
  auto paths = ZK_TRY(publish_paths(target));
  const std::string temp = paths.temp.filename().string();
  auto opened = dir.open(temp, OpenMode::CreateTruncate);
  if (!opened) return common::fail(publish_failure(target, opened.error()));
  std::unique_ptr<File> file = std::move(*opened);

  // Closes the file before removing it. A failed removal is ignored so that the caller sees the
  // error that stopped the publish.
  auto abandon = [&](FormatError e) -> Status {
    file.reset();
    (void)dir.remove(temp);
    return common::fail(std::move(e));
  };

  PublishSink sink(*file);
  if (auto st = write(sink); !st) {
    FormatError e = std::move(st).error();
    if (e.kind == FormatError::Kind::Io) {
      e.message = fmt::format("publish {}: {}", target.string(), e.message);
    }
    return abandon(std::move(e));
  }
  // With stage "X" the point is FAIL_AFTER_X_WRITE: bytes written, but neither synced nor renamed.
  if (stage) crash_park("ZELKOR_V2_PLACE_PARK", dir, fmt::format("FAIL_AFTER_{}_WRITE", *stage));
  // Must come before the rename: otherwise a power cut could leave the target's name on a file
  // whose bytes never reached the disk.
  if (auto synced = file->sync(); !synced) return abandon(publish_failure(target, synced.error()));
  if (stage) crash_park("ZELKOR_V2_PLACE_PARK", dir, fmt::format("FAIL_AFTER_{}_FSYNC", *stage));
  if (auto closed = file->close(); !closed) return abandon(publish_failure(target, closed.error()));
  if (auto moved = dir.rename(temp, name); !moved) return abandon(publish_failure(target, moved.error()));
  // The rename is only durable once the directory is; callers go on to
  // delete or truncate what this file supersedes, so this must not be lost.
  if (auto st = sync_directory(dir); !st) {
    // No abandon here: the temporary name is gone and the target already shows the new content. An
    // error from this step means its durability is unknown, not that the old file is still in
    // place.
    return common::fail(FormatError::io(fmt::format("publish {}: {}", target.string(), st.error().message)));
  }
  return {};
}

Status publish_atomic_writer_staged(const fs::path& target, std::optional<std::string_view> stage,
                                    const std::function<Status(PublishSink&)>& write) {
  auto paths = ZK_TRY(publish_paths(target));
  auto dir = file_system().open_directory(paths.parent);
  if (!dir) return common::fail(publish_failure(target, dir.error()));
  return publish_atomic_writer_staged(**dir, target.filename().string(), stage, write);
}

Status publish_atomic_staged(const fs::path& target, BytesView bytes,
                             std::optional<std::string_view> stage) {
  return publish_atomic_writer_staged(target, stage,
                                      [&](PublishSink& sink) { return sink.write(bytes); });
}

Status publish_atomic_staged(const DirectoryHandle& dir, std::string_view name, BytesView bytes,
                             std::optional<std::string_view> stage) {
  return publish_atomic_writer_staged(dir, name, stage, [&](PublishSink& sink) { return sink.write(bytes); });
}

Status publish_atomic(const fs::path& target, BytesView bytes) {
  return publish_atomic_staged(target, bytes, std::nullopt);
}

// Does nothing unless the environment variable `var` equals `point` exactly. Otherwise it puts a
// marker file named `point` in the directory and blocks until the marker is removed. If the marker
// cannot be created, the first status lookup fails and the call returns at once.
void crash_park(std::string_view var, ParkDirectory where, std::string_view point) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string name(var);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || std::string_view(value) != point) return;
  std::unique_ptr<DirectoryHandle> opened;
  if (where.handle() == nullptr) {
    auto by_path = file_system().open_directory(*where.path());
    if (!by_path) return;
    opened = std::move(*by_path);
  }
  // `opened` owns the handle when only a path was given, so it has to live as long as this
  // reference.
  const DirectoryHandle& dir = opened ? *opened : *where.handle();
  {
    // Written under another name and renamed, so a watcher never sees the
    // marker empty.
    const std::string staged = fmt::format(".{}.marker", point);
    if (auto file = dir.open(staged, OpenMode::CreateTruncate)) {
      (void)(*file)->write_at(0, "1");
      (void)(*file)->close();
    }
    (void)dir.rename(staged, point);
  }
  while (dir.status(point)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace zelkor::storage
