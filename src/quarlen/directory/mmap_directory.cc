#include "quarlen/directory/mmap_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quarlen/common/debug_text.h"

namespace zelkor::quarlen {
namespace fs = std::filesystem;
namespace {

// One whole file mapped read-only and shared; unmapped with its last reader.
struct Mapping {
  Mapping(const void* a, size_t n) : addr(a), len(n) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(const_cast<void*>(addr), len); }

  const void* addr;
  size_t len;
};

template <class F>
auto retry_interrupted(F&& f) {
  for (;;) {
    auto r = f();
    if (r || r.error().kind() != IoErrorKind::Interrupted) return r;
  }
}

IoResult<void> write_all_fd(const FileOps& ops, int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t n = ZK_TRY(retry_interrupted([&] { return ops.write(fd, data); }));
    if (n == 0) return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    data = data.subspan(n);
  }
  return {};
}

// The target of one open_write. Writes go straight to the file (the
// buffered writer above batches them); terminating syncs the data.
class SafeFileWriter final : public TerminatingWrite {
 public:
  SafeFileWriter(std::shared_ptr<const FileOps> ops, OwnedFd fd) : ops_(std::move(ops)), fd_(std::move(fd)) {}

  IoResult<size_t> write(std::span<const uint8_t> buf) override { return ops_->write(fd_.get(), buf); }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref() override {
    return retry_interrupted([&] { return ops_->fdatasync(fd_.get()); });
  }

 private:
  std::shared_ptr<const FileOps> ops_;
  OwnedFd fd_;
};

// The guard of an flock: closing the file releases the lock. The lock file
// stays in the folder.
class ReleaseLockFile final : public LockRelease {
 public:
  ReleaseLockFile(OwnedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

 private:
  OwnedFd fd_;
  std::string path_;
};

char random_name_char() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return kChars[std::uniform_int_distribution<size_t>(0, kChars.size() - 1)(rng)];
}

std::string temporary_file_name() {
  std::string name(kTempPrefix);
  for (size_t i = 0; i < kTempSuffixLen; ++i) name.push_back(random_name_char());
  return name;
}

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Creates a fresh temporary file beside `target`, open for reading and
// writing, mode 0600.
IoResult<std::pair<OwnedFd, fs::path>> create_temporary(const std::shared_ptr<const FileOps>& ops,
                                                        const fs::path& folder) {
  for (int i = 0; i < kMaxTempNames; ++i) {
    fs::path tmp = folder / temporary_file_name();
    auto fd = ops->open(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) return std::pair{OwnedFd(ops, *fd), std::move(tmp)};
    if (fd.error().kind() == IoErrorKind::AlreadyExists) continue;
    return io_fail(fd.error().kind(), fmt::format("{} at path {}", fd.error().to_string(), debug_path(tmp)));
  }
  return io_fail(IoErrorKind::AlreadyExists, "too many temporary files exist");
}

// Every operation takes a path relative to the root; an absolute one or one
// climbing with ".." would reach files outside the folder, and such a name
// can come from a damaged record.
IoResult<void> check_inside_root(const fs::path& path) {
  bool climbs = path.is_absolute();
  for (const fs::path& part : path) climbs = climbs || part == "..";
  if (climbs) return io_fail(IoErrorKind::InvalidInput, fmt::format("path {} leaves the directory", debug_path(path)));
  return {};
}

}  // namespace

bool is_temporary_file_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempSuffixLen || !name.starts_with(kTempPrefix)) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

struct MmapDirectory::Inner {
  Inner(fs::path r, MmapDirectoryOptions options)
      : root(std::move(r)), ops(std::move(options.ops)), watcher(root / META_FILEPATH, std::move(options.watcher)) {}

  const fs::path root;
  const std::shared_ptr<const FileOps> ops;
  // Held for the whole of get_file_handle: lookup, open, size and map.
  std::mutex cache_mu;
  // Full path to the live mapping, if any; never keeps one alive.
  std::unordered_map<fs::path, std::weak_ptr<const Mapping>, PathHash> cache;  // guarded by cache_mu
  // Last, so that it is destroyed (its thread stopped) first.
  FileWatcher watcher;
};

