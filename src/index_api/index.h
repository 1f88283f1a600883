#pragma once
// The interfaces through which the maintainer, the kernel and the Python
// layer reach the indexes. Every implementation is used through a shared
// handle and may be called from the maintainer thread and from callers'
// threads at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index_api/index_guard.h"
#include "model/error.h"
#include "model/koid.h"
#include "model/object.h"
#include "model/scoring.h"
#include "model/value.h"

namespace zelkor::kernel {
class Kernel;
}

namespace zelkor::index {

// The lifecycle of an index and of an index declaration, stored as one
// byte. No index sets Failed or Dropping; declarations may carry them.
enum class IndexState : uint8_t {
  Declared = 0,  // created, not yet built
  Building = 1,  // being built from the store
  Ready = 2,     // answers queries
  Failed = 3,
  Dropping = 4,
};

// How closely an index follows the store: property indexes report 1, the
// vector and text adapters 2. The interpreter's equality probe skips an
// index reporting 3.
using IndexConsistency = uint8_t;

// What `Index::verify` found. The optimizer trusts an index only when
// `verified` is set and both lists are empty.
struct VerifyReport {
  std::string index;               // the verified index's name
  std::vector<model::KOID> missing;  // should be indexed under a key and are not; ascending
  std::vector<model::KOID> extra;    // indexed, explained by no live object; ascending, distinct
  uint64_t entries = 0;              // (key, KOID) entries the index holds
  bool verified = false;             // false when the index did not compare itself with the store

  friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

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

// The live entries of a vector index scored against one query, handed out
// best first. A scan holds its own copy of what it hands out and may be
// used while the index changes.
class VectorScan {
 public:
  virtual ~VectorScan() = default;
  // The next entry: similarity descending, KOID ascending among equal
  // similarities; nullopt after the last.
  virtual std::optional<VectorHit> next() = 0;
  // For every entry handed out, |similarity - model::cosine(query, v)| is
  // at most this, v being the vector the entry was indexed with.
  virtual float error_bound() const = 0;

