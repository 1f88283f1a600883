/*
 * Iterates by holding one word of the bitset and removing each bit as it is returned, so
 * word_bits_ has just the bits of word cursor_ still to come.
 */
#pragma once
// The set bits of a bitset, in increasing order, a 64-bit word at a time.

#include <bit>

#include "quarlen/common/bitset.h"
#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query {

class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(BitSet bits) : bits_(std::move(bits)) {
    word_bits_ = bits_.num_words() > 0 ? bits_.word(0) : 0;
    // Places the set on its first document, or on TERMINATED when no bit is set.
    advance();
  }

  DocId advance() override {
    while (word_bits_ == 0) {
      if (++cursor_ >= bits_.num_words()) return cur_doc_ = TERMINATED;
      word_bits_ = bits_.word(cursor_);
    }
    cur_doc_ = static_cast<DocId>(64 * cursor_) + static_cast<DocId>(std::countr_zero(word_bits_));
    // Clears the lowest set bit, the one just returned: binary 1100 becomes 1000.
    word_bits_ &= word_bits_ - 1;
    return cur_doc_;
  }
  DocId seek(DocId target) override {
    if (target >= bits_.max_value()) {
      cursor_ = bits_.num_words();
      word_bits_ = 0;
      return cur_doc_ = TERMINATED;
    }
    const size_t w = target / 64;
    // Reloading the current word would bring back bits already returned, so step on from here
    // instead.
    if (w <= cursor_) {
      while (cur_doc_ < target) advance();
      return cur_doc_;
    }
    cursor_ = w;
    // Target 70 is bit 6 of word 1, so bits 0 to 5 are dropped before advance looks for the next
    // one.
    word_bits_ = bits_.word(w) & (~uint64_t{0} << (target % 64));
    return advance();
  }
  SeekProbe seek_danger(DocId target) override {
    if (target >= TERMINATED) return SeekProbe::Beyond(target);
    if (cur_doc_ < target) seek(target);
    return cur_doc_ == target ? SeekProbe::Found() : SeekProbe::Beyond(cur_doc_);
  }
  DocId doc() const override { return cur_doc_; }
  uint32_t size_hint() const override { return bits_.len(); }

 private:
  BitSet bits_;
  size_t cursor_ = 0;
  uint64_t word_bits_ = 0;
  DocId cur_doc_ = TERMINATED;
};

}  // namespace zelkor::quarlen::query
