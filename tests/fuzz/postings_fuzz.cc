// Postings blocks with their skip data, and positions, read through a text
// segment's inverted-index reader: the first input byte picks the postings
// or the positions file, the rest is its body (the term dictionary stays
// intact, so every term's range lands in the damaged bytes). Every term's
// documents, frequencies and positions read, and seeks land, or fail with an
// error; document ids strictly increase; the intact file reads as written.

#include <cstdint>
#include <string_view>

#include "fuzz/text_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zelkor::fuzz::TextSegment segment;
  if (size == 0) return 0;
  // Postings and positions are the second and third components.
  segment.check(1 + data[0] % 2, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), false);
  return 0;
}