  // Where `targets` lie among the entries not handed out yet, without
  // handing anything out: per target its similarity (none when no such
  // entry remains) and, for a target of positive similarity, how many of
  // those entries come before it (in the order of next()) and pass
  // `counted`, which sees each such entry once. A fused search resolves
  // its last waiting objects so instead of reading on to each of them.
  // nullopt when the scan cannot tell (the caller reads on); an error of
  // `counted` is returned.
  struct Placed {
    std::optional<float> similarity;
    uint64_t before = 0;
    bool at_least = false;  // place_all: `before` is only a bound below the count, at least the target's `enough`
  };
  using Counted = std::function<model::Result<bool>(const model::KOID&)>;
  virtual model::Result<std::optional<std::vector<Placed>>> place(std::span<const model::KOID> /*targets*/,
                                                                  const Counted& /*counted*/) {
    return std::optional<std::vector<Placed>>();
  }
  // As place with a `counted` that counts every entry, for a caller that
  // knows every entry counts: the scan then need not name them. Where
  // `enough` (empty, or one per target) gives a count from which on the
  // caller no longer needs a target's exact count, the scan may stop
  // counting once it shows that many entries before the target, and
  // answers with `at_least` set and `before` a count it showed, at least
  // `enough` and at most the exact one.
  virtual model::Result<std::optional<std::vector<Placed>>> place_all(std::span<const model::KOID> targets,
                                                                      std::span<const uint64_t> /*enough*/) {
    return place(targets, [](const model::KOID&) -> model::Result<bool> { return true; });
  }
  // As place_all, counting only the entries `listed` names. `listed` is a
  // plain lookup, which the scan may ask of every entry while it holds its
  // locks: it reads nothing the index guards and does not fail.
  using Listed = std::function<bool(const model::KOID&)>;
  virtual model::Result<std::optional<std::vector<Placed>>> place_listed(std::span<const model::KOID> targets,
                                                                         const Listed& listed,
                                                                         std::span<const uint64_t> /*enough*/) {
    return place(targets, [&listed](const model::KOID& koid) -> model::Result<bool> { return listed(koid); });
  }
  // Every entry of the scan, handed out or not, by KOID; nullopt when the
  // scan cannot list them.
  virtual std::optional<std::vector<model::KOID>> entries() const { return std::nullopt; }
};

// One change a batch of the maintainer makes to the vector index: the
// embedding `vector` of `koid` under `model`, or (`remove`) its removal.
struct VectorChange {
  model::KOID koid;
  bool remove = false;
  std::string model;
  std::vector<float> vector;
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
  // Applies `changes` in order, as upsert and remove one after the other
  // would; an index may share work among several (the HNSW index inserts
  // their vectors into its graph together), while its entries still change
  // in their order.
  virtual void apply(std::span<const VectorChange> changes) {
    for (const VectorChange& c : changes) {
      if (c.remove) {
        remove(c.koid);
      } else {
        upsert(c.koid, c.model, c.vector);
      }
    }
  }
  // The best `k` objects by similarity to `query`, best first; with
  // `model`, only embeddings of that model count. The kernel passes the
  // largest count to get every hit. A hit's similarity is
  // model::cosine(query, v) for the vector v it was indexed with, the score
  // the kernel gives that vector in every mode.
  virtual std::vector<VectorHit> search(std::span<const float> query, size_t k,
                                        std::optional<std::string_view> model) const = 0;
  // Every live entry (of `model`, when given) scored against `query`
  // exactly as `search` with the largest count scores it, without the graph
  // walk. nullptr when the index cannot scan (no vectors yet, a query of
  // another dimension); the caller then uses `search`.
  virtual std::unique_ptr<VectorScan> scan(std::span<const float> /*query*/,
                                           std::optional<std::string_view> /*model*/) const {
    return nullptr;
  }
  // As scan, for a caller that expects to read about `reads` hits (0 when
  // it cannot tell, as scan assumes): the index may fit its first pass to
  // that depth. Only the cost differs: the scan hands out exactly what
  // scan's would, however far it is read.
  virtual std::unique_ptr<VectorScan> scan_reading(std::span<const float> query, std::optional<std::string_view> model,
                                                   size_t /*reads*/) const {
    return scan(query, model);
  }
  // For each of `koids` in order, the similarity a scan (as `scan`) would
  // hand out for its live entry (of `model`, when given), or none when it
  // has no such entry; what `search` with the largest count lists when a
  // query has no vector of the index's dimension: nothing. nullopt when the
  // index cannot tell (where `scan` gives nullptr for another reason); the
  // caller then reads the hits in order.
  virtual std::optional<std::vector<std::optional<float>>> similarities(
      std::span<const float> /*query*/, std::span<const model::KOID> /*koids*/,
      std::optional<std::string_view> /*model*/) const {
    return std::nullopt;
  }
  // Number of live entries.
  virtual uint64_t len() const = 0;
  // Writes the index's files into `dir`.
  virtual model::Result<void> checkpoint(const std::filesystem::path& dir) = 0;
  // True only when `dir` holds what `checkpoint` would write there now, in
  // this build's form, but for the count a checkpoint moves on: a release
  // that changed nothing then keeps the files as they are. False whenever
  // the index cannot tell.
  virtual bool holds_checkpoint(const std::filesystem::path& /*dir*/) const { return false; }
  virtual std::optional<VectorHealth> health() const = 0;
  // Rebuilds the graph from the live entries when enough of it is dead;
  // true when it did.
  virtual bool maybe_rebuild() = 0;
};

// The uniform face of every index that follows committed changes: the
// property indexes, and adapters over the vector and text indexes. The
// maintainer applies each event through `upsert`/`remove` on every target,
// then `commit_batch` and `set_applied_seq` once per batch.
class Index {
 public:
  virtual ~Index() = default;

