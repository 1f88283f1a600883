#pragma once
// File helpers shared by every writer of the index checkpoint directory:
// whole-file writes and reads, and the park point that crash tests use to
// stop a checkpoint between two steps. Nothing here syncs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/error.h"
#include "storage/base/file.h"
#include "storage/base/format.h"

namespace zelkor::index {

// The operating system's text for `err` ("not a regular file" for
// kNotRegularFile).
std::string os_text(int err);

// Writes `content` whole to `path`, created or truncated (mode 0666 before
// the umask); the errno on failure.
std::optional<int> write_file(const std::filesystem::path& path, std::string_view content);

// Every file of a checkpoint is read through these, as the store reads
// its own files (storage::read_own_file): opened without following a link
// and without blocking (a FIFO, a device), and taken only when it is a
// regular file, so a damaged checkpoint costs its replay and never a hang.
// The errno on failure: ELOOP for a link, EISDIR for a folder,
// kNotRegularFile for anything else that is not a regular file, EFBIG past
// `max_bytes`.
using storage::kNoReadLimit;
using storage::kNotRegularFile;

// The whole content of `path`, at most `max_bytes` of it (a file of a
// kind that holds at most that much), or the errno (ENOMEM for a file
// larger than memory).
common::Result<std::string, int> read_file(const std::filesystem::path& path, uint64_t max_bytes = kNoReadLimit);

// Reads `path` from its start to its end, handing each piece read to
// `take`, at most `max_bytes` in all; the errno on failure, ECANCELED once
// `take` returns false.
std::optional<int> read_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take,
                               uint64_t max_bytes = kNoReadLimit);

// A regular file mapped read-only whole, opened as read_file opens it, so
// that a large one is read in place rather than copied into memory. The
// file's owner must not cut it short while it is mapped (the checkpoint's
// reader holds the store's lock).
class MappedFile {
 public:
  // `path` mapped, when it is a regular file of at most `max_bytes`; the
  // errno as read_file's otherwise (ENOMEM when it cannot be mapped).
  static common::Result<MappedFile, int> open(const std::filesystem::path& path, uint64_t max_bytes);

  MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_;  // nullptr for an empty file
  size_t size_;
};

// What a checkpoint writes at `rel`, a path relative to its folder with
// its parts joined by "/": a folder, or a regular file of at most
// `max_bytes` (kNoReadLimit where the file grows with the indexes);
// nullopt for a name no checkpoint writes there.
//
//   vectors/     index.hnsw, meta.json, manifest.json
//   text/        the text engine's files: meta.json, .managed.json, its
//                two locks, its temporaries and the segments' files (only
//                these without a bound)
//   properties/  files named by lower-case hex digits
//   water.txt, chain.txt, digests.txt, COMPLETE
struct CheckpointEntry {
  bool folder = false;
  uint64_t max_bytes = 0;
};
std::optional<CheckpointEntry> checkpoint_entry(std::string_view rel);

// The most of the file at `rel` that is read: its entry's `max_bytes`
// (kNoReadLimit for a name no checkpoint writes).
uint64_t checkpoint_read_limit(std::string_view rel);

// Whether everything under the folder `dir`, at every depth, is an entry
// a checkpoint writes there, of its kind (a link never is). STORE
// "checkpoint path holds what no checkpoint writes: {entry}" for the
// first that is not, "list checkpoint path: {path}: {os text}" when a
// folder cannot be listed.
[[nodiscard]] model::Result<void> only_checkpoint_entries(const std::filesystem::path& dir);
// The same over the folder `dir` held open, each folder within it opened
// from the one that holds it; messages name its entries under `shown`.
[[nodiscard]] model::Result<void> only_checkpoint_entries(const storage::DirectoryHandle& dir,
                                                          const std::filesystem::path& shown);

// Crash-test hook. When CHECKPOINT_PARK_AT names `phase`: appends
// "parked {phase}\n" to the file named by CHECKPOINT_PARK_ACK (when set;
// failures ignored), then waits, polling every 10 ms and for at most 60 s,
// until the path named by CHECKPOINT_PARK_RELEASE exists. Fails when
// CHECKPOINT_PARK_RELEASE is not set, so a misconfigured test sees it.
[[nodiscard]] model::Result<void> checkpoint_park(std::string_view phase);

}  // namespace zelkor::index
