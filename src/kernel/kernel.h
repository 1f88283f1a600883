#pragma once
// Kernel: the handle through which the Python class, the query interpreter,
// the graph and the index maintainer reach the knowledge store. A bundle of
// shared components over one storage engine; a copy (`clone_handle`) shares
// every one of them, and the components go away with the last handle.
//
// Locks, outermost first: the commit-pipeline mutex (every write), then,
// each for one step inside it, the KOID generator's, the schema registry's,
// the hybrid clock's, the store's own, and last the event mutex during the
// broadcast. `subscribe` takes the event mutex alone. Readers take no kernel
// mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "index/coordinator.h"
#include "kernel/clock.h"
#include "kernel/events.h"
#include "kernel/hlc.h"
#include "kernel/jobs.h"
#include "kernel/koid_gen.h"
#include "kernel/managers.h"
#include "kernel/repository.h"
#include "model/constraint.h"
#include "model/event.h"
#include "model/object.h"
#include "model/origin.h"
#include "model/schema.h"
#include "storage/engine.h"

namespace zelkor::kernel {

// The state of the commit pipeline: where the audit chain and the journal
// stand after the last committed version.
struct Pipeline {
  Hash256 chain_hash{};  // 32 zero bytes before the first commit
  uint64_t seq = 0;      // last journal sequence, 0 before the first commit
};

// Holding one is holding the kernel's commit-pipeline mutex; it hands out
// the Pipeline state to `commit_version`, which cannot be called without
// it. A writer that reads before it commits (forget, the catalog's removal)
// takes it first and holds it across its reads and the commit, so what it
// read is still current when it commits.
class PipelineLock {
 public:
  PipelineLock(PipelineLock&&) noexcept = default;
  Pipeline& state() { return *state_; }
  const Pipeline& state() const { return *state_; }

 private:
  friend class Kernel;
  PipelineLock(std::mutex& mu, Pipeline& state) : lock_(mu), state_(&state) {}

  std::unique_lock<std::mutex> lock_;
  Pipeline* state_;
};

// One version to commit.
struct VersionCommit {
  // The new version; its version number, lifecycle state and origin are
  // the caller's and are kept as they are.
  model::KnowledgeObject object;
  model::EventKind kind = model::EventKind::Created;
  model::Origin origin;
  std::string principal;  // on whose behalf the version is written
  std::optional<std::string> note;
  std::optional<std::string> idempotency_key;
  // The relationships of the version being replaced; absent for a new
  // object. Edges held before and no longer held lose their rows.
  std::optional<std::vector<model::RelationshipRef>> previous_relationships;
};

struct Committed {
  uint64_t commit_ts = 0;
  uint64_t seq = 0;
};

// The index coordinator slot: similarity search holds the read lock
// throughout; attaching the indexes replaces the coordinator under the
// write lock.
struct CoordinatorSlot {
  mutable std::shared_mutex mu;
  std::shared_ptr<index::IndexCoordinator> coordinator;  // GUARDED_BY(mu)
};

struct SchemaSlot {
  mutable std::shared_mutex mu;
  model::SchemaRegistry registry;  // GUARDED_BY(mu)
};

class Kernel {
 public:
  // Builds the kernel on an opened store: the one-time type-index backfill,
  // the journal head, the subscriptions, the persisted schemas and the job
  // recovery, in that order. The first failing step's error is returned;
  // rows written by an earlier step (the backfill) stay written.
  static Result<Kernel> open(std::shared_ptr<storage::StorageEngine> store, std::shared_ptr<Clock> clock,
                             uint64_t salt);

  // Another handle on the same components. Takes no lock.
  Kernel clone_handle() const { return *this; }

  // The last commit stamp issued, without advancing the hybrid clock.
  uint64_t snapshot() const;
  // A fresh KOID minted with the kernel's clock.
  model::KOID new_koid() const;

  // Blocks until the commit-pipeline mutex is free.
  PipelineLock lock_pipeline() const;

