/*
 * Does the raw file work for a checkpoint directory and holds the table of what may stand in it.
 * checkpoint_entry maps a relative name to its kind and its largest size; the read limits and the
 * recursive check for foreign entries both come from it, so a new kind of file has to be added
 * there before a checkpoint holding it is accepted. Reads refuse links and anything but regular
 * files, and low-level failures stay plain integer codes until os_text words them. A wait driven
 * by environment variables can hold a checkpoint at a named phase.
 */
#include "index/checkpoint_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "annforge/error.h"
#include "index/checkpoint_digests.h"
#include "quarlen/common/meta_filepath.h"
#include "quarlen/directory/directory.h"
#include "quarlen/directory/managed_directory.h"
#include "quarlen/directory/mmap_directory.h"

namespace zelkor::index {

std::string os_text(int err) {
  // Tested first because this code has its own wording and is not to be looked up as a system
  // error.
  if (err == kNotRegularFile) return "not a regular file";
  return annforge::Error::os(err).message;
}

// Not atomic: the old content is gone once the file is opened, and a failure part way leaves a
// partial file.
std::optional<int> write_file(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const char* p = content.data();
  size_t n = content.size();
  while (n > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return err;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return errno;
  return std::nullopt;
}

common::Result<std::string, int> read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  auto read = storage::read_own_file(path, max_bytes);
  if (!read) return common::fail(read.error().code);
  return std::move(*read);
}

std::optional<int> read_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take,
                               uint64_t max_bytes) {
  if (auto read = storage::read_own_file(path, max_bytes, take); !read) return read.error().code;
  return std::nullopt;
}

common::Result<MappedFile, int> MappedFile::open(const std::filesystem::path& path, uint64_t max_bytes) {
  // As storage::read_own_file opens: a link is not followed, a FIFO or a
  // device not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::fail(errno);
  struct stat st {};
  // Each check records its failure here instead of returning, so that the single close below runs
  // on every path.
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = kNotRegularFile;
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes ||
             static_cast<uint64_t>(st.st_size) > std::numeric_limits<size_t>::max()) {
    err = EFBIG;
  }
  void* data = nullptr;
  const auto size = static_cast<size_t>(err == 0 ? st.st_size : 0);
  // mmap refuses a length of zero, so an empty file keeps a null pointer and size 0, and bytes()
  // is an empty span.
  if (err == 0 && size > 0) {
    data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) err = errno;
  }
  ::close(fd);
  // A mapping outlives its closed descriptor. Returning here also keeps MAP_FAILED, which is not
  // null, from reaching the destructor's munmap.
  if (err != 0) return common::fail(err);
  return MappedFile(data, size);
}

MappedFile::~MappedFile() {
  // Null for an empty file and for an object that was moved from, so a mapping is released once.
  if (data_) ::munmap(data_, size_);
}

namespace {

constexpr uint64_t kSmallFile = 4096;

// True for an empty string; callers rule that out themselves.
bool lower_hex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A file the text engine writes in its folder: its meta, its list of
// managed files, its locks, a temporary of an atomic write, or a
// segment's file ("{32 hex}.{component}", "{32 hex}.{opstamp}.del").
bool text_engine_file(std::string_view name) {
  if (name == quarlen::META_FILEPATH || name == quarlen::MANAGED_FILEPATH ||
      name == quarlen::INDEX_WRITER_LOCK.filepath || name == quarlen::META_LOCK.filepath ||
      quarlen::is_temporary_file_name(name))
    return true;
  constexpr size_t kIdLength = 32;
  // The length test guards the index after it and demands at least one character past the dot, so
  // 34 in all.
  if (name.size() <= kIdLength + 1 || name[kIdLength] != '.' || !lower_hex(name.substr(0, kIdLength))) return false;
  const std::string_view component = name.substr(kIdLength + 1);
  for (std::string_view known : {"idx", "pos", "fast", "fieldnorm", "term", "store"})
    if (component == known) return true;
  // For a component of "7.del" the digits tested are "7". A bare ".del" leaves an empty string,
  // which digits refuses.
  return component.ends_with(".del") && digits(component.substr(0, component.size() - 4));
}

}  // namespace

