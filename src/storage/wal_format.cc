/*
 * Turns a batch of ops into one checksummed WAL frame and reads frames back from a file. Encoding
 * measures the ops first, then writes them unchecked into a buffer of exactly that size, so the
 * sizing and writing code must agree byte for byte. Reading goes from header to whole frame to
 * payload to ops, and the checksum is a separate step left to the caller. In the file readers,
 * bytes that form no frame give nullopt, while a failed read gives an error. A frame's end can
 * also be measured from its ops, without trusting its length field.
 */
#include "storage/wal_format.h"

#include <limits>

#include <fmt/format.h>

namespace zelkor::storage {

// Frame layout (little-endian):
//
//   offset  width  field
//   0       4      "ZLWF"
//   4       2      version u16 = 1
//   6       1      kind u8 = 1
//   7       8      sequence number of the batch
//   15      4      payload length P
//   19      P      payload: u32 op count (never 0), then the ops
//   19+P    8      checksum64 of bytes 0 .. 18+P
//
// Op encodings after the tag byte:
//   1 Put             u32 klen, key, u32 vlen, value        9 + k + v
//   2 Delete          u32 klen, key                          5 + k
//   3 AssignIdentity  object[16], logical, replica, gen u64  41
//   4 PutWithId       replica u64, u32 klen, key, u32 vlen, value   17 + k + v
//   5 DeleteWithId    replica u64, u32 klen, key             13 + k

namespace {

// Fixed bytes of each op, derived from its fields' widths.
constexpr size_t kTagWidth = sizeof(uint8_t);
constexpr size_t kLenWidth = sizeof(uint32_t);
constexpr size_t kIdWidth = sizeof(uint64_t);
constexpr size_t kPutFixed = kTagWidth + 2 * kLenWidth;
constexpr size_t kDeleteFixed = kTagWidth + kLenWidth;
constexpr size_t kAssignIdentitySize = kTagWidth + sizeof(ObjectId::bytes) + 3 * kIdWidth;
constexpr size_t kPutWithIdFixed = kIdWidth + kPutFixed;
constexpr size_t kDeleteWithIdFixed = kIdWidth + kDeleteFixed;
static_assert(kPutFixed == 9 && kDeleteFixed == 5 && kAssignIdentitySize == 41 && kPutWithIdFixed == 17 &&
                  kDeleteWithIdFixed == 13,
              "op sizes are fixed by the log format");

// Encoded size of one op including its tag, or nullopt on overflow.
std::optional<uint64_t> op_size(const Op& op) {
  uint64_t fixed = 0;
  uint64_t k = op.key.size(), v = op.value.size();
  switch (op.tag) {
    case Op::Tag::Put: fixed = kPutFixed; break;
    // A value left in a Delete is never written, so counting it would leave unwritten bytes in the
    // payload.
    case Op::Tag::Delete: fixed = kDeleteFixed; v = 0; break;
    case Op::Tag::AssignIdentity: return kAssignIdentitySize;
    case Op::Tag::PutWithId: fixed = kPutWithIdFixed; break;
    case Op::Tag::DeleteWithId: fixed = kDeleteWithIdFixed; v = 0; break;
  }
  uint64_t r;
  if (__builtin_add_overflow(fixed, k, &r) || __builtin_add_overflow(r, v, &r)) return std::nullopt;
  return r;
}


// The field order here is shared with decode_op and with the skipping in frame_end_by_ops; change
// all three together.
void encode_op(FrameOut& out, const Op& op) {
  out.put(static_cast<uint8_t>(op.tag));
  switch (op.tag) {
    case Op::Tag::Put:
      out.bytes(op.key);
      out.bytes(op.value);
      break;
    case Op::Tag::Delete:
      out.bytes(op.key);
      break;
    case Op::Tag::AssignIdentity:
      // The object id has a fixed width, so no length goes before it.
      out.raw(op.object.bytes.data(), op.object.bytes.size());
      out.put(op.logical.value);
      out.put(op.replica.value);
      out.put(op.generation);
      break;
    case Op::Tag::PutWithId:
      out.put(op.replica.value);
      out.bytes(op.key);
      out.bytes(op.value);
      break;
    case Op::Tag::DeleteWithId:
      out.put(op.replica.value);
      out.bytes(op.key);
      break;
  }
}

}  // namespace

Result<Op> decode_op(Cursor& c) {
  // Tag has uint8_t as its underlying type, so casting any byte to it is well defined, even one
  // that names no tag.
  const uint8_t byte = ZK_TRY(c.u8());
  // Every tag is handled (the compiler checks it); other bytes fall through.
  switch (static_cast<Op::Tag>(byte)) {
    case Op::Tag::Put: {
      // Key and value are read in separate statements because C++ leaves the evaluation order of a
      // call's arguments unspecified, and the cursor must pass the key first.
      Bytes key = ZK_TRY(c.vec());
      Bytes value = ZK_TRY(c.vec());
      return Op::put(std::move(key), std::move(value));
    }
    case Op::Tag::Delete:
      return Op::del(ZK_TRY(c.vec()));
    case Op::Tag::AssignIdentity: {
      ObjectId object;
      BytesView raw = ZK_TRY(c.take(object.bytes.size()));
      std::memcpy(object.bytes.data(), raw.data(), object.bytes.size());
      LogicalId logical{ZK_TRY(c.u64())};
      ReplicaId replica{ZK_TRY(c.u64())};
      uint64_t generation = ZK_TRY(c.u64());
      return Op::assign_identity(object, logical, replica, generation);
    }
    case Op::Tag::PutWithId: {
      ReplicaId replica{ZK_TRY(c.u64())};
      Bytes key = ZK_TRY(c.vec());
      Bytes value = ZK_TRY(c.vec());
      return Op::put_with_id(replica, std::move(key), std::move(value));
    }
    case Op::Tag::DeleteWithId: {
      ReplicaId replica{ZK_TRY(c.u64())};
      return Op::delete_with_id(replica, ZK_TRY(c.vec()));
    }
  }
  return common::fail(FormatError::unsupported(fmt::format("WAL op byte {}", byte)));
}


FormatError wal_read_error(uint64_t offset, const OsError& err) {
  return FormatError::io(fmt::format("WAL read at {}: {}", offset, err.text()));
}

FormatError wal_io(std::string_view what, const OsError& err) {
  return FormatError::io(fmt::format("WAL {}: {}", what, err.text()));
}

bool frame_checksum_ok(BytesView frame) {
  // With a frame of fewer than 8 bytes this subtraction would wrap, hence the size precondition.
  size_t body = frame.size() - 8;
  return common::get_u64_le(frame.data() + body) == checksum64(frame.substr(0, body));
}

// Returns a view into the frame, so the frame's bytes must outlive it. The payload's size comes
// from the frame's size, not from the length field.
BytesView frame_payload(BytesView frame) {
  return frame.substr(kFrameHeaderSize, frame.size() - kFrameOverhead);
}

Result<Bytes> encode_frame(uint64_t seq, std::span<const Op> ops) {
  if (ops.empty()) return common::fail(FormatError::invalid("WAL frame with no ops"));
  // Starts at 4 for the op count, which is part of the payload.
  uint64_t payload = 4;
  for (const Op& op : ops) {
    auto size = op_size(op);
    if (!size) return common::fail(FormatError::invalid("WAL op length overflows"));
    // Checked so that a wrapped sum cannot slip under the u32 limit below.
    if (__builtin_add_overflow(payload, *size, &payload)) {
      return common::fail(FormatError::invalid("WAL frame payload overflows"));
    }
  }
  // This also keeps every key and value length written within u32, so the narrowing cast in
  // FrameOut::bytes loses nothing.
  if (payload > std::numeric_limits<uint32_t>::max()) {
    return common::fail(FormatError::invalid("WAL frame payload exceeds the format's u32 field"));
  }
  if (ops.size() > std::numeric_limits<uint32_t>::max()) {
    return common::fail(FormatError::invalid("WAL frame op count exceeds the format's u32 field"));
  }
  // One Delete with a 3-byte key takes 5 + 3 = 8 bytes, so the payload is 12 and the frame 39.
  Bytes out(payload + kFrameOverhead, '\0');
  FrameOut w(out.data());
  w.raw(kFrameMagic.data(), kFrameMagic.size());
  w.put(kFrameVersion);
  w.put(kFrameKind);
  w.put(seq);
  w.put(static_cast<uint32_t>(payload));
  w.put(static_cast<uint32_t>(ops.size()));
  for (const Op& op : ops) encode_op(w, op);
  const size_t body = out.size() - 8;
  // Comes last, since the checksum covers the header as well as the payload.
  FrameOut(out.data() + body).put(checksum64(BytesView(out).substr(0, body)));
  return out;
}

Result<std::vector<Op>> decode_payload(BytesView payload) {
  std::vector<Op> ops;
  // Each op takes at least 6 bytes, which bounds the reservation.
  if (payload.size() >= 4) ops.reserve(std::min<uint64_t>(common::get_u32_le(payload.data()), payload.size() / 6));
  ZK_CHECK(walk_payload(payload, [&](Op op) -> Status {
    ops.push_back(std::move(op));
    return {};
  }));
  return ops;
}

Result<std::optional<FrameHeader>> read_frame_header(const File& file, uint64_t offset, uint64_t file_len) {
  using Out = std::optional<FrameHeader>;
  // The first test keeps the subtraction from wrapping.
  if (offset > file_len || file_len - offset < kFrameHeaderSize) return Out{};
  char raw[kFrameHeaderSize];
  auto got = file.read_at(offset, raw, kFrameHeaderSize);
  if (!got) return common::fail(wal_read_error(offset, got.error()));
  // The file may hold less than file_len says; that counts as no frame, not as an error.
  if (*got < kFrameHeaderSize) return Out{};
  Cursor c(BytesView(raw, kFrameHeaderSize));
  // The results are dereferenced unchecked because the fields add up to the 19 bytes held: 4 + 2 +
  // 1 + 8 + 4.
  if (*c.take(4) != kFrameMagic || *c.u16() != kFrameVersion || *c.u8() != kFrameKind) return Out{};
  const uint64_t seq = *c.u64();
  // Widened to 64 bits so that adding the overhead to a length near the u32 maximum cannot wrap.
  const uint64_t payload = *c.u32();
  return Out{FrameHeader{seq, payload + kFrameOverhead}};
}

Result<std::optional<FrameBytes>> read_frame_bytes(const File& file, uint64_t offset, uint64_t file_len) {
  // A header that was found proves offset lies within file_len, so the subtraction below cannot
  // wrap.
  auto header = ZK_TRY(read_frame_header(file, offset, file_len));
  // Checked against the file before any buffer of that size exists.
  if (!header || file_len - offset < header->length) return std::optional<FrameBytes>{};
  Bytes frame(header->length, '\0');
  auto got = file.read_at(offset, frame.data(), frame.size());
  if (!got) return common::fail(wal_read_error(offset, got.error()));
  if (*got < frame.size()) return std::optional<FrameBytes>{};
  return std::optional<FrameBytes>{FrameBytes{header->seq, std::move(frame)}};
}

Result<std::optional<uint64_t>> frame_end_by_ops(const File& file, uint64_t offset, uint64_t file_len) {
  using Out = std::optional<uint64_t>;
  if (offset > file_len || file_len - offset < kFrameOverhead) return Out{};
  // The payload must leave room for the checksum after it.
  const uint64_t limit = file_len - sizeof(uint64_t);
  // Reads a 1- or 4-byte number at an absolute offset, or gives nullopt when it would cross into
  // the checksum's place.
  auto field = [&](uint64_t at, size_t width) -> Result<std::optional<uint32_t>> {
    using Field = std::optional<uint32_t>;
    // A damaged length can carry the position past the limit, so that is tested before
    // subtracting.
    if (at > limit || limit - at < width) return Field{};
    char raw[sizeof(uint32_t)] = {};
    auto got = file.read_at(at, raw, width);
    if (!got) return common::fail(wal_read_error(at, got.error()));
    if (*got < width) return Field{};
    return Field{width == 1 ? static_cast<uint8_t>(raw[0]) : common::get_u32_le(raw)};
  };
  uint64_t at = offset + kFrameHeaderSize;
  const auto count = ZK_TRY(field(at, kLenWidth));
  if (!count || *count == 0) return Out{};
  at += kLenWidth;
  // Even a huge damaged count ends soon enough: each op moves the position forward by at least 5
  // bytes until a read passes the limit.
  for (uint32_t i = 0; i < *count; ++i) {
    const auto tag = ZK_TRY(field(at, kTagWidth));
    if (!tag) return Out{};
    uint64_t fixed = 0;
    int lengths = 0;
    // Every tag is handled (the compiler checks it); other bytes fall through.
    switch (static_cast<Op::Tag>(*tag)) {
      // Only the tag is fixed here; the loop below adds the width of each length field along with
      // the bytes it covers.
      case Op::Tag::Put: fixed = kTagWidth; lengths = 2; break;
      case Op::Tag::Delete: fixed = kTagWidth; lengths = 1; break;
      case Op::Tag::AssignIdentity: fixed = kAssignIdentitySize; break;
      case Op::Tag::PutWithId: fixed = kTagWidth + kIdWidth; lengths = 2; break;
      case Op::Tag::DeleteWithId: fixed = kTagWidth + kIdWidth; lengths = 1; break;
    }
    // Every known tag sets a non-zero width, so 0 means the byte matched none.
    if (fixed == 0) return Out{};
    at += fixed;
    for (int k = 0; k < lengths; ++k) {
      const auto length = ZK_TRY(field(at, kLenWidth));
      if (!length) return Out{};
      at += kLenWidth + *length;
    }
    // The last key or value is skipped without a read, so only this test catches one that runs
    // past the limit.
    if (at > limit) return Out{};
  }
  // For a frame at 0 with one Delete of a 3-byte key, the position goes 19, 23, 24, 31, and the
  // checksum brings the end to 39.
  return Out{at + sizeof(uint64_t)};
}

}  // namespace zelkor::storage