  // Stamps `commit.object` with the next commit stamp and journal sequence,
  // appends its history entry, extends the audit chain and writes the
  // version with its head, relationship, type, event, journal and
  // idempotency rows as one storage batch; then advances the pipeline and
  // broadcasts the event to the subscribers before returning. On failure
  // nothing of the version is stored, no sequence is consumed, the chain
  // hash does not move and nothing is broadcast.
  // REQUIRES: `pipeline` comes from this kernel's lock_pipeline().
  Result<Committed> commit_version(PipelineLock& pipeline, VersionCommit commit) const;

  // Registers a named subscription (recorded in the store) and returns its
  // receiver.
  Result<EventReceiver> subscribe(const std::string& name, EventFilter filter) const;
  // An anonymous subscription, "__anon__" + the hex of a fresh KOID; it
  // writes no row and lives while its receiver does.
  Result<EventReceiver> notify(EventFilter filter) const;

  // ---- Components ----
  const std::shared_ptr<storage::StorageEngine>& store() const { return c_->store; }
  const Clock& clock() const { return *c_->clock; }
  KnowledgeRepository& repository() const { return *c_->repo; }
  const std::shared_ptr<KnowledgeRepository>& repository_handle() const { return c_->repo; }
  const ObjectManager& objects() const { return *c_->objects; }
  const RelationshipManager& relationships() const { return *c_->relationships; }
  CoordinatorSlot& coordinator_slot() const { return *c_->coordinator; }
  SchemaSlot& schemas() const { return *c_->schemas; }
  model::ConstraintEvaluator& constraints() const { return *c_->constraints; }
  JobScheduler& jobs() const { return *c_->jobs; }
  storage::ConstraintCapabilities capabilities() const { return c_->capabilities; }
  // The persisted and live subscriptions; read under the event mutex.
  template <class F>
  auto with_events(F&& f) const {
    std::lock_guard lock(c_->events->mu);
    return f(static_cast<const EventManager&>(c_->events->manager));
  }

 private:
  struct PipelineSlot {
    std::mutex mu;
    Pipeline state;  // GUARDED_BY(mu)
  };
  struct EventSlot {
    std::mutex mu;
    EventManager manager;  // GUARDED_BY(mu)
  };
  struct Components {
    std::shared_ptr<storage::StorageEngine> store;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<KnowledgeRepository> repo;
    std::shared_ptr<Hlc> hlc;
    std::shared_ptr<IdGen> ids;
    std::shared_ptr<PipelineSlot> pipeline;
    std::shared_ptr<EventSlot> events;
    std::shared_ptr<CoordinatorSlot> coordinator;
    std::shared_ptr<SchemaSlot> schemas;
    std::shared_ptr<model::ConstraintEvaluator> constraints;
    std::shared_ptr<RelationshipManager> relationships;
    std::shared_ptr<ObjectManager> objects;
    std::shared_ptr<JobScheduler> jobs;
    storage::ConstraintCapabilities capabilities;
  };

  explicit Kernel(std::shared_ptr<const Components> c) : c_(std::move(c)) {}

  // Sends `ev` to the subscribers under the event mutex.
  // REQUIRES: the pipeline mutex held, so events go out in journal order.
  void broadcast(const model::KnowledgeEvent& ev) const;

  std::shared_ptr<const Components> c_;
};

// The audit hash of one commit: SHA-256 over, big-endian,
//
//   previous chain hash 32 | journal sequence u64 | KOID 16 | version u64
//   | event kind u8 | commit stamp u64 | content digest 32
//   | MAC: 0, or 1 + 32 bytes | principal: u64 length + UTF-8
//   | note: 0, or 1 + u64 length + UTF-8
//
// taken from the event's fields (its prev_hash is the previous chain hash).
Hash256 audit_hash_of(const model::KnowledgeEvent& ev);

}  // namespace zelkor::kernel
