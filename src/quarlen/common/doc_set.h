#pragma once
// The small types every doc set, scorer and collector of the engine shares.

#include <compare>
#include <cstdint>

namespace zelkor::quarlen {

// A document number inside one segment, 0 .. max_doc - 1.
using DocId = uint32_t;

// What an exhausted doc set reports. Every valid DocId is smaller, so the
// value doubles as "past every document" in comparisons.
inline constexpr DocId TERMINATED = 0x7fffffff;

// All scoring arithmetic is done in 32-bit floats: the same query scores
// the same document to the same bits wherever it runs.
using Score = float;

// A document of a searcher: the segment's ordinal among the searcher's
// segment readers, and the document inside it.
struct DocAddress {
  uint32_t segment_ord = 0;
  DocId doc_id = 0;
  friend constexpr auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

}  // namespace zelkor::quarlen
