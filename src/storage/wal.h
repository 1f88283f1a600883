#pragma once
// The write-ahead log "WAL-000001.log": one frame per write batch, appended
// and synced before the batch reaches the memtable, replayed at open.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/base/format.h"
#include "storage/directory/identity.h"

namespace zelkor::storage {

inline constexpr std::string_view kWalFileName = "WAL-000001.log";
inline constexpr std::string_view kFrameMagic = "ZLWF";
inline constexpr uint16_t kFrameVersion = 1;
inline constexpr uint8_t kFrameKind = 1;
// Magic, version, kind, sequence number, payload length (layout in wal.cc).
inline constexpr size_t kFrameHeaderSize =
    kFrameMagic.size() + sizeof kFrameVersion + sizeof kFrameKind + sizeof(uint64_t) + sizeof(uint32_t);
// Header plus trailing checksum64: a frame is payload + 27 bytes.
inline constexpr size_t kFrameOverhead = kFrameHeaderSize + sizeof(uint64_t);
static_assert(kFrameHeaderSize == 19 && kFrameOverhead == 27, "the frame header is fixed by the log format");

// One logged operation.
struct Op {
  enum class Tag : uint8_t {
    Put = 1,             // key, value
    Delete = 2,          // key
    AssignIdentity = 3,  // object, logical, replica, generation
    PutWithId = 4,       // replica, key, value
    DeleteWithId = 5,    // replica, key
  };

  Tag tag = Tag::Put;
  Bytes key;
  Bytes value;
  ObjectId object{};
  LogicalId logical{};
  ReplicaId replica{};
  uint64_t generation = 0;  // placement generation of AssignIdentity

  static Op put(Bytes key, Bytes value) { return {Tag::Put, std::move(key), std::move(value), {}, {}, {}, 0}; }
  static Op del(Bytes key) { return {Tag::Delete, std::move(key), {}, {}, {}, {}, 0}; }
  static Op assign_identity(ObjectId object, LogicalId logical, ReplicaId replica, uint64_t generation) {
    return {Tag::AssignIdentity, {}, {}, object, logical, replica, generation};
  }
  static Op put_with_id(ReplicaId replica, Bytes key, Bytes value) {
    return {Tag::PutWithId, std::move(key), std::move(value), {}, {}, replica, 0};
  }
  static Op delete_with_id(ReplicaId replica, Bytes key) {
    return {Tag::DeleteWithId, std::move(key), {}, {}, {}, replica, 0};
  }

  bool operator==(const Op&) const = default;
};

// Builds one frame in a single buffer of exactly payload + 27 bytes.
// Invalid: "WAL frame with no ops", "WAL op length overflows", "WAL frame
// payload overflows", "WAL frame payload exceeds the format's u32 field",
// "WAL frame op count exceeds the format's u32 field".
Result<Bytes> encode_frame(uint64_t seq, std::span<const Op> ops);

// Decodes the payload (the bytes after the 19-byte header). Offsets in
// truncation errors count from the start of the payload.
Result<std::vector<Op>> decode_payload(BytesView payload);

// A frame read from the log: its sequence number and all of its bytes.
struct FrameBytes {
  uint64_t seq = 0;
  Bytes bytes;
};

// A frame's header: its sequence number and the whole frame's length.
struct FrameHeader {
  uint64_t seq = 0;
  uint64_t length = 0;
};

// The header at `offset` when its magic, version and kind are right, else
// nullopt; the length it claims is not checked against the file.
// Io: "WAL read at {offset}: {os text}".
Result<std::optional<FrameHeader>> read_frame_header(const File& file, uint64_t offset, uint64_t file_len);

// The frame at `offset` if a whole one with a plausible header lies there,
// else nullopt; the checksum is not checked. A payload length reaching past
// `file_len` is rejected before anything of that size is allocated.
// Io: "WAL read at {offset}: {os text}".
Result<std::optional<FrameBytes>> read_frame_bytes(const File& file, uint64_t offset, uint64_t file_len);

// (sequence, frame length) of a complete, checksummed, decodable frame at
// `offset`; nullopt when none; the payload's decoding error when its
// checksum is right but the payload is not.
Result<std::optional<std::pair<uint64_t, uint64_t>>> validate_frame_at(const File& file, uint64_t offset,
                                                                       uint64_t file_len);

// Offset of the first valid frame starting at or after `start` (and before
// `end`), scanning with one 64 KiB buffer; nullopt when there is none.
Result<std::optional<uint64_t>> find_valid_frame_after(const File& file, uint64_t start, uint64_t end);

using ApplyOp = std::function<Status(uint64_t seq, Op op)>;

// Replays the log from offset 0, handing every op to `apply` in log order as
// soon as it is decoded. Returns (valid length, file length): the bytes after
// the last good frame are a torn tail when no later frame of the log follows
// them; a bad frame with one after it is damage and fails with Corrupt
// "WAL damage at offset {} with valid frames after (next at {})". A valid
// frame after the bad one counts as a later frame of the log when its
// sequence number is above the last good frame's and either the frames from
// it on run to the end of the log (the file's end or zeros only), or the
// bad frame is a whole frame once its length field is made to end where that
// frame starts; other valid frames are taken for bytes inside the torn last
// write (a value may hold a well-formed frame). Sequence numbers must
// strictly increase. An error from `apply` stops the replay and is returned
// as is, as is every error found in the log.
Result<std::pair<uint64_t, uint64_t>> replay_reader(const File& log, const ApplyOp& apply);

// replay_reader with the log read and decoded on a thread of its own while
// `apply` runs here, a few batches of ops behind: the same ops in the same
// order, the same result and the same error (on this thread when no other
// can be started).
Result<std::pair<uint64_t, uint64_t>> replay_reader_ahead(const File& log, const ApplyOp& apply);

inline constexpr std::string_view kLogMarkFileName = "WAL-000001.mark";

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
// the last of these are not in it, so a cut among them goes unseen.
class LogWriter {
 public:
  // Opens `path`, creating it (and syncing its directory, so the first
  // acknowledged batch cannot vanish with the file's name) when absent and
  // `create_if_missing`, replays it into `apply` and cuts a torn tail, with
  // a "zelkor-v2: " warning line naming the offset and the bytes cut. A
  // tail of zeros alone is kept, as room for the next frames. A log that
  // holds less than its mark records is refused, and is neither cut nor
  // rewritten: Corrupt "WAL {path} lost acknowledged frames: it replays {}
  // bytes through sequence {}, but {} bytes through sequence {} were
  // synced".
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
  LogWriter(std::filesystem::path path, std::unique_ptr<File> file);
  // REQUIRES: mu_ held; called after a failed append or sync.
  void cut_back(uint64_t length, const char* what);
  // Publishes `mark` unless it is the one on disk. REQUIRES: mu_ held, or
  // no other thread can reach the writer yet.
  Status write_mark(const LogMark& mark);

  const std::filesystem::path path_;
  const std::filesystem::path mark_path_;
  mutable std::mutex mu_;
  std::unique_ptr<File> file_;  // guarded by mu_
  uint64_t length_ = 0;  // guarded by mu_
  // The file's length, whole frames and zeros after them; durable up to
  // here once an append returned. Guarded by mu_.
  uint64_t allocated_ = 0;
  std::string broken_;   // guarded by mu_: why appends are refused
  uint64_t last_seq_ = 0;  // guarded by mu_: of the last whole frame, 0 if none
  LogMark mark_;           // guarded by mu_: the mark on disk ({0, 0} if none)
};

}  // namespace zelkor::storage