namespace {

// "/proc/self/fd/{n}" when `path` starts with a descriptor's name, with the
// rest of the path; nullopt otherwise.
std::optional<std::pair<fs::path, fs::path>> split_descriptor(const fs::path& path) {
  fs::path held;
  auto part = path.begin();
  for (std::string_view want : {"/", "proc", "self", "fd"}) {
    if (part == path.end() || part->native() != want) return std::nullopt;
    held /= *part++;
  }
  if (part == path.end() || part->empty() ||
      !std::ranges::all_of(part->native(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  held /= *part++;
  fs::path rest;
  for (; part != path.end(); ++part) rest /= *part;
  return std::pair{std::move(held), std::move(rest)};
}

// The folder's path with links, "." and ".." resolved. A descriptor's name
// stays as it is: it reaches the folder held open wherever that folder
// moves, while its resolved name would reach whatever stands where the
// folder stood when resolved. What lies below it is resolved by name only
// when it holds no link and does not climb out of the held folder;
// otherwise the whole path is resolved as any other.
fs::path canonical_root(const fs::path& path, std::error_code& ec) {
  const auto held = split_descriptor(path);
  // Not resolved first: resolving reads the folder's name and then walks
  // it, and a move between the two would fail the open.
  if (!held) return fs::canonical(path, ec);
  fs::path walked = held->first;
  for (const fs::path& part : held->second) {
    walked /= part;
    if (part.empty() || part == "." || part == "..") continue;
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(walked, link_ec)) || link_ec) return fs::canonical(path, ec);
  }
  fs::path below = held->second.lexically_normal();
  if (!below.empty() && below.filename().empty()) below = below.parent_path();
  if (!below.empty() && *below.begin() == "..") return fs::canonical(path, ec);
  fs::path root = below.empty() || below == "." ? held->first : held->first / below;
  // As resolving would, a folder that is not there is an error.
  if (!fs::exists(root, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  return root;
}

}  // namespace

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const fs::path& path,
                                                                     MmapDirectoryOptions options) {
  if (!options.ops->stat(path)) return std::unexpected(OpenDirectoryError::DoesNotExist{path});
  std::error_code ec;
  fs::path root = canonical_root(path, ec);
  if (ec) return std::unexpected(OpenDirectoryError::IoError{IoError::from_errno(ec.value()), path});
  auto st = options.ops->stat(root);
  if (!st || !S_ISDIR(st->st_mode)) return std::unexpected(OpenDirectoryError::NotADirectory{path});
  return MmapDirectory(std::make_shared<Inner>(std::move(root), std::move(options)));
}

const fs::path& MmapDirectory::root() const { return inner_->root; }

std::string MmapDirectory::fmt() const { return fmt::format("MmapDirectory({})", debug_path(inner_->root)); }

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const fs::path& path) const {
  const fs::path full = inner_->root / path;
  auto io_error = [&](IoError e) { return std::unexpected(OpenReadError::IoError{std::move(e), full}); };
  if (auto inside = check_inside_root(path); !inside) return io_error(inside.error());
  std::lock_guard lock(inner_->cache_mu);
  auto& cache = inner_->cache;
  if (auto it = cache.find(full); it != cache.end()) {
    if (auto live = it->second.lock()) {
      return std::make_shared<SharedBytes>(live, static_cast<const uint8_t*>(live->addr), live->len);
    }
    cache.erase(it);
  }
  auto fd = inner_->ops->open(full, O_RDONLY, 0);
  if (!fd) {
    if (fd.error().kind() == IoErrorKind::NotFound) return std::unexpected(OpenReadError::FileDoesNotExist{full});
    return io_error(fd.error());
  }
  OwnedFd file(inner_->ops, *fd);
  auto st = inner_->ops->fstat(file.get());
  if (!st) return io_error(st.error());
  const auto len = static_cast<size_t>(st->st_size);
  if (len == 0) return std::make_shared<SharedBytes>();
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, file.get(), 0);
  if (addr == MAP_FAILED) return io_error(IoError::from_errno(errno));
  auto mapping = std::make_shared<const Mapping>(addr, len);
  cache[full] = mapping;
  return std::make_shared<SharedBytes>(mapping, static_cast<const uint8_t*>(addr), len);
}

std::expected<FileSlice, OpenReadError> MmapDirectory::open_read(const fs::path& path) const {
  auto handle = ZK_TRY(get_file_handle(path));
  return FileSlice(std::move(handle));
}

std::expected<void, DeleteError> MmapDirectory::delete_file(const fs::path& path) const {
  if (auto inside = check_inside_root(path); !inside) return std::unexpected(DeleteError::IoError{inside.error(), path});
  auto removed = inner_->ops->unlink(inner_->root / path);
  if (removed) {
    // A reader still holding the file keeps its mapping, but the name no
    // longer opens it.
    std::lock_guard lock(inner_->cache_mu);
    inner_->cache.erase(inner_->root / path);
    return {};
  }
  if (removed.error().kind() == IoErrorKind::NotFound) return std::unexpected(DeleteError::FileDoesNotExist{path});
  return std::unexpected(DeleteError::IoError{removed.error(), path});
}