  virtual std::string_view name() const = 0;
  virtual IndexState state() const = 0;
  virtual void set_state(IndexState state) = 0;
  // Indexes `ko` as the current version of `koid`.
  virtual model::Result<void> upsert(const model::KOID& koid, const model::KnowledgeObject& ko) = 0;
  virtual model::Result<void> remove(const model::KOID& koid) = 0;
  // Makes the changes queued since the last call visible.
  virtual model::Result<void> commit_batch() = 0;
  // The KOIDs whose key equals `key`, one value per key property in key
  // order.
  virtual model::Result<std::vector<model::KOID>> scan_eq(std::span<const model::Value> key) const = 0;
  // How many KOIDs scan_eq(key) lists now, for an index that counts them
  // without listing them; nullopt otherwise (where scan_eq fails, too).
  virtual std::optional<uint64_t> count_eq(std::span<const model::Value> /*key*/) const { return std::nullopt; }
  // Whether the index belongs to `type_name` and is keyed by exactly
  // `property`.
  virtual bool covers(std::string_view type_name, std::string_view property) const = 0;
  virtual IndexConsistency consistency() const = 0;
  // Count of indexed entries.
  virtual uint64_t len() const = 0;
  virtual void set_applied_seq(uint64_t seq) = 0;
  virtual uint64_t applied_seq() const = 0;
  virtual model::Result<VerifyReport> verify(const kernel::Kernel& kernel) const = 0;
  // Builds the index afresh from the store up to the journal head, unless
  // it is ready and already there.
  virtual model::Result<void> rebuild(const kernel::Kernel& kernel) = 0;
  virtual model::Result<void> checkpoint(const std::filesystem::path& dir) = 0;
  // True when the index was loaded from `dir`, false when there was nothing
  // to load.
  virtual model::Result<bool> restore(const std::filesystem::path& dir, uint64_t water) = 0;
};

// One hit of a text search: the document's object and its BM25 score.
struct TextHit {
  model::KOID koid;
  float score = 0.0f;

  friend bool operator==(const TextHit&, const TextHit&) = default;
};

// The hits of one text search handed out best first, as `TextIndex::search`
// with the largest count would list them, without ranking them all first.
class TextScan {
 public:
  virtual ~TextScan() = default;
  // The next hit: score descending, KOID ascending among equal scores,
  // each score bit for bit the one `search` gives; nullopt after the last.
  virtual model::Result<std::optional<TextHit>> next() = 0;

  // Where `targets` lie among the hits not handed out yet, without handing
  // anything out: per target its score (none when it is no such hit) and,
  // for a target that is one, how many of those hits come before it in the
  // order of next(). The twin of VectorScan::place_all: a fused search
  // places its last waiting objects so instead of reading on to each of
  // them. nullopt when the scan cannot tell (the caller reads on). Where
  // `enough` (empty, or one per target) gives a count from which on the
  // caller no longer needs a target's exact count, the scan may stop
  // counting for it once it shows that many hits before it, and answers
  // with `at_least` set and `before` a count it showed, at least `enough`
  // and at most the exact one.
  struct Placed {
    std::optional<float> score;
    uint64_t before = 0;
    bool at_least = false;

    friend bool operator==(const Placed&, const Placed&) = default;
  };
  virtual model::Result<std::optional<std::vector<Placed>>> place(std::span<const model::KOID> /*targets*/,
                                                                  std::span<const uint64_t> /*enough*/) {
    return std::optional<std::vector<Placed>>();
  }
};

// The full-text index. Documents are token sets (model::tokenize).
class TextIndex {
 public:
  virtual ~TextIndex() = default;

  virtual model::Result<void> upsert(const model::KOID& koid, const model::TokenSet& tokens) = 0;
  virtual model::Result<void> remove(const model::KOID& koid) = 0;
  // At most `k` documents holding at least one of `tokens`, best first.
  virtual model::Result<std::vector<TextHit>> search(const model::TokenSet& tokens, size_t k) const = 0;
  // The hits `search` with the largest count gives, incrementally. nullptr
  // when the index cannot; the caller then uses `search`.
  virtual model::Result<std::unique_ptr<TextScan>> scan(const model::TokenSet& /*tokens*/) const {
    return std::unique_ptr<TextScan>();
  }
  // As `scan`, for a caller that expects to read about `reads` hits.
  virtual model::Result<std::unique_ptr<TextScan>> scan_reading(const model::TokenSet& tokens, size_t /*reads*/) const {
    return scan(tokens);
  }
  // Whether a scan for `tokens` hands out every document that holds one of
  // them. False where the index may keep such a token in another form or
  // drop it: a document the scan misses may then hold it all the same.
  virtual bool finds_every_holder(const model::TokenSet& /*tokens*/) const { return false; }
  virtual uint64_t len() const = 0;
  virtual model::Result<void> checkpoint(const std::filesystem::path& dir) = 0;
  // As VectorIndex::holds_checkpoint.
  virtual bool holds_checkpoint(const std::filesystem::path& /*dir*/) const { return false; }
  virtual model::Result<void> upsert_many(std::span<const std::pair<model::KOID, model::TokenSet>> docs) = 0;
  virtual model::Result<void> remove_many(std::span<const model::KOID> koids) = 0;
};

enum class MaintainerState : uint8_t {
  Behind = 0,
  CaughtUp = 1,
  Failed = 2,  // an error is recorded
};

struct MaintainerStatus {
  std::optional<std::string> last_error;  // text of the last failed batch
  uint64_t applied_seq = 0;               // journal sequence applied
  uint64_t head_seq = 0;                  // journal head, 0 when the journal is empty
  uint64_t lag = 0;                       // head_seq - applied_seq, floored at 0
  MaintainerState state = MaintainerState::Behind;

