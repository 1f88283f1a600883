/*
 * Packs block addresses into fixed-size records plus bit-packed deviations, and decodes single
 * elements without unpacking the rest. The writer buffers addresses, fits one line to a group's
 * starts and another to its first ordinals, and appends a record and a run once the group is full;
 * a last, partial group is written only when flush_block is called. The reader finds a record by
 * division or binary search, cuts the packed bytes at its offset and computes bit positions from
 * the two widths. Both sides rely on the same half(width) bias and on unsigned arithmetic that
 * wraps.
 */
#include "quarlen/sstable/block_addr_store.h"

#include <cstring>
#include <limits>

#include "quarlen/bitpacker/bit_pack_writer.h"
#include "quarlen/bitpacker/bit_unpacker.h"

namespace zelkor::quarlen::sstable {
namespace {

// A value can begin up to 7 bits into its first byte, and 7 + 56 = 63 bits still fit the single
// 8-byte load in read_bits.
constexpr uint8_t kMaxWidth = 56;

template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(uint64_t{v} >> (8 * i)));
}

// Copies instead of casting the pointer, as p may be unaligned. The bytes are taken in host order,
// which matches put_le on a little-endian machine.
template <class T>
T get_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The bias that makes signed deviations storable: width 4 gives 8, so -8 .. 7 become 0 .. 15.
// Width 0 is split off because the shift count would be -1.
uint64_t half(uint8_t width) { return width == 0 ? 0 : uint64_t{1} << (width - 1); }

// A w-bit value at bit p of `run`: the 8 bytes from byte p / 8, zero-filled
// past the end. w <= 56, so the value lies within them.
uint64_t read_bits(std::span<const uint8_t> run, uint64_t p, uint8_t w) {
  if (w == 0) return 0;
  const uint64_t byte = p / 8;
  uint8_t buf[8] = {};
  // Without the test, run.size() - byte would wrap for a position past the end; such a position
  // reads as zero instead.
  if (byte < run.size()) std::memcpy(buf, run.data() + byte, std::min<size_t>(8, run.size() - byte));
  // With p = 11 and w = 5 the load starts at byte 1, the shift is 3 and the mask 31.
  return (get_le<uint64_t>(buf) >> (p % 8)) & ((uint64_t{1} << w) - 1);
}

std::unexpected<IoError> width_refused() {
  return io_fail(IoErrorKind::InvalidData, "assertion failed: num_bits <= 56");
}

}  // namespace

void BlockAddrBlockMetadata::serialize(std::vector<uint8_t>& out) const {
  put_le(out, bits_offset);
  put_le(out, ref_start);
  put_le(out, ref_first_ordinal);
  put_le(out, start_slope);
  put_le(out, ordinal_slope);
  put_le(out, ordinal_num_bits);
  put_le(out, start_num_bits);
  put_le(out, last_index);
}

BlockAddrBlockMetadata BlockAddrBlockMetadata::deserialize(std::span<const uint8_t, kMetadataLen> b) {
  BlockAddrBlockMetadata m;
  m.bits_offset = get_le<uint64_t>(b.data());
  m.ref_start = get_le<uint64_t>(b.data() + 8);
  m.ref_first_ordinal = get_le<uint64_t>(b.data() + 16);
  m.start_slope = get_le<uint32_t>(b.data() + 24);
  m.ordinal_slope = get_le<uint32_t>(b.data() + 28);
  m.ordinal_num_bits = b[32];
  m.start_num_bits = b[33];
  m.last_index = get_le<uint16_t>(b.data() + 34);
  return m;
}

// The result is relative to ref_first_ordinal. Element k's pair begins at bit (k - 1) * w with the
// start deviation first: for widths 5 and 3, O_2 lies at bit 8 + 5 = 13. k must be at least 1, and
// callers check the widths beforehand.
uint64_t BlockAddrBlockMetadata::ordinal_at(std::span<const uint8_t> run, size_t k) const {
  const uint64_t w = uint64_t{start_num_bits} + ordinal_num_bits;
  return read_bits(run, (k - 1) * w + start_num_bits, ordinal_num_bits) - half(ordinal_num_bits) +
         k * uint64_t{ordinal_slope};
}

