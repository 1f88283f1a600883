#pragma once
// The write-ahead log's frame: one per write batch, its byte layout, the
// encoding of the ops it carries and the reading of one frame from a file.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/base/format.h"
#include "storage/directory/identity.h"

namespace zelkor::storage {

inline constexpr std::string_view kWalFileName = "WAL-000001.log";
inline constexpr std::string_view kFrameMagic = "ZLWF";
inline constexpr uint16_t kFrameVersion = 1;
inline constexpr uint8_t kFrameKind = 1;
// Magic, version, kind, sequence number, payload length (layout in wal_format.cc).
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

// Where the frame at `offset` ends when its payload is measured by its own
// op count and op lengths instead of its length field (keys and values are
// skipped, not read); nullopt when the header or the ops do not fit before
// the checksum's place in `file_len`, the count is 0 or a tag is unknown.
// Io: "WAL read at {offset}: {os text}".
Result<std::optional<uint64_t>> frame_end_by_ops(const File& file, uint64_t offset, uint64_t file_len);

// What the log's reader and writer share with the format.

// One op at the cursor. Unsupported "WAL op byte {}" for an unknown tag;
// the cursor's errors when the bytes run out.
Result<Op> decode_op(Cursor& c);

// Decodes the payload op by op, handing each to `sink` as soon as it is read.
template <class Sink>
Status walk_payload(BytesView payload, Sink&& sink) {
  Cursor c(payload);
  uint32_t count = ZK_TRY(c.u32());
  if (count == 0) return common::fail(FormatError::corrupt("WAL frame with zero entries"));
  for (uint32_t i = 0; i < count; ++i) {
    Op op = ZK_TRY(decode_op(c));
    ZK_CHECK(sink(std::move(op)));
  }
  if (!c.at_end()) return common::fail(FormatError::corrupt("WAL payload trailing bytes"));
  return {};
}

// Whether the checksum at the end of a whole frame covers its other bytes.
// REQUIRES: frame.size() >= kFrameOverhead.
bool frame_checksum_ok(BytesView frame);

// The payload of a whole frame. REQUIRES: frame.size() >= kFrameOverhead.
BytesView frame_payload(BytesView frame);

// Io "WAL read at {offset}: {os text}".
FormatError wal_read_error(uint64_t offset, const OsError& err);

// Io "WAL {what}: {os text}".
FormatError wal_io(std::string_view what, const OsError& err);

// Writes into a buffer already sized for the whole frame: the frame's
// length is known before encoding, so no field needs a bounds check or a
// growth step of its own.
class FrameOut {
 public:
  explicit FrameOut(char* at) : at_(at) {}
  template <class T>
  void put(T v) {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
    std::memcpy(at_, &v, sizeof v);
    at_ += sizeof v;
  }
  void raw(const void* p, size_t n) {
    if (n != 0) std::memcpy(at_, p, n);
    at_ += n;
  }
  void bytes(BytesView b) {
    put(static_cast<uint32_t>(b.size()));
    raw(b.data(), b.size());
  }

 private:
  char* at_;
};

}  // namespace zelkor::storage
