/*
 * These DocSet defaults are loops over doc() and advance(), so a subclass that overrides none of
 * them pays one virtual call per document passed. They start at the current document, which is
 * therefore written or counted too.
 */
#include "quarlen/query/doc_set.h"

namespace zelkor::quarlen::query {

DocId DocSet::seek(DocId target) {
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

SeekProbe DocSet::seek_danger(DocId target) {
  if (target >= TERMINATED) return SeekProbe::Beyond(target);
  const DocId d = seek(target);
  return d == target ? SeekProbe::Found() : SeekProbe::Beyond(d);
}

size_t DocSet::fill_buffer(DocBuffer& buffer) {
  size_t n = 0;
  // With a full buffer, d is already the 65th document.
  for (DocId d = doc(); d != TERMINATED && n < DOC_BUFFER_LEN; d = advance()) buffer[n++] = d;
  return n;
}

uint32_t DocSet::count(const ReadOnlyBitSet& alive) {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) n += alive.contains(d) ? 1 : 0;
  return n;
}

uint32_t DocSet::count_including_deleted() {
  uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) ++n;
  return n;
}

}  // namespace zelkor::quarlen::query
