#pragma once
// The dictionary value of one term in one segment.

#include <cstdint>

namespace zelkor::quarlen {

struct TermInfo {
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t len() const { return end - start; }
    bool operator==(const Range&) const = default;
  };
  // Documents written for the term (later deletes still count).
  uint32_t doc_freq = 0;
  // In the field's `.idx` stream, counted from the first byte after its
  // token count.
  Range postings_range;
  // In the field's `.pos` stream, from its start; 0..0 without positions.
  Range positions_range;

  bool operator==(const TermInfo&) const = default;
};

}  // namespace zelkor::quarlen
