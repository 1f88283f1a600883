#pragma once
// The segment file: an immutable, sorted run of key versions
// ("SEGMENT-{:06}.seg"). Every integer is little-endian; every checksum is
// checksum64 of the bytes it covers.
//
// File:    header | data block... | index block | bloom block | footer
//
// Header (H = 50 + Lmin + Lmax bytes):
//   0  4  "ZLSE"            4  2  format version 1
//   6  4  data block count  10 8  entry count
//   18 4  Lmin, smallest key          26+Lmin 8  seq_lo
//   22+Lmin 4  Lmax, largest key      34+Lmin+Lmax 8  seq_hi
//   42+Lmin+Lmax 8  checksum of every header byte before it
//
// Block (data, index and bloom alike): 28-byte header, then P payload bytes.
//   0 4 "ZLBL"   4 2 version   6 1 kind (0 data, 1 index, 2 bloom)
//   7 1 compression, always 0  8 4 count  12 4 P  16 4 P again
//   20 8 checksum of header bytes 0..19 followed by the payload
//
// Data block versions: 1 entries only; 2 restart table; 3 restart table and
// a replica id in every entry; 4 as 3 plus a dense table. Payload:
//   [u16 16, u32 R, R x u32 restart offsets, [u32 D, D x u32 dense offsets]]
//   entries
// Offsets count from the start of the payload. Restart entries (the first of
// the block, then the first entry of a new key at every 16th position, moved
// back to the start of its key's run) store their whole key; so do dense
// entries (positions 0, 16, 32, ...).
//
// Entry: u16 shared (prefix taken from the previous key of the block),
//        u16 suffix length S, S key bytes, u32 value length V, V value bytes,
//        u64 seq, u8 kind (1 put, 2 delete), [u64 replica in versions 3, 4]
//
// Index block payload, one record per data block in file order:
//   u16 F, first key, u16 G, last key, u64 file offset of the block, u32 count
// Bloom block payload: u32 m (10 bits per entry), ceil(m/8) bit bytes.
//
// Footer (the last 22 bytes): "ZLFT", u16 version 1, u64 entry count, u64
// checksum of the skeleton = header + every data block's 28-byte header +
// index block + bloom block + the footer's first 14 bytes. Data payloads are
// covered by their own block checksums only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"
#include "storage/base/format.h"

namespace zelkor::storage {

inline constexpr std::string_view kSegmentMagic = "ZLSE";
inline constexpr std::string_view kBlockMagic = "ZLBL";
inline constexpr std::string_view kFooterMagic = "ZLFT";
inline constexpr uint16_t kSegmentFormatVersion = 1;
inline constexpr uint16_t kFooterVersion = 1;
inline constexpr size_t kBlockHeaderLen = 28;
inline constexpr size_t kFooterLen = 22;
inline constexpr size_t kMaxKeyLen = 65535;
inline constexpr uint16_t kRestartInterval = 16;
// Fixed bytes of an entry: shared, suffix length, value length, seq, kind.
inline constexpr size_t kEntryFixedLen = 17;
inline constexpr size_t kReplicaFieldLen = 8;
inline constexpr uint64_t kDefaultTargetBlockSize = 16384;

enum class BlockKind : uint8_t { kData = 0, kIndex = 1, kBloom = 2 };

inline constexpr uint8_t kEntryPut = 1;
inline constexpr uint8_t kEntryDelete = 2;

using SegmentId = uint64_t;
// The replica id field of an entry as stored (0 = none). Plain u64, unlike
// the identity directory's ReplicaId type, so both headers can meet.
using SegmentReplicaId = uint64_t;

// One version of one key.
struct SegmentEntry {
  Bytes key;    // at most 65535 bytes
  Bytes value;  // empty for a delete
  uint64_t seq = 0;
  SegmentReplicaId replica = 0;  // 0 = no replica id
  uint8_t kind = kEntryPut;

  bool operator==(const SegmentEntry&) const = default;
};

// Where the newest version of one replica id landed in a written file.
struct SegmentAnchor {
  SegmentReplicaId replica = 0;
  uint64_t seq = 0;
  uint32_t block = 0;  // data block index, from 0 in file order
  uint32_t entry = 0;  // entry index inside that block

