#pragma once
// Helpers for the segment tests: whole-file access and a walk over a
// segment file's block layout, so that tests can damage chosen bytes and
// re-seal checksums.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/sha256.h"
#include "storage/segment/builder.h"
#include "storage/segment/format.h"

namespace zelkor::storage::testing {

// Entries as the builder takes them.
inline SegmentEntry put(std::string key, std::string value, uint64_t seq, uint64_t replica = 0) {
  return SegmentEntry{std::move(key), std::move(value), seq, replica, kEntryPut};
}
inline SegmentEntry del(std::string key, uint64_t seq) {
  return SegmentEntry{std::move(key), "", seq, 0, kEntryDelete};
}

inline constexpr SegmentBuilderOptions kPlain{kDefaultTargetBlockSize, true, false, false};
inline constexpr SegmentBuilderOptions kReplica{kDefaultTargetBlockSize, true, true, true};

// Builds and publishes a segment of `entries` (publish order).
inline Result<PublishedSegment> build_segment(const SegmentBuilderOptions& options,
                                              const std::filesystem::path& path, std::vector<SegmentEntry> entries,
                                              std::optional<std::string> stage = std::nullopt) {
  SegmentBuilder builder(options, path, std::move(stage));
  for (auto& e : entries) builder.add(std::move(e));
  return builder.finish();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void put_u16_at(std::string& b, size_t at, uint16_t v) {
  std::string tmp;
  common::put_u16_le(tmp, v);
  b.replace(at, 2, tmp);
}
inline void put_u32_at(std::string& b, size_t at, uint32_t v) {
  std::string tmp;
  common::put_u32_le(tmp, v);
  b.replace(at, 4, tmp);
}
inline void put_u64_at(std::string& b, size_t at, uint64_t v) {
  std::string tmp;
  common::put_u64_le(tmp, v);
  b.replace(at, 8, tmp);
}

struct BlockAt {
  size_t offset;       // of the 28-byte header
  size_t payload_len;
  uint8_t kind;
};

// Layout of a well-formed segment file (trusts its lengths).
struct Layout {
  size_t header_len = 0;
  std::vector<BlockAt> blocks;  // data..., index, bloom
  size_t footer = 0;

  const BlockAt& data(size_t i) const { return blocks[i]; }
  const BlockAt& index() const { return blocks[blocks.size() - 2]; }
  const BlockAt& bloom() const { return blocks.back(); }
};

inline Layout layout_of(const std::string& f) {
  Layout l;
  const uint32_t lmin = common::get_u32_le(f.data() + 18);
  const uint32_t lmax = common::get_u32_le(f.data() + 22 + lmin);
  l.header_len = 50 + lmin + lmax;
  size_t off = l.header_len;
  while (f.compare(off, 4, "ZLFT") != 0) {
    BlockAt b{off, common::get_u32_le(f.data() + off + 12), static_cast<uint8_t>(f[off + 6])};
    l.blocks.push_back(b);
    off += kBlockHeaderLen + b.payload_len;
  }
  l.footer = off;
  return l;
}

// Recomputes the checksum of the block at `at`.
inline void reseal_block(std::string& f, const BlockAt& b) {
  common::Sha256 h;
  h.update(std::string_view(f).substr(b.offset, 20));
  h.update(std::string_view(f).substr(b.offset + kBlockHeaderLen, b.payload_len));
  common::Digest d = h.finish();
  f.replace(b.offset + 20, 8, reinterpret_cast<const char*>(d.data()), 8);
}

// Recomputes the header checksum and the footer's skeleton checksum.
inline void reseal_skeleton(std::string& f, const Layout& l) {
  put_u64_at(f, l.header_len - 8, common::checksum64(std::string_view(f).substr(0, l.header_len - 8)));
  std::string sk = f.substr(0, l.header_len);
  for (const auto& b : l.blocks) {
    sk += b.kind == 0 ? f.substr(b.offset, kBlockHeaderLen) : f.substr(b.offset, kBlockHeaderLen + b.payload_len);
  }
  sk += f.substr(l.footer, 14);
  put_u64_at(f, l.footer + 14, common::checksum64(sk));
}

}  // namespace zelkor::storage::testing
