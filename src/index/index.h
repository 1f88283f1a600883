#pragma once
// The interfaces through which the maintainer, the kernel and the Python
// layer reach the indexes. Every implementation is used through a shared
// handle and may be called from the maintainer thread and from callers'
// threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "model/koid.h"

namespace zelkor::index {

// The state of a vector index as `VectorIndex::health` reports it.
struct VectorHealth {
  uint64_t live_entries = 0;     // (KOID, model) entries searches can return
  uint64_t physical = 0;         // graph nodes made since the last rebuild
  uint64_t tombstones = 0;       // KOIDs removed and not upserted since
  double dead_ratio = 0.0;       // share of the graph that searches skip
  uint64_t dim = 0;              // vector dimension, 0 until fixed
  uint64_t capacity = 0;         // nodes reserved at every build
  uint64_t wrong_dimension = 0;  // upserts dropped for their length

  friend bool operator==(const VectorHealth&, const VectorHealth&) = default;
};

// One hit of a vector search: the object and its cosine similarity.
struct VectorHit {
  model::KOID koid;
  float similarity = 0.0f;

  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;

  // Indexes `vector` as the embedding of `koid` under `model` (the empty
  // text when the object names none). A vector of another length than the
  // index's dimension is dropped and counted.
  virtual void upsert(const model::KOID& koid, std::string_view model, std::span<const float> vector) = 0;
  // Hides every entry of `koid` from searches.
  virtual void remove(const model::KOID& koid) = 0;
  // The best `k` objects by similarity to `query`, best first; with
  // `model`, only embeddings of that model count. The kernel passes the
  // largest count to get every hit.
  virtual std::vector<VectorHit> search(std::span<const float> query, size_t k,
                                        std::optional<std::string_view> model) const = 0;
  // Number of live entries.
  virtual uint64_t len() const = 0;
  // Writes the index's files into `dir`.
  virtual model::Result<void> checkpoint(const std::filesystem::path& dir) = 0;
  virtual std::optional<VectorHealth> health() const = 0;
  // Rebuilds the graph from the live entries when enough of it is dead;
  // true when it did.
  virtual bool maybe_rebuild() = 0;
};

}  // namespace zelkor::index
