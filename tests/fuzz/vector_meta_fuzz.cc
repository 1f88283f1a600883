// The vector index's meta.json and manifest.json beside a fixed valid
// index.hnsw. The input is the manifest, a NUL byte, then meta.json. A load
// either fails with a STORE error or gives an index whose checkpoint loads
// again and checkpoints the same meta.json, its generation one higher.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "index/hnsw_vector_index.h"
#include "model/koid.h"

using namespace zelkor;

namespace {

// A graph of three labelled nodes in dimension 3, written once.
const std::string& graph_bytes() {
  static const std::string bytes = [] {
    index::HnswVectorIndex seed;
    for (uint8_t i = 1; i <= 3; ++i) {
      model::KOID k;
      k.bytes[15] = i;
      seed.upsert(k, i == 2 ? "m:x" : "m", std::vector<float>{float(i), 1, 0});
    }
    const auto dir = fuzz::scratch_dir() / "seed";
    FUZZ_CHECK(seed.checkpoint(dir).has_value());
    return fuzz::read_file(dir / "index.hnsw");
  }();
  return bytes;
}

std::string without_generation(const std::string& meta) {
  auto j = nlohmann::json::parse(meta);
  j.erase("generation");
  return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return 0;
  const auto dir = fuzz::scratch_dir() / "in";
  std::filesystem::create_directories(dir);
  fuzz::write_file(dir / "index.hnsw", graph_bytes());
  fuzz::write_file(dir / "manifest.json", in.substr(0, nul));
  fuzz::write_file(dir / "meta.json", in.substr(nul + 1));
  auto loaded = index::HnswVectorIndex::load(dir);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().code() == model::ErrorCode::Store);
    return 0;
  }
  const auto a = fuzz::scratch_dir() / "a", b = fuzz::scratch_dir() / "b";
  FUZZ_CHECK((*loaded)->checkpoint(a).has_value());
  auto again = index::HnswVectorIndex::load(a);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK((*again)->generation() == (*loaded)->generation());
  FUZZ_CHECK((*again)->checkpoint(b).has_value());
  const std::string meta_a = fuzz::read_file(a / "meta.json"), meta_b = fuzz::read_file(b / "meta.json");
  FUZZ_CHECK(without_generation(meta_a) == without_generation(meta_b));
  (void)(*again)->search(std::vector<float>{1, 1, 0}, 3, std::nullopt);
  (void)(*again)->maybe_rebuild();
  return 0;
}
