#pragma once
// Bitsets of u32 elements stored as 64-bit little-endian words: element e is
// bit e mod 64 of word e / 64 (bit e mod 8 of byte e / 8). The serialized
// form (a segment's deleted-documents file is one):
//
//   offset 0   u32 LE   max_value, the exclusive bound of the elements
//   offset 4   u64 LE   ceil(max_value / 64) words, word 0 first
//
// Bits at max_value and above are zero. ReadOnlyBitSet is a view of those
// bytes; BitSet is the mutable set that writers fill and serialize.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarlen/common/io_error.h"
#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen {

inline size_t num_words_for(uint32_t max_value) { return (static_cast<size_t>(max_value) + 63) / 64; }

// One word as a set of up to 64 elements (0..63).
struct TinySet {
  uint64_t bits = 0;

  bool is_empty() const { return bits == 0; }
  uint32_t len() const { return static_cast<uint32_t>(std::popcount(bits)); }
  // Removes and returns the lowest element.
  std::optional<uint32_t> pop_lowest() {
    if (bits == 0) return std::nullopt;
    uint32_t low = static_cast<uint32_t>(std::countr_zero(bits));
    bits &= bits - 1;
    return low;
  }
};

class BitSet;

class ReadOnlyBitSet {
 public:
  // Requires at least 4 bytes and exactly 8 * ceil(max_value / 64) word
  // bytes after them (readers test every element below max_value, so fewer
  // words would be read out of bounds). Nothing is copied. Refusals are
  // InvalidData errors; the opener of a deletes file reports corrupt data.
  static IoResult<ReadOnlyBitSet> open(SharedBytes data);
  // The serialized form of `set`, as a view of a fresh buffer.
  static ReadOnlyBitSet from(const BitSet& set);

  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return words_.len() / 8; }
  uint64_t word(size_t i) const;
  // False for elements at max_value and above.
  bool contains(uint32_t el) const;
  // The number of set bits over all words.
  uint32_t len() const;
  const SharedBytes& word_bytes() const { return words_; }

  // The present elements in ascending order, below max_value.
  class Iter {
   public:
    std::optional<uint32_t> next();

   private:
    friend class ReadOnlyBitSet;
    explicit Iter(const ReadOnlyBitSet* set) : set_(set) {}
    const ReadOnlyBitSet* set_;
    size_t word_ = 0;
    TinySet current_;
  };
  // The set must outlive the iterator.
  Iter iter() const { return Iter(this); }
  template <class F>
  void for_each(F&& f) const {
    auto it = iter();
    while (auto el = it.next()) f(*el);
  }
  // The words in order, each as a TinySet.
  template <class F>
  void iter_tinysets(F&& f) const {
    for (size_t i = 0; i < num_words(); ++i) f(TinySet{word(i)});
  }

 private:
  ReadOnlyBitSet(SharedBytes words, uint32_t max_value) : words_(std::move(words)), max_value_(max_value) {}

  SharedBytes words_;
  uint32_t max_value_;
};

// The elements present in both; the two must have the same max_value (and so
// the same words), else InvalidInput.
IoResult<ReadOnlyBitSet> intersect_bitsets(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

class BitSet {
 public:
  // Empty: ceil(max_value / 64) zeroed words.
  static BitSet with_max_value(uint32_t max_value);
  // Every element below max_value present.
  static BitSet with_max_value_and_full(uint32_t max_value);
  // Copy of a read-only set.
  static BitSet from(const ReadOnlyBitSet& set);

  // REQUIRES: el < max_value (an internal invariant; callers pass doc ids of
  // the segment the set was made for).
  void insert(uint32_t el);
  void remove(uint32_t el);
  bool contains(uint32_t el) const;
  // Keeps only the elements also in `other`, which has the same max_value.
  void intersect_update(const ReadOnlyBitSet& other);

  uint32_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return words_.size(); }
  uint64_t word(size_t i) const { return words_[i]; }

  [[nodiscard]] IoResult<void> serialize(Write& out) const;

 private:
  explicit BitSet(uint32_t max_value) : words_(num_words_for(max_value), 0), max_value_(max_value) {}
  void recount();

  std::vector<uint64_t> words_;
  uint32_t len_ = 0;
  uint32_t max_value_;
};

}  // namespace zelkor::quarlen
