#pragma once
// The kernel's link to the index layer: the coordinator slot's content (a
// weak handle on the maintainer), what the similarity search scores its
// candidates from, and `IndexLayer`, the index layer's routines that the
// kernel is handed at open. The implementations live in src/index, above the
// kernel; the kernel sees only these types.
//
// The coordinator holds only a weak handle on the maintainer, which belongs
// to the Python object; a search upgrades it and proceeds without index hits
// when the maintainer is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index_api/index.h"
#include "model/enums.h"
#include "model/error.h"
#include "model/koid.h"
#include "model/object.h"

namespace zelkor::kernel {
class Kernel;
class KnowledgeRepository;
struct SimilarityScope;
}  // namespace zelkor::kernel

namespace zelkor::index {

class IndexCoordinator {
 public:
  // A coordinator without maintainer (what the kernel holds after open).
  static std::shared_ptr<IndexCoordinator> create() { return std::make_shared<IndexCoordinator>(); }
  // Keeps only a weak handle on `maintainer`; the strong one passed in is
  // released.
  static std::shared_ptr<IndexCoordinator> with_maintainer(std::shared_ptr<IndexMaintainerApi> maintainer) {
    auto c = create();
    c->maintainer_ = maintainer;
    return c;
  }

  // The maintainer while it lives, else null.
  std::shared_ptr<IndexMaintainerApi> maintainer() const { return maintainer_.lock(); }

 private:
  std::weak_ptr<IndexMaintainerApi> maintainer_;
};

// One object to score, from its head.
struct Candidate {
  model::KOID koid;
  uint64_t version = 0;    // 0 when listed through the type index
  uint64_t commit_ts = 0;  // 0 when listed through the type index
  model::LifecycleState lifecycle = model::LifecycleState::Draft;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The parts of a stored version that scoring needs, read without decoding
// the whole object.
struct ScoringRecord {
  std::string type_name;
  std::optional<std::string> tenant;
  model::PropertyMap properties;  // only those the scope's filters name
  std::optional<std::vector<float>> embedding;
  std::string owner;
  std::vector<model::AclEntry> acl;
};

// Reads the ScoringRecord of `koid` from a stored version value (header and
// object record), decoding the values of the properties named in `wanted`
// and skipping everything else. Stops after the access list. Every count is
// checked against the bytes left before anything is reserved or looped, so
// a damaged value is a CODEC error, never an over-read or an allocation
// sized by the damage. Without `with_embedding` the embedding is checked for
// length and skipped, and the record holds none.
model::Result<ScoringRecord> read_scoring_record(const model::KOID& koid, std::string_view stored,
                                                 std::span<const std::string> wanted, bool with_embedding = true);

// Whether the search's subject may read the object described by the record.
// The kernel passes its access decision over the record's type name,
// tenant, owner and access list, taken under its authorization read lock.
using ReadDecision = std::function<bool(const model::KOID&, const ScoringRecord&)>;

// What one search hands to the scoring of each of its candidates.
struct ScoringContext {
  uint64_t snapshot = 0;                      // commit stamps above it are not seen
  std::span<const std::string> filter_props;  // the property names of the scope's filters
  const kernel::SimilarityScope* scope = nullptr;
  std::optional<std::span<const float>> query_vector;
  ReadDecision may_read;
};

struct ScoredCandidate {
  model::KOID koid;
  float score = 0.0f;

  friend bool operator==(const ScoredCandidate&, const ScoredCandidate&) = default;
};

// What the kernel is handed at open from the index layer above it: the
// property indexes its catalog declares, and the coordinator's listing and
// scoring of similarity candidates (both read the kernel's own rows).
class IndexLayer {
 public:
  virtual ~IndexLayer() = default;

  // A new, empty property index over the objects of `type_name`, keyed by
  // `properties` in that order; the catalog sets its state and builds it.
  virtual std::shared_ptr<Index> property_index(std::string name, std::string type_name,
                                                std::vector<std::string> properties) const = 0;
  // The candidates of a search in KOID byte order: with a scope naming a
  // type, the type index's KOIDs that have a head; otherwise every head. The
  // first repository error is returned.
  virtual model::Result<std::vector<Candidate>> list_candidates(const kernel::SimilarityScope* scope,
                                                                kernel::KnowledgeRepository& repo) const = 0;
  // Scores one candidate: appends (KOID, cosine of the query vector and the
  // stored embedding, 0 when either is missing) to `out`, or appends nothing
  // when the candidate is deleted, has no version at the snapshot, may not
  // be read, or fails the scope. Store and CODEC errors are returned.
  virtual model::Result<void> score_candidate(const kernel::Kernel& kernel, const model::KOID& koid, bool deleted,
                                              const ScoringContext& ctx, std::vector<ScoredCandidate>& out) const = 0;
};

}  // namespace zelkor::index
