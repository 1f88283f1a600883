/*
 * Encodes, reads and checks the files that say which state of the store is live: CURRENT holds one
 * generation number, and a manifest lists the segments, the wal_list numbers and the directory-log
 * counters of one generation. Both are little-endian byte strings that end in a checksum of what
 * precedes it. The read functions fetch the bytes and hand them to decode, which tests format and
 * integrity. Whether a manifest makes sense and fits the segment files on disk is a separate step,
 * validate_manifest. Two small functions carry the counters between a manifest and the identity
 * directory.
 */
#include "storage/manifest.h"

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "storage/directory/delta_log.h"
#include "storage/segment/format.h"

namespace zelkor::storage {

namespace fs = std::filesystem;

namespace {
// Both tags are four bytes long, which is the count the decoders take and the field offsets build
// on.
constexpr std::string_view kCurrentMagic = "ZLCV";
constexpr std::string_view kManifestMagic = "ZLMV";
// Magic, version, generation, segment count.
constexpr size_t kManifestHeaderSize = 18;
}  // namespace

// ---- CURRENT ----

Bytes Current::encode() const {
  Bytes out;
  out.reserve(kCurrentSize);
  out.append(kCurrentMagic);
  common::put_u16_le(out, version);
  common::put_u64_le(out, generation);
  // The argument is computed before the eight bytes are appended, so the sum covers the first 14
  // bytes: 4 of magic, 2 of version and 8 of generation.
  common::put_u64_le(out, checksum64(out));
  return out;
}

Result<Current> Current::decode(BytesView bytes) {
  // An exact size rules out both truncated files and trailing bytes, so no end check is needed
  // later.
  if (bytes.size() != kCurrentSize) {
    return common::fail(FormatError::corrupt(
        fmt::format("CURRENT must be {} bytes, got {}", kCurrentSize, bytes.size())));
  }
  Cursor c(bytes);
  if (ZK_TRY(c.take(4)) != kCurrentMagic) return common::fail(FormatError::corrupt("CURRENT bad magic"));
  Current cur;
  cur.version = ZK_TRY(c.u16());
  // Tested before the checksum, so that a file of another format version is reported as
  // unsupported and not as corrupt.
  if (cur.version != kCurrentVersion) {
    return common::fail(FormatError::unsupported(
        fmt::format("CURRENT format version {} (this build: {})", cur.version, kCurrentVersion)));
  }
  cur.generation = ZK_TRY(c.u64());
  uint64_t sum = ZK_TRY(c.u64());
  if (sum != checksum64(bytes.substr(0, 14))) {
    return common::fail(FormatError::corrupt("CURRENT checksum mismatch"));
  }
  return cur;
}

Result<Current> Current::read(const fs::path& path) {
  auto bytes = read_own_file(path, kCurrentReadLimit);
  if (!bytes) {
    return common::fail(
        FormatError::io(fmt::format("read CURRENT {}: {}", path.string(), bytes.error().text())));
  }
  return decode(*bytes);
}

// Looks the name up in the open directory, which keeps write_checkpoint on the same store even if
// that is moved. The full path serves the error message only.
Result<Current> Current::read(const DirectoryHandle& dir, std::string_view name) {
  auto bytes = read_own_file(dir, name, kCurrentReadLimit);
  if (!bytes) {
    return common::fail(FormatError::io(
        fmt::format("read CURRENT {}: {}", (dir.path() / name).string(), bytes.error().text())));
  }
  return decode(*bytes);
}

// Takes just the generation from the argument; the version written is the one this build uses,
// whatever the caller's object holds.
Status Current::publish(const fs::path& path, const Current& current) {
  Current c{kCurrentVersion, current.generation};
  return publish_atomic(path, c.encode());
}

// ---- MANIFEST ----
//
//   offset  width  field
//   0       4      "ZLMV"
//   4       2      version u16: 2, or 1 for files without last_seq
//   6       8      generation u64
//   14      4      segment count N u32
//   18      ...    N segment records:
//                    id u64, level u8, min_key (u32 len + bytes),
//                    max_key (u32 len + bytes), seq_lo, seq_hi,
//                    record_count, file_size, file_checksum (u64 each)
//   then    4      wal_list count W u32, then W u64
//   then    6 x 8  identity_floor, replica_floor, placement_floor,
//                  identity_chain, replica_chain, placement_chain
//   then    8      last_seq u64 (version 2 only)
//   last    8      checksum64 of every preceding byte

Bytes Manifest::encode(const Manifest& m) {
  // A manifest decoded from version 1 keeps that version and is written back without last_seq. To
  // store last_seq the caller must have set the newer version.
  const bool with_last_seq = m.version != kManifestVersionWithoutLastSeq;
  // For version 2 with no segments and two wal_list entries this gives 18 + 4 + 16 + 48 + 8 + 8 =
  // 102 bytes.
  size_t size = kManifestHeaderSize + 4 + 8 * m.wal_list.size() + 6 * 8 + (with_last_seq ? 8 : 0) + 8;
  for (const auto& s : m.segments) size += kMinSegmentRecordSize + s.min_key.size() + s.max_key.size();
  Bytes out;
  out.reserve(size);
  out.append(kManifestMagic);
  common::put_u16_le(out, m.version);
  common::put_u64_le(out, m.generation);
  common::put_u32_le(out, static_cast<uint32_t>(m.segments.size()));
  for (const auto& s : m.segments) {
    common::put_u64_le(out, s.id);
    common::put_u8(out, s.level);
    common::put_u32_le(out, static_cast<uint32_t>(s.min_key.size()));
    out.append(s.min_key);
    common::put_u32_le(out, static_cast<uint32_t>(s.max_key.size()));
    out.append(s.max_key);
    common::put_u64_le(out, s.seq_lo);
    common::put_u64_le(out, s.seq_hi);
    common::put_u64_le(out, s.record_count);
    common::put_u64_le(out, s.file_size);
    common::put_u64_le(out, s.file_checksum);
  }
  common::put_u32_le(out, static_cast<uint32_t>(m.wal_list.size()));
  for (uint64_t w : m.wal_list) common::put_u64_le(out, w);
  // The order must match decode exactly. The six values have the same width, so neither the length
  // checks nor the checksum would notice two of them swapped.
  for (uint64_t v : {m.identity_floor, m.replica_floor, m.placement_floor, m.identity_chain,
                     m.replica_chain, m.placement_chain}) {
    common::put_u64_le(out, v);
  }
  if (with_last_seq) common::put_u64_le(out, m.last_seq);
  common::put_u64_le(out, checksum64(out));
  return out;
}

Result<Manifest> Manifest::decode(BytesView bytes) {
  Cursor c(bytes);
  if (ZK_TRY(c.take(4)) != kManifestMagic) return common::fail(FormatError::corrupt("manifest bad magic"));
  Manifest m;
  m.version = ZK_TRY(c.u16());
  if (m.version != kManifestVersion && m.version != kManifestVersionWithoutLastSeq) {
    return common::fail(FormatError::unsupported(
        fmt::format("manifest format version {} (this build: {})", m.version, kManifestVersion)));
  }
  m.generation = ZK_TRY(c.u64());
  uint32_t n = ZK_TRY(c.u32());
  // Bound the records by the bytes present before reserving room for them.
  size_t after_header = bytes.size() - kManifestHeaderSize;
  // The subtraction above cannot wrap, since the cursor has already taken the 18 header bytes or
  // returned an error. By the layout a record with empty keys needs 8 + 1 + 4 + 4 + 40 = 57 bytes,
  // so 570 remaining bytes hold at most 10 records.
  if (n > after_header / kMinSegmentRecordSize) {
    return common::fail(FormatError::corrupt(fmt::format(
        "manifest segment_count {} cannot fit in {} remaining bytes", n, after_header)));
  }
  m.segments.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    SegmentRecord s;
    s.id = ZK_TRY(c.u64());
    s.level = ZK_TRY(c.u8());
    s.min_key = ZK_TRY(c.vec());
    s.max_key = ZK_TRY(c.vec());
    s.seq_lo = ZK_TRY(c.u64());
    s.seq_hi = ZK_TRY(c.u64());
    s.record_count = ZK_TRY(c.u64());
    s.file_size = ZK_TRY(c.u64());
    s.file_checksum = ZK_TRY(c.u64());
    m.segments.push_back(std::move(s));
  }
  uint32_t w = ZK_TRY(c.u32());
  // Dividing the remaining bytes avoids an overflow that multiplying could cause: 536870912 * 8
  // wraps to 0 in 32 bits.
  if (w > c.remaining() / 8) {
    return common::fail(FormatError::corrupt(
        fmt::format("manifest wal_count {} cannot fit in {} remaining bytes", w, c.remaining())));
  }
  m.wal_list.reserve(w);
  for (uint32_t i = 0; i < w; ++i) m.wal_list.push_back(ZK_TRY(c.u64()));
  m.identity_floor = ZK_TRY(c.u64());
  m.replica_floor = ZK_TRY(c.u64());
  m.placement_floor = ZK_TRY(c.u64());
  m.identity_chain = ZK_TRY(c.u64());
  m.replica_chain = ZK_TRY(c.u64());
  m.placement_chain = ZK_TRY(c.u64());
  // For version 1 the field keeps its default, and the next eight bytes are read as the checksum.
  if (m.version != kManifestVersionWithoutLastSeq) m.last_seq = ZK_TRY(c.u64());
  // The end of the covered bytes is known only after the variable-length parts are parsed. The
  // counts and lengths above are thus used before the checksum confirms them, which is why they
  // need their own bounds.
  size_t covered = c.position();
  uint64_t sum = ZK_TRY(c.u64());
  if (!c.at_end()) return common::fail(FormatError::corrupt("manifest trailing bytes"));
  if (sum != checksum64(bytes.substr(0, covered))) {
    return common::fail(FormatError::corrupt("manifest checksum mismatch"));
  }
  return m;
}