  bool operator==(const SegmentAnchor&) const = default;
};

// One version of one key, borrowed: the bytes stay with the caller.
struct SegmentEntryView {
  BytesView key;
  BytesView value;  // empty for a delete
  uint64_t seq = 0;
  SegmentReplicaId replica = 0;  // 0 = no replica id
  uint8_t kind = kEntryPut;
};

// What a publication reports: the file's length and whole-file checksum (for
// the manifest record) and, per distinct non-zero replica id, the position of
// its version with the highest seq (in no particular order).
struct PublishedSegment {
  uint64_t file_len = 0;
  uint64_t file_checksum = 0;
  std::vector<SegmentAnchor> anchors;
};

// "SEGMENT-{:06}.seg".
std::string segment_file_name(SegmentId id);
// directory / segment_file_name(id).
std::filesystem::path segment_path(const std::filesystem::path& dir, SegmentId id);

// ---- fixed records ----------------------------------------------------------
// Each record has one encoder, used by the builder, and one decoder, used by
// the reader. Decoders check what the record alone can tell (magic, its own
// checksum, lengths against the bytes given); the reader checks how records
// agree with each other and with the file.

// The file header.
struct SegmentHeader {
  uint32_t data_blocks = 0;
  uint64_t entry_count = 0;
  Bytes min_key;
  Bytes max_key;
  uint64_t seq_lo = 0;
  uint64_t seq_hi = 0;
};

// Bytes before the smallest key: magic, version, block and entry counts, Lmin.
inline constexpr size_t kSegmentHeaderStartLen = 22;
// Fixed bytes of a header: everything but the two keys.
inline constexpr size_t kSegmentHeaderFixedLen = 50;
// A header of another version is told from damage by a checksum at the
// place where a version-1 header with four key bytes holds it: bytes 46..53
// over bytes 0..45.
inline constexpr size_t kOtherVersionProbeLen = 54;

// The whole header, its checksum last.
Bytes encode_segment_header(const SegmentHeader& h);
// The format version of a header whose first kSegmentHeaderStartLen bytes
// are given; Corrupt "segment bad magic" when the magic is wrong.
Result<uint16_t> segment_header_version(BytesView start);
// How many bytes from the start of the file the header needs as far as
// `prefix` (at least its start) tells: up to the largest key's length while
// that is not in `prefix`, then the whole header.
uint64_t segment_header_bytes_needed(BytesView prefix);
// A whole version-1 header: Corrupt "segment header checksum mismatch" or
// "seq_lo {} > seq_hi {}".
Result<SegmentHeader> decode_segment_header(BytesView bytes);
// Whether the first kOtherVersionProbeLen bytes carry a valid checksum at
// the probe position (a header of another version, not damage).
bool other_version_probe_ok(BytesView first);

// The 28-byte header of a block.
struct BlockHeader {
  uint16_t version = 1;
  BlockKind kind = BlockKind::kData;
  uint8_t compression = 0;
  uint32_t count = 0;
  uint32_t payload_len = 0;  // P
  uint64_t checksum = 0;     // over header bytes 0..19 and the payload
};

// The header bytes a block's checksum covers, before its payload: all but
// the checksum itself.
inline constexpr size_t kBlockChecksummedLen = 20;
// The checksum a block header stores: header bytes 0..19, then the payload.
uint64_t block_checksum(BytesView header, BytesView payload);
// Writes the header of the block whose payload follows the first
// kBlockHeaderLen bytes of `block` (reserved by the caller) into them:
// compression 0, P twice, the checksum.
void seal_block(Bytes& block, BlockKind kind, uint32_t count, uint16_t version);
// A whole block: header and payload.
Bytes encode_block(BlockKind kind, uint32_t count, BytesView payload, uint16_t version);
// Corrupt "block bad magic" unless the bytes start with "ZLBL"; needs
// kBlockHeaderLen bytes. The kind byte is returned as stored.
Result<BlockHeader> decode_block_header(BytesView bytes);
// The checksum stored in a block header, read without other checks: a
// block loaded after open is judged by its checksum alone.
uint64_t stored_block_checksum(BytesView header);

// The footer: "ZLFT", version, entry count, skeleton checksum.
struct SegmentFooter {
  uint16_t version = kFooterVersion;
  uint64_t entry_count = 0;
  uint64_t skeleton_checksum = 0;
};
// Bytes of the footer covered by the skeleton checksum.
inline constexpr size_t kFooterCoveredLen = 14;

// The footer, its covered bytes added to `skeleton` before the checksum is
// taken from it.
Bytes encode_footer(uint64_t entry_count, common::Sha256& skeleton);
// Corrupt "footer bad magic" or "footer version"; needs kFooterLen bytes.
Result<SegmentFooter> decode_footer(BytesView bytes);

// One index block record: a data block's first and last key, its file
// offset and its entry count. Decoded keys borrow the index payload.
struct IndexRecord {
  BytesView first_key;
  BytesView last_key;
  uint64_t offset = 0;
  uint32_t count = 0;
};
void encode_index_record(Bytes& out, const IndexRecord& r);
Result<IndexRecord> decode_index_record(Cursor& c);

}  // namespace zelkor::storage
