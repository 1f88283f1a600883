#pragma once
// Reading the write-ahead log back at open: its frames in order, and the
// decision whether bad bytes after the last good frame are a torn last
// write, cut away, or damage, refused.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "storage/base/format.h"
#include "storage/wal_format.h"

namespace zelkor::storage {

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
// sequence number is above the last good frame's and it starts where the
// bad frame ends by its length field, or where it ends by its ops' own
// lengths if it is whole once its length field says so, or the frames from
// it on run to the end of the log (the file's end or zeros only), outside
// the bad frame when its length field and its ops agree on its end, or it
// is numbered as the frame after the bad one (two above the last good
// frame, or one above the bad frame's own number; any number with no good
// frame before) and the bad frame's
// header does not pass for a torn write's (a number above the last good
// frame's and a length reaching the log's last byte that is not zero);
// other valid frames are taken for bytes inside the torn last write (a
// value may hold a well-formed frame). The search for one takes time
// linear in the log's length. Sequence numbers must strictly increase. An error from
// `apply` stops the replay and is returned as is, as is every error found
// in the log.
Result<std::pair<uint64_t, uint64_t>> replay_reader(const File& log, const ApplyOp& apply);

// replay_reader with the log read and decoded on a thread of its own while
// `apply` runs here, a few batches of ops behind: the same ops in the same
// order, the same result and the same error (on this thread when no other
// can be started).
Result<std::pair<uint64_t, uint64_t>> replay_reader_ahead(const File& log, const ApplyOp& apply);

// Whether the bytes of `file` from `from` to `to` are all zero, as the room
// the writer keeps ahead of its frames is.
// Io: "WAL read at {offset}: {os text}".
Result<bool> all_zero(const File& file, uint64_t from, uint64_t to);

}  // namespace zelkor::storage