// Knows names at most one folder deep: "text/a/b" and "vectors/" both give nullopt.
std::optional<CheckpointEntry> checkpoint_entry(std::string_view rel) {
  constexpr CheckpointEntry kFolder{true, 0};
  const size_t slash = rel.find('/');
  if (slash == std::string_view::npos) {
    if (rel == "vectors" || rel == "text" || rel == "properties") return kFolder;
    if (rel == "water.txt" || rel == "chain.txt" || rel == "COMPLETE") return CheckpointEntry{false, kSmallFile};
    // A line per file: 64 hex digits, two spaces, a path.
    if (rel == kDigestsFile) return CheckpointEntry{false, uint64_t{64} << 20};
    return std::nullopt;
  }
  const std::string_view folder = rel.substr(0, slash), name = rel.substr(slash + 1);
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  if (folder == "vectors") {
    if (name == "index.hnsw") return CheckpointEntry{false, kNoReadLimit};
    if (name == "manifest.json") return CheckpointEntry{false, kSmallFile};
    // Some 50 bytes per object with a vector and per forgotten one.
    if (name == "meta.json") return CheckpointEntry{false, uint64_t{4} << 30};
    return std::nullopt;
  }
  if (folder == "text" && text_engine_file(name)) {
    // The text engine's lists of segments and of files; its locks are
    // empty. Only the segments' files grow with the index.
    if (name == quarlen::META_FILEPATH || name == quarlen::MANAGED_FILEPATH)
      return CheckpointEntry{false, uint64_t{64} << 20};
    if (name == quarlen::INDEX_WRITER_LOCK.filepath || name == quarlen::META_LOCK.filepath)
      return CheckpointEntry{false, kSmallFile};
    return CheckpointEntry{false, kNoReadLimit};
  }
  // An even count of digits, so "0a1f" passes while "0a1" and "0A1F" do not.
  if (folder == "properties" && name.size() % 2 == 0 && lower_hex(name)) return CheckpointEntry{false, kNoReadLimit};
  return std::nullopt;
}

uint64_t checkpoint_read_limit(std::string_view rel) {
  const auto entry = checkpoint_entry(rel);
  // A folder's max_bytes is 0, which must not be taken for a limit of no bytes.
  return entry && !entry->folder ? entry->max_bytes : kNoReadLimit;
}

namespace {

model::KError listing_failed(const std::filesystem::path& path, int err) {
  return model::KError::store(fmt::format("list checkpoint path: {}: {}", path.string(), os_text(err)));
}

// The entries of `dir`, the folder at `prefix` ("" for the top).
model::Result<void> only_entries_below(const storage::DirectoryHandle& dir, const std::string& prefix,
                                       const std::filesystem::path& shown) {
  auto listed = dir.list();
  if (!listed) return common::fail(listing_failed(prefix.empty() ? shown : shown / prefix, listed.error().code));
  for (const storage::DirEntry& found : *listed) {
    const std::string rel = prefix.empty() ? found.name : prefix + "/" + found.name;
    const auto entry = checkpoint_entry(rel);
    // A link is neither a folder nor a regular file here.
    if (!entry || !(entry->folder ? found.directory : found.regular))
      return common::fail(model::KError::store(
          fmt::format("checkpoint path holds what no checkpoint writes: {}", (shown / rel).string())));
    if (!entry->folder) continue;
    auto inner = dir.open_directory(found.name);
    if (!inner) return common::fail(listing_failed(shown / rel, inner.error().code));
    ZK_CHECK(only_entries_below(**inner, rel, shown));
  }
  return {};
}

}  // namespace

model::Result<void> only_checkpoint_entries(const storage::DirectoryHandle& dir, const std::filesystem::path& shown) {
  return only_entries_below(dir, "", shown);
}

model::Result<void> only_checkpoint_entries(const std::filesystem::path& dir) {
  auto opened = storage::file_system().open_directory(dir);
  if (!opened) return common::fail(listing_failed(dir, opened.error().code));
  return only_checkpoint_entries(**opened, dir);
}

model::Result<void> checkpoint_park(std::string_view phase) {
  const char* at = std::getenv("CHECKPOINT_PARK_AT");
  // Without the variable, or at another phase, the call does nothing.
  if (!at || phase != at) return {};
  if (const char* ack = std::getenv("CHECKPOINT_PARK_ACK")) {
    // Opened for appending, so several parks in one run each leave their line.
    int fd = ::open(ack, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::string line = fmt::format("parked {}\n", phase);
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  const char* release = std::getenv("CHECKPOINT_PARK_RELEASE");
  // Checked after the acknowledgement, so the "parked" line may be there even when this fails.
  if (!release)
    return common::fail(model::KError::store("CHECKPOINT_PARK_RELEASE required with CHECKPOINT_PARK_AT"));
  // A steady clock keeps the limit at 60 seconds even if the wall clock is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  // With the error code overload a path that cannot be examined counts as not there yet. Running
  // out of time is no failure: the checkpoint simply goes on.
  while (!std::filesystem::exists(release, ec) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return {};
}

}  // namespace zelkor::index