Result<Manifest> Manifest::read(const fs::path& path) {
  auto bytes = read_own_file(path, kManifestReadLimit);
  if (!bytes) {
    return common::fail(
        FormatError::io(fmt::format("read manifest {}: {}", path.string(), bytes.error().text())));
  }
  return decode(*bytes);
}

// Unlike Current::publish, this writes the version held in `m`, so the caller decides the format.
Status Manifest::publish_staged(const fs::path& path, const Manifest& m,
                                std::optional<std::string_view> stage) {
  return publish_atomic_staged(path, encode(m), stage);
}

// Six digits are a minimum width: generation 42 gives MANIFEST-000042, and 1234567 keeps its seven
// digits.
fs::path manifest_path(const fs::path& dir, uint64_t generation) {
  return dir / fmt::format("MANIFEST-{:06}", generation);
}

void remove_superseded_manifests(const DirectoryHandle& dir, uint64_t current,
                                 const std::multiset<std::string>& keep) {
  // Best effort: a manifest left behind is removed by the next publication.
  auto entries = dir.list();
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    auto g = parse_generation_name(e.name, "MANIFEST-", "");
    // With `current` at 9, manifests 7 and 8 go unless `keep` names them; 9 and later ones stay.
    // Names that do not parse as a manifest are left alone.
    if (g && *g < current && !keep.contains(e.name)) (void)dir.remove(e.name);
  }
}

