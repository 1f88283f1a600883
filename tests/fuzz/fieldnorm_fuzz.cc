// Fieldnorm files (a composite of one id byte per document per field). The
// input is the file without its managed footer. It is refused, or every
// field's reader gives a fieldnorm for each of its documents, which lie
// within the file.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "quarlen/fieldnorm/reader.h"

using namespace zelkor::quarlen;
using namespace zelkor::quarlen::fieldnorm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto readers = FieldNormReaders::open(FileSlice(std::vector<uint8_t>(data, data + size)));
  if (!readers) {
    FUZZ_CHECK(!readers.error().to_string().empty());
    return 0;
  }
  for (uint32_t f = 0; f < 8; ++f) {
    auto reader = readers->get_field(Field(f));
    if (!reader) {
      FUZZ_CHECK(!reader.error().to_string().empty());
      continue;
    }
    if (!*reader) continue;
    FUZZ_CHECK((*reader)->num_docs() <= size);
    uint64_t sum = 0;
    for (DocId d = 0; d < (*reader)->num_docs(); ++d) {
      FUZZ_CHECK(id_to_fieldnorm((*reader)->fieldnorm_id(d)) == (*reader)->fieldnorm(d));
      sum += (*reader)->fieldnorm(d);
    }
    (void)sum;
  }
  return 0;
}
