/*
 * Validates, reads, changes and writes bitsets in two representations. A read-only set keeps the
 * serialized word bytes and decodes them on demand, while a mutable set holds native integers and
 * a running element count. Conversion to the read-only form goes through serialize() and open(),
 * so both share one layout. Single-bit changes adjust the count; intersecting or copying whole
 * words ends in recount().
 */
#include "quarlen/common/bitset.h"

#include <cassert>

#include <fmt/format.h>

#include "common/bytes.h"

namespace zelkor::quarlen {

IoResult<ReadOnlyBitSet> ReadOnlyBitSet::open(SharedBytes data) {
  if (data.len() < 4) {
    return io_fail(IoErrorKind::InvalidData, fmt::format("bitset of {} bytes lacks its 4-byte max value", data.len()));
  }
  const uint32_t max_value = common::get_u32_le(data.as_string_view().data());
  auto [head, words] = ZK_TRY(data.split(4));
  // A max value of 70 needs (70 + 63) / 64 = 2 words, so exactly 16 bytes must follow the header.
  const size_t want = num_words_for(max_value) * 8;
  if (words.len() != want) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("bitset of max value {} needs {} word bytes, found {}", max_value, want, words.len()));
  }
  return ReadOnlyBitSet(std::move(words), max_value);
}

ReadOnlyBitSet ReadOnlyBitSet::from(const BitSet& set) {
  BytesWriter out;
  (void)set.serialize(out);  // a BytesWriter never fails
  return open(SharedBytes(std::move(out).take())).value();
}

uint64_t ReadOnlyBitSet::word(size_t i) const { return common::get_u64_le(words_.as_string_view().data() + 8 * i); }

bool ReadOnlyBitSet::contains(uint32_t el) const {
  if (el >= max_value_) return false;
  // Little-endian words let a single byte be tested: element 70 is bit 6 of byte 8, which is also
  // bit 6 of word 1.
  return (words_[el / 8] >> (el % 8)) & 1;
}

uint32_t ReadOnlyBitSet::len() const {
  uint32_t n = 0;
  for (size_t i = 0; i < num_words(); ++i) n += static_cast<uint32_t>(std::popcount(word(i)));
  return n;
}

std::optional<uint32_t> ReadOnlyBitSet::Iter::next() {
  for (;;) {
    if (auto low = current_.pop_lowest()) {
      // word_ was advanced when the word was loaded, hence the minus one: bit 3 of word 1 is read
      // with word_ at 2 and gives 67.
      uint64_t el = (word_ - 1) * 64 + *low;
      if (el >= set_->max_value_) return std::nullopt;  // stray bits past the end
      return static_cast<uint32_t>(el);
    }
    if (word_ == set_->num_words()) return std::nullopt;
    current_ = TinySet{set_->word(word_++)};
  }
}

IoResult<ReadOnlyBitSet> intersect_bitsets(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
  if (a.max_value() != b.max_value() || a.num_words() != b.num_words()) {
    return io_fail(IoErrorKind::InvalidInput, fmt::format("cannot intersect bitsets of max values {} and {}",
                                                          a.max_value(), b.max_value()));
  }
  std::string out;
  out.reserve(4 + 8 * a.num_words());
  common::put_u32_le(out, a.max_value());
  for (size_t i = 0; i < a.num_words(); ++i) common::put_u64_le(out, a.word(i) & b.word(i));
  return ReadOnlyBitSet::open(SharedBytes(std::move(out)));
}

BitSet BitSet::with_max_value(uint32_t max_value) { return BitSet(max_value); }

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
  BitSet set(max_value);
  for (uint64_t& w : set.words_) w = ~uint64_t{0};
  // For 70 the last word becomes (1 << 6) - 1, elements 64 to 69. A multiple of 64 keeps its full
  // last word, and 0, having no words, does not reach back().
  if (max_value % 64 != 0) set.words_.back() = (uint64_t{1} << (max_value % 64)) - 1;
  set.len_ = max_value;
  return set;
}

BitSet BitSet::from(const ReadOnlyBitSet& ro) {
  BitSet set(ro.max_value());
  for (size_t i = 0; i < set.words_.size(); ++i) set.words_[i] = ro.word(i);
  set.recount();
  return set;
}

void BitSet::insert(uint32_t el) {
  assert(el / 64 < words_.size());
  uint64_t& w = words_[el / 64];
  const uint64_t mask = uint64_t{1} << (el % 64);
  // Counting only a newly set bit keeps len_ right when an element is inserted twice.
  if (!(w & mask)) ++len_;
  w |= mask;
}

void BitSet::remove(uint32_t el) {
  assert(el / 64 < words_.size());
  uint64_t& w = words_[el / 64];
  const uint64_t mask = uint64_t{1} << (el % 64);
  if (w & mask) --len_;
  w &= ~mask;
}

bool BitSet::contains(uint32_t el) const {
  // Only whole words are screened: with a max value of 70, element 128 is false here, but 100
  // reads its bit in word 1.
  if (el / 64 >= words_.size()) return false;
  return (words_[el / 64] >> (el % 64)) & 1;
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  assert(other.num_words() == words_.size());
  for (size_t i = 0; i < words_.size(); ++i) words_[i] &= other.word(i);
  recount();
}

void BitSet::recount() {
  len_ = 0;
  for (uint64_t w : words_) len_ += static_cast<uint32_t>(std::popcount(w));
}

IoResult<void> BitSet::serialize(Write& out) const {
  std::string buf;
  buf.reserve(4 + 8 * words_.size());
  common::put_u32_le(buf, max_value_);
  for (uint64_t w : words_) common::put_u64_le(buf, w);
  return out.write_all(byte_span(buf));
}

}  // namespace zelkor::quarlen