IoResult<std::optional<BlockAddr>> BlockAddrBlockMetadata::deserialize_block_addr(std::span<const uint8_t> run,
                                                                                  size_t k) const {
  // Comes before half() and read_bits use the widths as shift counts, since a width byte read from
  // a record can be as large as 255.
  if (start_num_bits > kMaxWidth || ordinal_num_bits > kMaxWidth) return width_refused();
  const uint8_t ws = start_num_bits;
  const uint64_t hs = half(ws);
  const uint64_t w = uint64_t{ws} + ordinal_num_bits;
  if (k == 0) {
    // Block 0 ends where block 1 starts, which is the first value of the run. In a group of one
    // block that first value is the group end, so the same formula holds.
    const uint64_t end = ref_start + start_slope + read_bits(run, 0, ws) - hs;
    return BlockAddr{{ref_start, end}, ref_first_ordinal};
  }
  if (k > last_index) return std::nullopt;
  // Needs k whole pairs plus the start deviation that gives this block's end: for widths 5 and 3
  // and k = 2 that is 21 bits, so 3 bytes.
  if (run.size() < (k * w + ws + 7) / 8) return std::nullopt;
  const uint64_t start = ref_start + read_bits(run, (k - 1) * w, ws) + k * uint64_t{start_slope} - hs;
  const uint64_t ordinal = ref_first_ordinal + ordinal_at(run, k);
  // The end is the next element's start, or the group end for the last one. No block has an end of
  // its own, so the blocks of a group must adjoin each other.
  const uint64_t end = ref_start + (k + 1) * uint64_t{start_slope} + read_bits(run, k * w, ws) - hs;
  return BlockAddr{{start, end}, ordinal};
}

// Takes the points with the smallest and largest v / k and divides the sum of their v by the sum
// of their k, rounded to nearest. For 10, 20, 33 these are (2, 20) and (3, 33), so the slope is
// (53 + 2) / 5 = 11 and the deviations are -1, -2 and 0; the width is that of 2 plus a sign bit.
std::pair<uint32_t, uint8_t> fit_line(std::span<const uint64_t> values) {
  if (values.empty()) return {0, 1};
  struct Point {
    uint32_t q;
    uint64_t k;
    uint64_t v;
  };
  Point lo{std::numeric_limits<uint32_t>::max(), 1, 0};
  Point hi{0, 1, 0};
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t k = i + 1;
    const uint32_t q = static_cast<uint32_t>(values[i] / k);
    // The first value replaces both starting points, and on a tie the later point wins.
    if (q <= lo.q) lo = {q, k, values[i]};
    if (q >= hi.q) hi = {q, k, values[i]};
  }
  const uint64_t kk = lo.k + hi.k;
  const uint64_t vv = lo.v + hi.v;
  const uint32_t slope = static_cast<uint32_t>((vv + kk / 2) / kk);
  // 128 bits, because the difference of two 64-bit quantities with a sign can leave the range of
  // int64_t.
  unsigned __int128 max_dev = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const __int128 dev = static_cast<__int128>(values[i]) - static_cast<__int128>(i + 1) * slope;
    const unsigned __int128 mag = dev < 0 ? static_cast<unsigned __int128>(-dev) : static_cast<unsigned __int128>(dev);
    if (mag > max_dev) max_dev = mag;
  }
  // The clamp keeps a huge deviation huge, so its width exceeds kMaxWidth and flush_block refuses
  // the group.
  const uint64_t d = max_dev > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                    : static_cast<uint64_t>(max_dev);
  return {slope, static_cast<uint8_t>(bitpacker::num_bits_for(d) + 1)};
}

IoResult<void> BlockAddrStoreWriter::write_block_meta(const BlockAddr& addr) {
  pending_.push_back(addr);
  if (pending_.size() == kBlocksPerGroup) return flush_block();
  return {};
}

