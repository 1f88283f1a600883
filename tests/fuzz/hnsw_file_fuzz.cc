// index.hnsw. A file loads or is refused; a loaded graph saves, and that
// file loads and saves to the same bytes; a few inserts into the loaded
// graph keep every list within its limit.

#include <cstdint>
#include <string_view>
#include <vector>

#include "annforge/labeled_index.h"
#include "fuzz/fuzz_check.h"

using namespace zelkor::annforge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto dir = zelkor::fuzz::scratch_dir();
  zelkor::fuzz::write_file(dir / "in.hnsw", std::string_view(reinterpret_cast<const char*>(data), size));
  auto index = LabeledIndex::load(dir / "in.hnsw");
  if (!index) return 0;
  FUZZ_CHECK(index->save(dir / "a.hnsw").has_value());
  auto again = LabeledIndex::load(dir / "a.hnsw");
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->save(dir / "b.hnsw").has_value());
  FUZZ_CHECK(zelkor::fuzz::read_file(dir / "a.hnsw") == zelkor::fuzz::read_file(dir / "b.hnsw"));

  const Hnsw& g = index->graph();
  const size_t dim = static_cast<size_t>(g.dim().value_or(0));
  if (dim == 0 || dim > 64) return 0;
  for (int i = 0; i < 4; ++i) {
    std::vector<float> v(dim);
    for (size_t d = 0; d < dim; ++d) v[d] = static_cast<float>((i * 7 + d * 3) % 5) - 2.0f;
    FUZZ_CHECK(index->insert(v, "x").has_value());
  }
  for (uint64_t n = 0; n < g.size(); ++n)
    for (size_t l = 0; l <= g.level(n); ++l)
      FUZZ_CHECK(g.neighbour_ids(n, l).size() <= (l == 0 ? g.m0() : g.m()));
  return 0;
}