  // The status of these three facts: Failed with an error, else CaughtUp
  // once `applied_seq` reaches `head_seq`, else Behind.
  static MaintainerStatus of(std::optional<std::string> last_error, uint64_t applied_seq, uint64_t head_seq);

  friend bool operator==(const MaintainerStatus&, const MaintainerStatus&) = default;
};

// How the kernel, the optimizer and the Python layer reach the index
// maintainer.
class IndexMaintainerApi {
 public:
  virtual ~IndexMaintainerApi() = default;

  // Journal head minus applied sequence, floored at 0; or the error of
  // reading the journal head.
  virtual model::Result<uint64_t> lag(const kernel::Kernel& kernel) const = 0;
  virtual std::shared_ptr<VectorIndex> vectors() const = 0;
  virtual std::shared_ptr<TextIndex> text() const = 0;
  virtual model::Result<MaintainerStatus> status(const kernel::Kernel& kernel) const = 0;
  // Waits until `lag` reads 0, the journal head read again at each poll,
  // polling every 2 ms (and hurrying the maintainer before each poll): a
  // head that writers keep moving may never be reached. Fails with
  // INDEX_LAG_EXCEEDED once more than `timeout` has passed (a zero timeout
  // succeeds only when the first reading is 0), and at once with the error
  // of a failed `lag`. IndexMaintainer::wait_caught_up, which fixes its
  // target at entry, is the wait for the writes made before a call.
  model::Result<void> wait_lag_zero(const kernel::Kernel& kernel, std::chrono::milliseconds timeout) const;
  // A scan of the vector index (as `VectorIndex::scan`) that provably holds,
  // for every object, exactly the embedding stored as of `stamp`: every
  // journal event committed at or before `stamp` applied, none after, no
  // batch half applied. nullptr when that cannot be shown; the caller then
  // takes the path that reads every candidate.
  virtual std::unique_ptr<VectorScan> vector_scan_at(const kernel::Kernel& /*kernel*/, uint64_t /*stamp*/,
                                                     std::span<const float> /*query*/,
                                                     std::optional<std::string_view> /*model*/) const {
    return nullptr;
  }
  // As vector_scan_at, its scan taken as VectorIndex::scan_reading takes
  // it, for a caller that expects to read about `reads` hits.
  virtual std::unique_ptr<VectorScan> vector_scan_reading_at(const kernel::Kernel& kernel, uint64_t stamp,
                                                             std::span<const float> query,
                                                             std::optional<std::string_view> model,
                                                             size_t /*reads*/) const {
    return vector_scan_at(kernel, stamp, query, model);
  }
  // The vector index's dimension, once fixed by the first vector.
  virtual std::optional<uint64_t> vector_dim() const = 0;
  // What a search holds shared while it reads the indexes: while anyone
  // holds it so, no index changes, and each change the indexes hold came
  // from an event the kernel had broadcast before it was taken, that is
  // from a commit completed by then. A stamp taken inside it is therefore
  // at or after every write the indexes show. Null for indexes that never
  // change while they are read.
  virtual IndexGuard* guard() const { return nullptr; }
  // While the guard is held: the journal sequence up to which the indexes
  // hold every event whole and no change of a later one. None when that
  // cannot be shown (a piece that failed part-way), and by default.
  virtual std::optional<uint64_t> whole_through() const { return std::nullopt; }
  // Has the maintainer apply what it holds pending now rather than at its
  // idle wake: a caller waits for it.
  virtual void hurry() const {}
};

}  // namespace zelkor::index