DirectoryLogCounters directory_log_counters(const Manifest& m) {
  // The values are matched by position, so their order has to follow the field order of
  // DirectoryLogCounters.
  return {m.identity_floor, m.replica_floor, m.placement_floor,
          m.identity_chain, m.replica_chain, m.placement_chain};
}

// Overwrites the six counters and leaves the other fields of the manifest as they are.
void store_directory_log_counters(const DirectoryLogCounters& c, Manifest& m) {
  m.identity_floor = c.identity_floor;
  m.replica_floor = c.replica_floor;
  m.placement_floor = c.placement_floor;
  m.identity_chain = c.identity_chain;
  m.replica_chain = c.replica_chain;
  m.placement_chain = c.placement_chain;
}

// Returns the first problem found. The cheap checks on a record come before the file lookup, so a
// malformed record is reported without touching the disk.
Status validate_manifest(const Manifest& m, const fs::path& dir) {
  if (m.generation == 0) return common::fail(FormatError::corrupt("manifest generation must be > 0"));
  std::unordered_set<uint64_t> seen;
  for (const auto& s : m.segments) {
    if (!seen.insert(s.id).second) {
      return common::fail(FormatError::corrupt(fmt::format("manifest names segment {} twice", s.id)));
    }
    if (s.level > 1) {
      return common::fail(FormatError::corrupt(
          fmt::format("segment {} has unsupported level {}", s.id, s.level)));
    }
    // Equal bounds are accepted, as a segment with a single key has them.
    if (s.min_key > s.max_key) {
      return common::fail(FormatError::corrupt(fmt::format("segment {} key range flipped", s.id)));
    }
    if (s.seq_hi < s.seq_lo) {
      return common::fail(FormatError::corrupt(fmt::format("segment {} sequence range flipped", s.id)));
    }
    if (s.record_count == 0) {
      return common::fail(FormatError::corrupt(fmt::format("segment {} claims zero records", s.id)));
    }
    auto info = file_system().status(segment_path(dir, s.id));
    if (!info) {
      return common::fail(FormatError::io(
          fmt::format("segment {} file missing or unreadable: {}", s.id, info.error().text())));
    }
    // Finds a truncated or extended file without reading it. The contents and file_checksum are
    // not compared here.
    if (info->size != s.file_size) {
      return common::fail(FormatError::corrupt(fmt::format(
          "segment {} size mismatch: manifest {}, on disk {}", s.id, s.file_size, info->size)));
    }
  }
  return {};
}

}  // namespace zelkor::storage