std::expected<bool, OpenReadError> MmapDirectory::exists(const fs::path& path) const {
  if (auto inside = check_inside_root(path); !inside) return std::unexpected(OpenReadError::IoError{inside.error(), path});
  auto st = inner_->ops->stat(inner_->root / path);
  if (st) return true;
  if (st.error().kind() == IoErrorKind::NotFound) return false;
  return std::unexpected(OpenReadError::IoError{st.error(), path});
}

std::expected<WritePtr, OpenWriteError> MmapDirectory::open_write(const fs::path& path) const {
  if (auto inside = check_inside_root(path); !inside) return std::unexpected(OpenWriteError::IoError{inside.error(), path});
  // 0666 less the process's file-creation mask, which open(2) applies.
  auto fd = inner_->ops->open(inner_->root / path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) {
    if (fd.error().kind() == IoErrorKind::AlreadyExists) {
      return std::unexpected(OpenWriteError::FileAlreadyExists{path});
    }
    return std::unexpected(OpenWriteError::IoError{fd.error(), path});
  }
  auto file = std::make_unique<SafeFileWriter>(inner_->ops, OwnedFd(inner_->ops, *fd));
  return std::make_unique<BufferedWriter>(std::move(file));
}

std::expected<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(const fs::path& path) const {
  if (auto inside = check_inside_root(path); !inside) return std::unexpected(OpenReadError::IoError{inside.error(), path});
  const auto& ops = *inner_->ops;
  auto fd = ops.open(inner_->root / path, O_RDONLY, 0);
  if (!fd) {
    if (fd.error().kind() == IoErrorKind::NotFound) return std::unexpected(OpenReadError::FileDoesNotExist{path});
    return std::unexpected(OpenReadError::IoError{fd.error(), path});
  }
  OwnedFd file(inner_->ops, *fd);
  std::vector<uint8_t> content;
  uint8_t buf[8192];
  for (;;) {
    auto n = retry_interrupted([&] { return ops.read(file.get(), buf); });
    if (!n) return std::unexpected(OpenReadError::IoError{n.error(), path});
    if (*n == 0) break;
    content.insert(content.end(), buf, buf + *n);
  }
  return content;
}

IoResult<void> MmapDirectory::atomic_write(const fs::path& path, std::span<const uint8_t> data) const {
  ZK_CHECK(check_inside_root(path));
  const auto& ops = inner_->ops;
  const fs::path full = inner_->root / path;
  // The temporary file lies beside the target: a rename never crosses file
  // systems.
  auto [fd, tmp] = ZK_TRY(create_temporary(ops, full.parent_path()));
  IoResult<void> written = write_all_fd(*ops, fd.get(), data);
  if (written) written = retry_interrupted([&] { return ops->fdatasync(fd.get()); });
  fd.reset();
  if (written) written = ops->rename(tmp, full);
  if (!written) {
    (void)ops->unlink(tmp);
    return written;
  }
  // The rename itself lasts only once the folder is synced.
  return sync_directory();
}

IoResult<void> MmapDirectory::sync_directory() const {
  const auto& ops = inner_->ops;
  int fd = ZK_TRY(ops->open(inner_->root, O_RDONLY | O_DIRECTORY, 0));
  OwnedFd dir(ops, fd);
  return retry_interrupted([&] { return ops->fdatasync(dir.get()); });
}

std::expected<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  const auto& ops = inner_->ops;
  auto fd = ops->open(inner_->root / lock.filepath, O_WRONLY | O_CREAT, 0666);
  if (!fd) return std::unexpected(LockError::IoError{fd.error()});
  OwnedFd file(ops, *fd);
  if (lock.is_blocking) {
    auto locked = retry_interrupted([&] { return ops->flock(file.get(), LOCK_EX); });
    if (!locked) return std::unexpected(LockError::IoError{locked.error()});
  } else if (!ops->flock(file.get(), LOCK_EX | LOCK_NB)) {
    return std::unexpected(LockError::LockBusy{});
  }
  return DirectoryLock(std::make_unique<ReleaseLockFile>(std::move(file), std::string(lock.filepath)));
}

Result<WatchHandle> MmapDirectory::watch(WatchCallback callback) const {
  return inner_->watcher.watch(std::move(callback));
}

IoResult<void> MmapDirectory::remove_temporary_files() const {
  std::error_code ec;
  fs::directory_iterator it(inner_->root, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    if (!is_temporary_file_name(it->path().filename().native())) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    auto removed = inner_->ops->unlink(it->path());
    if (!removed && removed.error().kind() != IoErrorKind::NotFound) return removed;
  }
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

}  // namespace zelkor::quarlen
