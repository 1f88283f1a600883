/*
 * Opens a sorted-string table, resolves keys to ordinals and streams the keys between two bounds.
 * Opening reads the footer and builds one of three index forms; lookups ask that index for a
 * block's byte range and then decode keys from the block's start, because a key is stored as a
 * length shared with its predecessor and a suffix. A stream reads whole consecutive blocks, and
 * Streamer drops the keys at either edge that lie outside the bounds. Both paths depend on the
 * keys being in ascending byte order.
 */
#include "quarlen/sstable/dictionary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zelkor::quarlen::sstable {
namespace {

constexpr size_t kFooterLen = 20;

uint64_t u64_at(const SharedBytes& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Byte order with a proper prefix first, as the table sorts.
bool key_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace

IoResult<std::shared_ptr<const Dictionary>> Dictionary::open(FileSlice slice, ValueKind kind) {
  const size_t n = slice.len();
  // Has to precede the n - kFooterLen subtractions, which would wrap for a shorter slice.
  if (n < kFooterLen) return sstable_corruption();
  const SharedBytes footer = ZK_TRY(slice.read_bytes_slice({n - kFooterLen, n}));
  const uint64_t index_offset = u64_at(footer, 0);
  const uint64_t num_terms = u64_at(footer, 8);
  uint32_t version;
  std::memcpy(&version, footer.data() + 16, 4);
  if (version != 2 && version != 3) {
    return io_fail(IoErrorKind::Other,
                   fmt::format("Unsupported sstable version, expected one of [2, 3], found {}", version));
  }
  if (index_offset > n - kFooterLen) return sstable_corruption();
  FileSlice data = ZK_TRY(slice.sub_slice({0, index_offset}));
  SharedBytes region = ZK_TRY(slice.read_bytes_slice({index_offset, n - kFooterLen}));
  if (version == 2) {
    auto index = ZK_TRY(SSTableIndexV2::load(std::move(region)));
    return std::shared_ptr<const Dictionary>(
        new Dictionary(std::move(data), SSTableIndex(std::move(index)), num_terms, kind));
  }
  // Version 3 keeps the FST's length in the region's last 8 bytes; they are cut off below so that
  // load sees only the FST and the address store.
  if (region.len() < 8) return sstable_corruption();
  const uint64_t fst_len = u64_at(region, region.len() - 8);
  // Length 0 means there is no key index: the whole data range serves as one block starting at
  // ordinal 0.
  if (fst_len == 0) {
    SSTableIndexSingle single{BlockAddr{{0, index_offset}, 0}};
    return std::shared_ptr<const Dictionary>(new Dictionary(std::move(data), SSTableIndex(single), num_terms, kind));
  }
  auto without_len = ZK_TRY(region.slice({0, region.len() - 8}));
  auto index = ZK_TRY(SSTableIndexV3::load(std::move(without_len), fst_len));
  return std::shared_ptr<const Dictionary>(
      new Dictionary(std::move(data), SSTableIndex(std::move(index)), num_terms, kind));
}

// The range comes from index data, so it is checked here. data_ stops at the index offset, which
// keeps a block from reaching into the index.
IoResult<SharedBytes> Dictionary::read_block_bytes(ByteRange range) const {
  if (range.start > range.end || range.end > data_.len()) return sstable_corruption();
  return data_.read_bytes_slice(range);
}

// Picks the one block that can hold the key and walks it, comparing suffix bytes only. passed
// counts the stored keys found below key, so first + passed is the ordinal of the match or of the
// successor.
IoResult<TermOrdLookup> Dictionary::term_ord_or_next(std::string_view key) const {
  constexpr uint64_t kPastAll = std::numeric_limits<uint64_t>::max();
  BlockAddr addr;
  if (const auto* v = index_.v2()) {
    const auto found = v->get_block_with_key(key);
    if (!found) return TermOrdLookup::successor(kPastAll);
    addr = *found;
  } else if (const auto* v = index_.v3()) {
    const auto block = ZK_TRY(v->locate_with_key(key));
    if (!block) return TermOrdLookup::successor(kPastAll);
    const auto found = ZK_TRY(v->block_addr_store().get(*block));
    if (!found) return TermOrdLookup::successor(kPastAll);
    addr = *found;
  } else {
    addr = index_.single()->block_addr;
  }
  DeltaReader reader(ZK_TRY(read_block_bytes(addr.byte_range)), kind_);
  const uint64_t first = addr.first_ordinal;
  uint64_t passed = 0;
  // The leading bytes of `key` known to equal the previous stored key, which
  // lies below `key`: each stored key is compared from there on only.
  size_t known = 0;
  while (ZK_TRY(reader.advance())) {
    const size_t keep = reader.keep();
    // The stored key repeats the byte at which its predecessor fell below key, so it is below too:
    // looking for "car" after "cab" (known = 2), "cabin" has keep 3.
    if (keep > known) {
      ++passed;
      continue;
    }
    // The stored key leaves its predecessor within the part equal to key, and by sort order it
    // does so upwards: after "cab", "cb" with keep 1 is above "car".
    if (keep < known) return TermOrdLookup::successor(first + passed);
    const std::string_view suffix = reader.suffix_view();
    const std::string_view rest = key.substr(known);
    const size_t len = std::min(suffix.size(), rest.size());
    const size_t diff = std::mismatch(suffix.begin(), suffix.begin() + len, rest.begin()).first - suffix.begin();
    if (diff < len) {
      // Compared as unsigned bytes, since char may be signed and bytes from 0x80 must sort above
      // ASCII.
      if (static_cast<uint8_t>(suffix[diff]) > static_cast<uint8_t>(rest[diff])) {
        return TermOrdLookup::successor(first + passed);
      }
      known += diff;
      ++passed;
      continue;
    }
    // The stored key ended first, so it is a proper prefix of key and sorts below it, as "ca" does
    // for "car".
    if (known + len < key.size()) {
      known += len;
      ++passed;
      continue;
    }
    // All of key has matched here. Leftover suffix bytes make the stored key longer, so "cart" is
    // the successor of "car".
    if (suffix.size() == len) return TermOrdLookup::found(first + passed);
    return TermOrdLookup::successor(first + passed);
  }
  // Reached when key lies between the block's last stored key and a larger index key, such as one
  // made by shorten_last_key. The sum is then the next block's first ordinal.
  return TermOrdLookup::successor(first + passed);
}

// With "a" and "c" stored as 0 and 1, the bounds "b" to "b", both included, become included 1 to
// excluded 1, an empty range.
IoResult<std::pair<OrdBound, OrdBound>> Dictionary::term_bounds_to_ord(const KeyBound& lower,
                                                                       const KeyBound& upper) const {
  using K = KeyBound::Kind;
  auto resolve = [&](const KeyBound& b, bool is_lower) -> IoResult<OrdBound> {
    if (b.kind == K::Unbounded) return OrdBound::unbounded();
    const TermOrdLookup r = ZK_TRY(term_ord_or_next(b.value));
    const bool found = r.kind == TermOrdLookup::Kind::Found;
    // A lower bound on a missing key includes its successor; an upper bound
    // excludes it.
    if (is_lower) {
      return b.kind == K::Excluded && found ? OrdBound::excluded(r.ordinal) : OrdBound::included(r.ordinal);
    }
    return b.kind == K::Included && found ? OrdBound::included(r.ordinal) : OrdBound::excluded(r.ordinal);
  };
  OrdBound lo = ZK_TRY(resolve(lower, true));
  OrdBound hi = ZK_TRY(resolve(upper, false));
  return std::pair{lo, hi};
}

IoResult<Streamer> StreamerBuilder::into_stream() const {
  const Dictionary& d = *dict_;
  const SSTableIndex& index = d.index();
  auto empty = [&] { return Streamer(SharedBytes(), d.value_kind(), 0, lower_, upper_); };

  uint64_t start_block = 0;
  uint64_t start_offset = 0;
  uint64_t first_ord = 0;
  if (!lower_.is_unbounded()) {
    const auto block = ZK_TRY(index.locate_with_key(lower_.value));
    if (!block) return empty();
    const auto addr = ZK_TRY(index.get_block(*block));
    if (!addr) return empty();
    start_block = *block;
    start_offset = addr->byte_range.start;
    first_ord = addr->first_ordinal;
  }
  std::optional<uint64_t> end_block;
  // An upper key past every block leaves end_block empty, so the read runs to the end of the data.
  if (!upper_.is_unbounded()) end_block = ZK_TRY(index.locate_with_key(upper_.value));
  if (limit_) {
    // How many keys of the start block pass the lower bound is unknown, so the limit is counted
    // from the block after it. If that block starts at ordinal 400 and the limit is 50, the read
    // ends with the block holding ordinal 450.
    const uint64_t after = lower_.is_unbounded() ? 0 : start_block + 1;
    if (const auto next = ZK_TRY(index.get_block(after))) {
      // The inner min keeps the sum from overflowing for a very large limit.
      const uint64_t target = next->first_ordinal + std::min(*limit_, UINT64_MAX - next->first_ordinal);
      const uint64_t holding = ZK_TRY(index.block_for_ordinal(target)).first;
      end_block = end_block ? std::min(*end_block, holding) : holding;
    }
  }
  // An upper bound below the lower one selects no block: nothing to read.
  if (end_block && *end_block < start_block) return empty();
  uint64_t end_offset = d.data_len();
  if (end_block) {
    if (const auto addr = ZK_TRY(index.get_block(*end_block))) end_offset = addr->byte_range.end;
  }
  SharedBytes bytes = ZK_TRY(d.read_block_bytes({start_offset, end_offset}));
  return Streamer(std::move(bytes), d.value_kind(), first_ord, lower_, upper_);
}

bool Streamer::advance() {
  if (done_) return false;
  for (;;) {
    auto more = reader_.advance();
    if (!more) {
      // Once done_ is set, later calls return false without touching the reader again.
      error_ = std::move(more).error();
      done_ = true;
      return false;
    }
    if (!*more) {
      done_ = true;
      return false;
    }
    // Counted before the bounds are tested, so skipped keys keep the ordinals right; term_ord
    // subtracts this step again.
    ++next_ord_;
    // Skipped keys are rebuilt as well, because the next key's keep refers to them.
    key_.resize(reader_.keep());
    key_.append(reader_.suffix_view());
    if (!lower_.is_unbounded()) {
      const bool qualifies = lower_.kind == KeyBound::Kind::Included ? !key_less(key_, lower_.value)
                                                                     : key_less(lower_.value, key_);
      if (!qualifies) continue;
      // Keys ascend, so after one qualifies the rest do too and the comparison can be dropped.
      lower_ = KeyBound::unbounded();
    }
    if (!upper_.is_unbounded()) {
      const bool beyond = upper_.kind == KeyBound::Kind::Included ? key_less(upper_.value, key_)
                                                                  : !key_less(key_, upper_.value);
      // For the same reason the first key beyond the upper bound ends the stream.
      if (beyond) {
        done_ = true;
        return false;
      }
    }
    return true;
  }
}

}  // namespace zelkor::quarlen::sstable
