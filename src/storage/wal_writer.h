#pragma once
// The write-ahead log "WAL-000001.log" of an open database: its appends,
// its reset after a flush, and the mark beside it that records what the
// writer made durable.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "storage/base/format.h"
#include "storage/wal_format.h"
#include "storage/wal_reader.h"

namespace zelkor::storage {

inline constexpr std::string_view kLogMarkFileName = "WAL-000001.mark";
// The most of a mark that is read (read_own_file): ample for its 30 bytes,
// so that a file of another small length meets the decoder's own message.
inline constexpr uint64_t kLogMarkReadLimit = 4096;

// The log writer's record of what it made durable: `length` bytes of the
// log file (its frames and the zero room after them), holding frames
// through sequence `seq`. Kept beside the log in "WAL-000001.mark" and
// only ever claims what the log holds: raised once the log's bytes are
// synced, lowered before the log is cut or replaced. A log found shorter
// (without only zeros cut), or replaying to an earlier sequence, has lost
// acknowledged frames.
//
//   offset  width  field
//   0       4      "ZLWM"
//   4       2      version u16 = 1
//   6       8      seq u64
//   14      8      length u64
//   22      8      checksum64 of bytes 0..21
struct LogMark {
  uint64_t seq = 0;
  uint64_t length = 0;

  // nullopt when the file does not exist. Io "read WAL mark {path}: {os
  // text}"; decoding errors as decode gives them.
  static Result<std::optional<LogMark>> read(const std::filesystem::path& path);
  // Corrupt "WAL mark must be 30 bytes, got {}", "WAL mark bad magic",
  // "WAL mark checksum mismatch"; Unsupported "WAL mark format version {}
  // (this build: 1)".
  static Result<LogMark> decode(BytesView bytes);
  Bytes encode() const;

  bool operator==(const LogMark&) const = default;
};

// What opening the log found.
struct LogOpened {
  uint64_t valid_length = 0;  // bytes of whole frames, replayed
  uint64_t cut_bytes = 0;     // bytes of a torn tail cut away
};

// The log file of an open database: the length of its whole frames, the
// appends and the reset that drops the frames a flush has published. Every
// method takes the writer's own lock; callers that need frames in sequence
// order serialise their appends themselves (the engine's state lock).
//
// Past 64 KiB the file grows ahead of the frames in zero-filled steps, each
// made durable with its length, so that most appends overwrite bytes of a
// durable length and need only a data sync, not a sync of the file's
// metadata. Replay reads
// a zero tail after the last frame as the log's end (older code cuts it as
// a torn tail), and the writer trims it when it is destroyed.
//
// The writer keeps its LogMark beside the log: at open, at every growth
// step, before a reset and before the trim at close. Frames appended since
// the last of these are not in it, so a cut among them goes unseen. The
// mark is written through the log's directory held open, so it stays
// beside the log when the store's folder is moved or renamed while open.
// Once the directory no longer stands at its name no reset is made (no
// flush publishes there then either), but the mark and the trim at close
// still follow the log, and the store reopens at its new place.
class LogWriter {
 public:
  // Opens `path`, creating it (and syncing its directory, so the first
  // acknowledged batch cannot vanish with the file's name) when absent and
  // `create_if_missing`, replays it into `apply` and cuts a torn tail, with
  // a "zelkor-v2: " warning line naming the offset and the bytes cut. A
  // tail of zeros alone is kept, as room for the next frames. The replayed
  // frames are synced before the mark records them. A log that holds less
  // than its mark records is refused, and neither it nor its mark is cut
  // or rewritten, at open or after: Corrupt "WAL {path} lost acknowledged
  // frames: it replays {} bytes through sequence {}, but {} bytes through
  // sequence {} were synced".
  // Errors: replay's, the mark's, and Io "open WAL {path}: {os text}" (also
  // for an absent log not to be created), "WAL truncate: {os text}",
  // "WAL sync: {os text}".
  static Result<std::unique_ptr<LogWriter>> open(const std::filesystem::path& path, const ApplyOp& apply,
                                                 LogOpened& opened, bool create_if_missing = true);
  // Creates `path` empty when it is absent and syncs its directory; an
  // existing file is left as it is. Error: Io "open WAL {path}: {os text}".
  static Status create(const std::filesystem::path& path);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends `frames` after the whole frames and syncs them; returns the
  // sync's duration in microseconds. Durable on success. On failure nothing
  // of them stays: the log is cut back to its whole frames, and if even
  // that fails every later append is refused until reopen.
  Result<uint64_t> append(BytesView frames);

  // Bytes of whole frames.
  uint64_t length() const;

  // Replaces the log by its frames after `cut` (a frame boundary): they are
  // written to a new file that is renamed over the log, so a crash leaves
  // either the old log or the complete new one. When the directory sync
  // that makes the rename durable fails, appends are refused until reopen.
  Status reset(uint64_t cut);

 private:
  LogWriter(std::filesystem::path path, OpenedDirectory dir, std::unique_ptr<File> file);
  // REQUIRES: mu_ held; called after a failed append or sync.
  void cut_back(uint64_t length, const char* what);
  // Publishes `mark` unless it is the one on disk. REQUIRES: mu_ held, or
  // no other thread can reach the writer yet.
  Status write_mark(const LogMark& mark);

  const std::filesystem::path path_;
  const std::filesystem::path mark_path_;
  // The log's directory as open found it, held open: the mark goes
  // through it, and a reset is made only while it still stands at its
  // name.
  const OpenedDirectory dir_;
  mutable std::mutex mu_;
  std::unique_ptr<File> file_;  // guarded by mu_
  uint64_t length_ = 0;  // guarded by mu_
  // The file's length, whole frames and zeros after them; durable up to
  // here once an append returned. Guarded by mu_.
  uint64_t allocated_ = 0;
  std::string broken_;   // guarded by mu_: why appends are refused
  uint64_t last_seq_ = 0;  // guarded by mu_: of the last whole frame, 0 if none
  LogMark mark_;           // guarded by mu_: the mark on disk ({0, 0} if none)
  // Set once open took the log over; until then nothing is written at
  // close.
  bool accepted_ = false;
};

}  // namespace zelkor::storage
