// The vector index's checkpoint loaded whole: the input is meta.json, a NUL
// byte, then index.hnsw; manifest.json repeats meta.json's generation, so
// that mutations get past the torn-checkpoint check to the graph and to the
// checks of the two against each other. A load either fails with a STORE
// error, or gives an index on which
// - a scan hands out every live entry once, best first (KOID ascending
//   among equals), scoring each search hit exactly as search did, and
//   places targets where it would hand them out, and names the entries it
//   holds;
// - similarities gives each KOID the scan's similarity;
// - a checkpoint loads again into an index that holds it, as many entries
//   as the index had, also after upserts, a removal and a rebuild.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "index/hnsw_vector_index.h"
#include "index/vector_meta.h"
#include "model/koid.h"

using namespace zelkor;

namespace {

// Queries of an index's dimension: a unit vector along each of the first
// two axes and the diagonal. Not for dimensions beyond what a test input
// could hold vectors of.
constexpr uint64_t kMaxDim = 4096;

std::vector<std::vector<float>> queries(uint64_t dim) {
  std::vector<std::vector<float>> out;
  for (size_t axis = 0; axis < std::min<uint64_t>(dim, 2); ++axis) {
    out.emplace_back(dim, 0.0f);
    out.back()[axis] = 1.0f;
  }
  out.emplace_back(dim, 1.0f);
  return out;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The scan's promises for one query against search's and similarities'.
void check_query(index::HnswVectorIndex& v, std::span<const float> q, std::optional<std::string_view> model) {
  const auto hits = v.search(q, 8, model);
  auto scan = v.scan(q, model);
  if (!scan) return;
  std::vector<index::VectorHit> all;
  while (auto hit = scan->next()) {
    if (!all.empty()) {
      const auto& last = all.back();
      FUZZ_CHECK(last.similarity > hit->similarity ||
                 (last.similarity == hit->similarity && last.koid < hit->koid));
    }
    all.push_back(*hit);
  }
  std::map<model::KOID, float> by_koid;
  for (const auto& hit : all) FUZZ_CHECK(by_koid.emplace(hit.koid, hit.similarity).second);
  // A load may give KOIDs both tombstoned and live, which no scan hands out.
  FUZZ_CHECK(all.size() <= v.len());
  for (const auto& hit : hits) {
    auto it = by_koid.find(hit.koid);
    FUZZ_CHECK(it != by_koid.end() && same_bits(it->second, hit.similarity));
  }

  // Some handed-out KOIDs and one that is no entry, placed by a new scan
  // before it hands anything out.
  std::vector<model::KOID> targets;
  for (size_t i = 0; i < all.size(); i += 1 + all.size() / 4) targets.push_back(all[i].koid);
  model::KOID absent;
  absent.bytes.fill(0xee);
  if (!by_koid.contains(absent)) targets.push_back(absent);
  auto fresh = v.scan(q, model);
  FUZZ_CHECK(fresh != nullptr);
  if (auto listed = fresh->entries()) {
    std::vector<model::KOID> sorted = *listed;
    std::ranges::sort(sorted);
    std::vector<model::KOID> handed;
    for (const auto& [koid, sim] : by_koid) handed.push_back(koid);
    FUZZ_CHECK(sorted == handed);
  }
  auto placed = fresh->place(targets, [](const model::KOID&) -> model::Result<bool> { return true; });
  FUZZ_CHECK(placed.has_value());
  if (*placed) {
    FUZZ_CHECK((*placed)->size() == targets.size());
    for (size_t t = 0; t < targets.size(); ++t) {
      const auto& p = (**placed)[t];
      auto it = by_koid.find(targets[t]);
      if (it == by_koid.end()) {
        FUZZ_CHECK(!p.similarity);
        continue;
      }
      FUZZ_CHECK(p.similarity && same_bits(*p.similarity, it->second));
      if (*p.similarity > 0) {
        const auto at = std::ranges::find_if(all, [&](const auto& h) { return h.koid == targets[t]; });
        FUZZ_CHECK(!p.at_least && p.before == static_cast<uint64_t>(at - all.begin()));
      }
    }
  }

  std::vector<model::KOID> asked(targets);
  if (auto sims = v.similarities(q, asked, model)) {
    FUZZ_CHECK(sims->size() == asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
      auto it = by_koid.find(asked[i]);
      FUZZ_CHECK((*sims)[i].has_value() == (it != by_koid.end()));
      if ((*sims)[i]) FUZZ_CHECK(same_bits(*(*sims)[i], it->second));
    }
  }
}

void check_queries(index::HnswVectorIndex& v) {
  const uint64_t dim = v.dim();
  if (dim == 0 || dim > kMaxDim) return;
  for (const auto& q : queries(dim)) {
    check_query(v, q, std::nullopt);
    check_query(v, q, "m");
  }
}

// Checkpointed into `dir` and loaded back: the load holds that checkpoint
// and has the index's entries.
void check_round_trip(index::HnswVectorIndex& v, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  FUZZ_CHECK(v.checkpoint(dir).has_value());
  auto again = index::HnswVectorIndex::load(dir);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK((*again)->holds_checkpoint(dir));
  FUZZ_CHECK((*again)->len() == v.len());
  FUZZ_CHECK((*again)->dim() == v.dim());
  FUZZ_CHECK((*again)->graph_size() == v.graph_size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view meta = in.substr(0, nul);
  const auto dir = fuzz::scratch_dir() / "in";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fuzz::write_file(dir / "meta.json", meta);
  fuzz::write_file(dir / "index.hnsw", in.substr(nul + 1));
  const auto fields = index::read_vector_meta(meta);
  const uint64_t generation = fields && fields->generation ? *fields->generation : 0;
  fuzz::write_file(dir / "manifest.json", index::HnswVectorIndex::manifest_json(generation));

  auto loaded = index::HnswVectorIndex::load(dir);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().code() == model::ErrorCode::Store);
    return 0;
  }
  index::HnswVectorIndex& v = **loaded;
  FUZZ_CHECK(!v.holds_checkpoint(fuzz::scratch_dir() / "elsewhere"));
  check_queries(v);
  check_round_trip(v, fuzz::scratch_dir() / "a");

  // New vectors placed in the graph: a new object, an entry's object moved,
  // one removed; then the rebuild a removal may call for.
  const uint64_t dim = v.dim() == 0 ? 3 : v.dim();
  if (dim > kMaxDim) return 0;
  std::vector<float> x(dim, 0.5f);
  x[0] = 2.0f;
  model::KOID fresh;
  fresh.bytes.fill(0x7f);
  v.upsert(fresh, "m", x);
  const auto koids = v.entry_koids();
  if (!koids.empty()) {
    x[dim - 1] = -1.0f;
    v.upsert(koids.front(), "m", x);
    v.remove(koids.back());
  }
  (void)v.maybe_rebuild();
  check_queries(v);
  check_round_trip(v, fuzz::scratch_dir() / "b");
  return 0;
}
