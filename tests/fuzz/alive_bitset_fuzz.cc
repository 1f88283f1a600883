// Deleted-documents files. The input is the file. It is refused, or no
// document at or past max_value is alive, and the alive count (the set bits
// of every stored word, stray bits past max_value included) is at least the
// number of documents below max_value that are alive.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/reader/alive_bitset.h"

using namespace zelkor::quarlen;
using namespace zelkor::quarlen::reader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto alive = AliveBitSet::open(SharedBytes(std::vector<uint8_t>(data, data + size)));
  if (!alive) {
    FUZZ_CHECK(!alive.error().to_string().empty());
    return 0;
  }
  // The bitset's words are the input's bytes: max_value stays within them.
  FUZZ_CHECK(alive->max_value() <= size * 8);
  uint32_t counted = 0;
  for (uint32_t d = 0; d < alive->max_value(); ++d) counted += alive->is_alive(d) ? 1 : 0;
  FUZZ_CHECK(counted <= alive->num_alive_docs() && alive->num_alive_docs() <= size * 8);
  for (uint32_t d : {alive->max_value(), alive->max_value() + 1, uint32_t{0x7fffffff}}) FUZZ_CHECK(!alive->is_alive(d));
  auto both = intersect_alive_bitsets(*alive, *alive);
  if (both) FUZZ_CHECK(both->num_alive_docs() == alive->num_alive_docs());
  return 0;
}
