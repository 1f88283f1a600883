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
#include <string_view>

#include "storage/format.h"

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

// directory / "SEGMENT-{:06}.seg".
std::filesystem::path segment_path(const std::filesystem::path& dir, SegmentId id);

// A whole block: the 28-byte header (compression 0, P written twice, the
// checksum over header bytes 0..19 and the payload) followed by the payload.
Bytes encode_block(uint8_t kind, uint32_t count, BytesView payload, uint16_t version);

}  // namespace zelkor::storage
