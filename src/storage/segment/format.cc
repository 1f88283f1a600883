/*
 * Turns the segment file's fixed records (header, block header, footer, index record) into
 * little-endian bytes and back. Encoders append fields in file order and compute a checksum once
 * the bytes it covers are in place, so the order of their appends is the format. Most decoders
 * read at fixed offsets without testing the length, so callers pass enough bytes. A header has
 * variable length: segment_header_version is asked first, segment_header_bytes_needed then says
 * how far to read, and decode_segment_header takes the complete bytes.
 */
#include "storage/segment/format.h"

#include <fmt/format.h>

namespace zelkor::storage {

namespace {

using common::get_u32_le;
using common::get_u64_le;
using common::put_u16_le;
using common::put_u32_le;
using common::put_u64_le;

FormatError corrupt(std::string m) { return FormatError::corrupt(std::move(m)); }

// Each byte goes through uint8_t first, since a signed char of 0x80 or more would otherwise extend
// its sign into the result. Bytes 0x80 0x01 give 0x0180 = 384.
uint16_t get_u16(BytesView b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint64_t digest_u64(const common::Digest& d) { return get_u64_le(reinterpret_cast<const char*>(d.data())); }

// Header field positions that depend on the smallest key's length.
constexpr size_t kMinKeyAt = kSegmentHeaderStartLen;
size_t max_len_at(uint64_t min_len) { return kMinKeyAt + min_len; }

}  // namespace

// Six digits is a minimum width: id 42 gives SEGMENT-000042.seg, while ids from 1000000 on get
// longer names, so names then no longer sort as their ids do.
std::string segment_file_name(SegmentId id) { return fmt::format("SEGMENT-{:06}.seg", id); }

std::filesystem::path segment_path(const std::filesystem::path& dir, SegmentId id) {
  return dir / segment_file_name(id);
}

// ---- file header -------------------------------------------------------------

Bytes encode_segment_header(const SegmentHeader& h) {
  Bytes out;
  out.reserve(kSegmentHeaderFixedLen + h.min_key.size() + h.max_key.size());
  out.append(kSegmentMagic);
  put_u16_le(out, kSegmentFormatVersion);
  put_u32_le(out, h.data_blocks);
  put_u64_le(out, h.entry_count);
  put_u32_le(out, static_cast<uint32_t>(h.min_key.size()));
  out.append(h.min_key);
  put_u32_le(out, static_cast<uint32_t>(h.max_key.size()));
  out.append(h.max_key);
  put_u64_le(out, h.seq_lo);
  put_u64_le(out, h.seq_hi);
  put_u64_le(out, checksum64(out));
  return out;
}

Result<uint16_t> segment_header_version(BytesView start) {
  if (start.substr(0, 4) != kSegmentMagic) return common::fail(corrupt("segment bad magic"));
  // Nothing has verified the checksum at this point, so the version may itself be a damaged value.
  return get_u16(start, 4);
}

// Called again after each read until the answer no longer exceeds the prefix. With Lmin 5 and Lmax
// 7, a 22-byte prefix asks for 22 + 5 + 4 = 31 bytes, and those 31 bytes then ask for 50 + 5 + 7 =
// 62. The prefix must hold at least 22 bytes, because Lmin is read at 18.
uint64_t segment_header_bytes_needed(BytesView prefix) {
  const uint64_t min_len = get_u32_le(prefix.data() + 18);
  const uint64_t through_max_len = max_len_at(min_len) + 4;
  if (prefix.size() < through_max_len) return through_max_len;
  return kSegmentHeaderFixedLen + min_len + get_u32_le(prefix.data() + max_len_at(min_len));
}

Result<SegmentHeader> decode_segment_header(BytesView bytes) {
  SegmentHeader h;
  h.data_blocks = get_u32_le(bytes.data() + 6);
  h.entry_count = get_u64_le(bytes.data() + 10);
  const uint64_t min_len = get_u32_le(bytes.data() + 18);
  const size_t max_at = max_len_at(min_len);
  const uint64_t max_len = get_u32_le(bytes.data() + max_at);
  h.min_key = Bytes(bytes.substr(kMinKeyAt, min_len));
  h.max_key = Bytes(bytes.substr(max_at + 4, max_len));
  // First byte after the largest key. For key lengths 5 and 7 it is 27 + 4 + 7 = 38, which puts
  // seq_lo at 38, seq_hi at 46 and the checksum at 54.
  const size_t tail = max_at + 4 + max_len;
  h.seq_lo = get_u64_le(bytes.data() + tail);
  h.seq_hi = get_u64_le(bytes.data() + tail + 8);
  if (checksum64(bytes.substr(0, tail + 16)) != get_u64_le(bytes.data() + tail + 16)) {
    return common::fail(corrupt("segment header checksum mismatch"));
  }
  if (h.seq_hi < h.seq_lo) return common::fail(corrupt(fmt::format("seq_lo {} > seq_hi {}", h.seq_lo, h.seq_hi)));
  return h;
}

bool other_version_probe_ok(BytesView first) {
  constexpr size_t at = kOtherVersionProbeLen - 8;
  return checksum64(first.substr(0, at)) == get_u64_le(first.data() + at);
}

// ---- blocks ------------------------------------------------------------------

uint64_t block_checksum(BytesView header, BytesView payload) {
  // The cut to 20 bytes lets callers pass a header still being built, as seal_block does, or a
  // whole block, as the reader does.
  return common::checksum64(header.substr(0, kBlockChecksummedLen), payload);
}

void seal_block(Bytes& block, BlockKind kind, uint32_t count, uint16_t version) {
  // The block must already hold its 28 reserved bytes, or this unsigned subtraction wraps.
  const uint64_t payload_len = block.size() - kBlockHeaderLen;
  Bytes head;
  head.reserve(kBlockHeaderLen);
  head.append(kBlockMagic);
  put_u16_le(head, version);
  head.push_back(static_cast<char>(kind));
  head.push_back(0);  // no compression
  put_u32_le(head, count);
  put_u32_le(head, static_cast<uint32_t>(payload_len));
  put_u32_le(head, static_cast<uint32_t>(payload_len));
  // head holds exactly 20 bytes here, the part the checksum covers. The payload must be final:
  // changing it later means sealing again.
  put_u64_le(head, block_checksum(head, BytesView(block).substr(kBlockHeaderLen)));
  // Replaces 28 bytes with 28, so the payload keeps its position.
  block.replace(0, kBlockHeaderLen, head);
}

Bytes encode_block(BlockKind kind, uint32_t count, BytesView payload, uint16_t version) {
  Bytes out;
  out.reserve(kBlockHeaderLen + payload.size());
  out.append(kBlockHeaderLen, '\0');
  out.append(payload);
  seal_block(out, kind, count, version);
  return out;
}

Result<BlockHeader> decode_block_header(BytesView bytes) {
  if (bytes.substr(0, 4) != kBlockMagic) return common::fail(corrupt("block bad magic"));
  BlockHeader h;
  h.version = get_u16(bytes, 4);
  // Cast without a range check, so the value may match no enumerator; the reader compares it as an
  // integer.
  h.kind = static_cast<BlockKind>(bytes[6]);
  h.compression = static_cast<uint8_t>(bytes[7]);
  h.count = get_u32_le(bytes.data() + 8);
  h.payload_len = get_u32_le(bytes.data() + 12);
  h.checksum = stored_block_checksum(bytes);
  return h;
}

uint64_t stored_block_checksum(BytesView header) { return get_u64_le(header.data() + 20); }

// ---- footer ------------------------------------------------------------------

Bytes encode_footer(uint64_t entry_count, common::Sha256& skeleton) {
  Bytes out;
  out.reserve(kFooterLen);
  out.append(kFooterMagic);
  put_u16_le(out, kFooterVersion);
  put_u64_le(out, entry_count);
  // The caller has fed the header, block headers, index and bloom blocks by now, in file order.
  // These 14 bytes must go in before finish, and the checksum itself stays out of the hash.
  skeleton.update(out);
  put_u64_le(out, digest_u64(skeleton.finish()));
  return out;
}

Result<SegmentFooter> decode_footer(BytesView bytes) {
  if (bytes.substr(0, 4) != kFooterMagic) return common::fail(corrupt("footer bad magic"));
  SegmentFooter f;
  f.version = get_u16(bytes, 4);
  if (f.version != kFooterVersion) return common::fail(corrupt("footer version"));
  f.entry_count = get_u64_le(bytes.data() + 6);
  // Only read here; the comparison needs the rest of the skeleton, which the reader collects.
  f.skeleton_checksum = get_u64_le(bytes.data() + kFooterCoveredLen);
  return f;
}

// ---- index records -----------------------------------------------------------

void encode_index_record(Bytes& out, const IndexRecord& r) {
  // The length field is 16 bits wide, so keys must not exceed 65535 bytes.
  put_u16_le(out, static_cast<uint16_t>(r.first_key.size()));
  out.append(r.first_key);
  put_u16_le(out, static_cast<uint16_t>(r.last_key.size()));
  out.append(r.last_key);
  put_u64_le(out, r.offset);
  put_u32_le(out, r.count);
}

// Consumes one record and leaves the cursor at the next, so calling it once per data block walks
// the index payload.
Result<IndexRecord> decode_index_record(Cursor& c) {
  IndexRecord r;
  const uint16_t first_len = ZK_TRY(c.u16());
  r.first_key = ZK_TRY(c.take(first_len));
  const uint16_t last_len = ZK_TRY(c.u16());
  r.last_key = ZK_TRY(c.take(last_len));
  r.offset = ZK_TRY(c.u64());
  r.count = ZK_TRY(c.u32());
  return r;
}

}  // namespace zelkor::storage
