// A text segment opened by the segment reader with one of its component
// files replaced: the first input byte picks the file (term dictionary,
// postings, positions, fieldnorms, doc store, deleted documents), the rest
// is its body. The segment opens or is refused with an error; an opened one
// reads through (terms, postings with positions, seeks, fieldnorms, stored
// documents) and answers a term query and a boolean query, each step an
// error or an answer, document ids strictly increasing. The intact file
// reads and answers exactly as the written segment.

#include <cstdint>
#include <string_view>

#include "fuzz/text_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zelkor::fuzz::TextSegment segment;
  if (size == 0) return 0;
  constexpr size_t kCount = std::size(zelkor::fuzz::TextSegment::kComponents);
  segment.check(data[0] % kCount, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), true);
  return 0;
}