IoResult<void> BlockAddrStoreWriter::flush_block() {
  if (pending_.empty()) return {};
  const size_t n = pending_.size();
  const BlockAddr& first = pending_.front();
  std::vector<uint64_t> starts(n);  // S_1 .. S_n
  // The group end has no ordinal, hence one element fewer. A single block leaves this empty, and
  // fit_line then gives slope 0 and width 1.
  std::vector<uint64_t> ordinals(n - 1);  // O_1 .. O_(n-1)
  for (size_t k = 1; k < n; ++k) {
    // Addresses must arrive in ascending order, or these differences wrap.
    starts[k - 1] = pending_[k].byte_range.start - first.byte_range.start;
    ordinals[k - 1] = pending_[k].first_ordinal - first.first_ordinal;
  }
  starts[n - 1] = pending_.back().byte_range.end - first.byte_range.start;
  const auto [start_slope, ws] = fit_line(starts);
  const auto [ordinal_slope, wo] = fit_line(ordinals);
  if (ws > kMaxWidth || wo > kMaxWidth) {
    return io_fail(IoErrorKind::InvalidInput, "block addresses deviate too far for the block index");
  }
  // packed_.size() is read before the run is appended, so it is the run's first byte. The refusal
  // above comes before either buffer grows.
  BlockAddrBlockMetadata meta{packed_.size(), first.byte_range.start, first.first_ordinal, start_slope,
                              ordinal_slope, wo, ws, static_cast<uint16_t>(n - 1)};
  meta.serialize(metadata_);

  bitpacker::VectorSink sink{packed_};
  bitpacker::BitPackWriter bits;
  for (size_t k = 1; k < n; ++k) {
    // A negative deviation wraps and the bias brings it back into range: -2 at width 3 is stored
    // as 2.
    ZK_CHECK(bits.write(starts[k - 1] - k * uint64_t{start_slope} + half(ws), ws, sink));
    ZK_CHECK(bits.write(ordinals[k - 1] - k * uint64_t{ordinal_slope} + half(wo), wo, sink));
  }
  ZK_CHECK(bits.write(starts[n - 1] - n * uint64_t{start_slope} + half(ws), ws, sink));
  // Ends the run on a whole byte, since the next record's bits_offset counts bytes.
  ZK_CHECK(bits.flush(sink));
  pending_.clear();
  return {};
}

// The span reaches to the end of all packed bytes, as a record does not hold its run's length. An
// offset equal to the length passes and gives an empty run.
IoResult<std::span<const uint8_t>> BlockAddrStore::run(const BlockAddrBlockMetadata& meta) const {
  if (meta.bits_offset > packed_.len()) {
    return io_fail(IoErrorKind::InvalidData, "block index run starts past its packed bytes");
  }
  return packed_.as_span().subspan(meta.bits_offset);
}

IoResult<std::optional<BlockAddr>> BlockAddrStore::get(uint64_t block_ordinal) const {
  const uint64_t group = block_ordinal / kBlocksPerGroup;
  if (group >= num_groups()) return std::nullopt;
  // Block 300, for example, is element 44 of group 2.
  const BlockAddrBlockMetadata meta = record(group);
  const auto bits = ZK_TRY(run(meta));
  return meta.deserialize_block_addr(bits, block_ordinal % kBlocksPerGroup);
}

IoResult<std::pair<uint64_t, BlockAddr>> BlockAddrStore::binary_search_ord(uint64_t ordinal) const {
  const size_t groups = num_groups();
  if (groups == 0) return io_fail(IoErrorKind::InvalidData, "block index without records");
  // The last record whose first ordinal is not above `ordinal` (the first
  // one when damage puts every record above it).
  size_t lo = 0, hi = groups;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (record(mid).ref_first_ordinal <= ordinal) lo = mid;
    else hi = mid;
  }
  const size_t group = lo;
  const BlockAddrBlockMetadata meta = record(group);
  const auto bits = ZK_TRY(run(meta));
  size_t k = 0;
  // Element 0 is the answer otherwise, and ordinal_at cannot be asked for it. The comparison also
  // keeps the subtraction below from wrapping.
  if (meta.last_index > 0 && ordinal > meta.ref_first_ordinal) {
    if (meta.ordinal_num_bits > kMaxWidth || meta.start_num_bits > kMaxWidth) return width_refused();
    const uint64_t target = ordinal - meta.ref_first_ordinal;
    // Elements 1 .. last_index whose O_k lies below target, then one more
    // when the next one equals it.
    size_t a = 1, b = size_t{meta.last_index} + 1;
    while (a < b) {
      const size_t mid = a + (b - a) / 2;
      if (meta.ordinal_at(bits, mid) < target) a = mid + 1;
      else b = mid;
    }
    // a is now the first element not below target. With O = 10, 20, 30, target 25 ends at a = 3
    // and gives k = 2; target 20 ends at a = 2 and the equality test raises k from 1 to 2.
    k = a - 1;
    if (a <= meta.last_index && meta.ordinal_at(bits, a) == target) k = a;
  }
  const auto addr = ZK_TRY(meta.deserialize_block_addr(bits, k));
  if (!addr) return io_fail(IoErrorKind::InvalidData, "block index run too short for its group");
  return std::pair{group * kBlocksPerGroup + k, *addr};
}

}  // namespace zelkor::quarlen::sstable
