#pragma once
// Kernel: the handle through which the Python class, the query interpreter,
// the graph and the index maintainer reach the knowledge store. A bundle of
// shared components over one storage engine; a copy (`clone_handle`) shares
// every one of them, and the components go away with the last handle.
//
// Locks, outermost first: the commit-pipeline mutex (every write), then,
// each for one step inside it, the KOID generator's, the authorization read
// lock, the schema registry's, the tenant manager's, the hybrid clock's, the
// store's own, the event mutex during the broadcast, and last the
// authorization write lock of a role or policy reload. `subscribe` takes the
// event mutex alone. Readers take no kernel mutex; they take the
// authorization read lock around one decision, and never its write side
// while holding it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "index_api/coordinator.h"
#include "index_api/search_tuning.h"
#include "kernel/read_grants.h"
#include "kernel/search_moment.h"
#include "kernel/auth.h"
#include "kernel/catalog.h"
#include "kernel/clock.h"
#include "kernel/events.h"
#include "kernel/field_crypto.h"
#include "kernel/hlc.h"
#include "kernel/jobs.h"
#include "kernel/koid_gen.h"
#include "kernel/managers.h"
#include "kernel/remember.h"
#include "kernel/repository.h"
#include "kernel/statistics.h"
#include "kernel/type_lists.h"
#include "kernel/similarity.h"
#include "model/constraint.h"
#include "model/event.h"
#include "model/object.h"
#include "model/origin.h"
#include "model/schema.h"
#include "storage/engine.h"

namespace zelkor::kernel {

// The objects that may hold a live catalog entry: every object whose
// current version is a live catalog entry, and perhaps a few more (an entry
// whose commit failed, or a KOID about to be committed), which readers
// drop after reading their heads. Commits add a catalog object before they
// write it and remove it only once a version that is not a live entry has
// been written, so the catalog is found without reading every head.
struct CatalogObjects {
  std::mutex mu;
  std::set<model::KOID> koids;  // GUARDED_BY(mu)
};

// The state of the commit pipeline: where the audit chain and the journal
// stand after the last committed version.
struct Pipeline {
  Hash256 chain_hash{};  // 32 zero bytes before the first commit
  uint64_t seq = 0;      // last journal sequence, 0 before the first commit
  // The length of the first embedding committed while the attached vector
  // index held none (0: none); see check_remembered_embedding.
  uint64_t embedding_dim = 0;
  // As of `seq`, what open would find by reading every head (see
  // `record_open_state`): the greatest KOID with a head, and the live
  // objects whose current version is a role, a policy or a catalog entry.
  std::optional<model::KOID> largest_head;
  std::set<model::KOID> system_objects;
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
  // The version replaced is a role or policy (one that is becomes another
  // type): the rules of access change with this commit.
  bool replaces_rule = false;
};

struct Committed {
  uint64_t commit_ts = 0;
  uint64_t seq = 0;
};

struct SchemaSlot {
  mutable std::shared_mutex mu;
  model::SchemaRegistry registry;  // GUARDED_BY(mu)
};

// The authorization manager behind its read-write lock, and what the last
// reload left behind. A reload that fails keeps the old maps and records the
// failure; the next decision after a second (kernel clock) retries it
// before taking the read lock.
struct AuthSlot {
  mutable std::shared_mutex mu;
  std::shared_ptr<const AuthManager> manager = std::make_shared<const AuthManager>();  // GUARDED_BY(mu)
  // `manager` holds the rules as they stood at every stamp from `from` on,
  // as long as no role or policy was committed after it (`written` still
  // equals `from`). kUnknownFrom after a retried reload that a role or
  // policy commit ran beside, which cannot tell which commits it read.
  uint64_t from = 0;  // GUARDED_BY(mu)
  static constexpr uint64_t kUnknownFrom = UINT64_MAX;
  // The stamp of the last commit that wrote a role or policy version or
  // replaced one: set once its batch was written (or failed to be), before
  // that stamp completes, so a search that reads as of a stamp at or after
  // it sees it here.
  std::atomic<uint64_t> written{0};
  // The stamp of the last such commit, set before its batch is written:
  // while it differs from `written`, one is being written.
  std::atomic<uint64_t> writing{0};

  std::atomic<bool> reload_failed{false};
  // Moves with every installed reload: an answer drawn from the rules holds
  // only while it stays, since a commit's reload follows its write.
  std::atomic<uint64_t> generation{0};
  mutable std::mutex status_mu;
  std::string error;             // GUARDED_BY(status_mu)
  uint64_t last_attempt_ms = 0;  // GUARDED_BY(status_mu)
};

// Whether the roles and policies in force are those of the store.
struct AuthStatus {
  bool reload_failed = false;
  std::string error;  // the failed reload's error text
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

// Which writer a remember serves: only the kernel's own catalog writes the
// reserved "zelkor:catalog" types.
enum class WritePath : uint8_t { Public, Catalog };

class Kernel {
 public:
  // Builds the kernel on an opened store: the one-time type-index backfill,
  // the journal head, the subscriptions, the persisted schemas, the job
  // recovery, the catalog version row and the declared property indexes, in
  // that order. The first failing step's error is returned;
  // rows written by an earlier step (the backfill) stay written. `indexes`
  // (not null) is the index layer above the kernel: it makes the property
  // indexes and lists and scores similarity candidates. `tuning`, when
  // given, is shared with the opener (tests); else the kernel makes its
  // own, with production's defaults.
  static Result<Kernel> open(std::shared_ptr<storage::StorageEngine> store, std::shared_ptr<Clock> clock,
                             uint64_t salt, std::shared_ptr<const index::IndexLayer> indexes,
                             std::shared_ptr<index::SearchTuning> tuning = nullptr);

  // Another handle on the same components. Takes no lock.
  Kernel clone_handle() const { return *this; }

  // The stamp of the last completed commit, without advancing the hybrid
  // clock: every commit stamped at or below it has written its rows, so a
  // journal head read afterwards counts them all, and a search reading as
  // of it whose indexes trail that head by nothing misses none of them. A
  // commit still being written has a greater stamp.
  uint64_t snapshot() const;
  // A fresh KOID minted with the kernel's clock.
  model::KOID new_koid() const;

  // Blocks until the commit-pipeline mutex is free.
  PipelineLock lock_pipeline() const;
  // The journal sequence of the last completed commit, whose event has been
  // broadcast; takes no lock, so a commit held up in the store does not
  // hold up the reader (it is not counted until it completes).
  uint64_t committed_seq() const;

  // Records in the store, as of the last journal sequence, the greatest
  // KOID with a head and which live objects are roles, policies or catalog
  // entries, so that the next open reads only those versions while that
  // sequence is still the journal's head (a clean close calls it last).
  // Without the record, or once later commits moved the head, open reads
  // every head and every live head's version. A record that stands as it
  // is is not written again.
  Result<void> record_open_state() const;

  // Stamps `commit.object` with the next commit stamp and journal sequence,
  // appends its history entry, extends the audit chain and writes the
  // version with its head, relationship, type, event, journal and
  // idempotency rows as one storage batch; then advances the pipeline and
  // broadcasts the event to the subscribers before returning. On failure
  // nothing of the version is stored, no sequence is consumed, the chain
  // hash does not move and nothing is broadcast.
  // REQUIRES: `pipeline` comes from this kernel's lock_pipeline().
  Result<Committed> commit_version(PipelineLock& pipeline, VersionCommit commit) const;

  // ---- Remembering ----

  // Refuses extensions holding a kernel-managed key (INVALID_OBJECT naming
  // the first one found), else as remember_trusted.
  Result<Receipt> remember(RememberRequest req) const;
  // Takes the pipeline lock and remembers; kernel-managed keys allowed.
  Result<Receipt> remember_trusted(RememberRequest req) const;
  // The remember algorithm under a held pipeline lock: idempotency,
  // identity, expected version, provenance merge, update checks, rights,
  // assembly, validation, commit, and a reload of the roles and policies
  // after a commit whose new or previous version is a role or policy. A
  // reload failure does not fail the call (the version is committed); it is
  // recorded in auth_status(). Nothing is written when the call fails.
  // Only `path` Catalog writes reserved types. A forgotten object is
  // NOT_FOUND: it cannot be remembered into again.
  // REQUIRES: `pipeline` comes from this kernel's lock_pipeline().
  Result<Receipt> remember_locked(PipelineLock& pipeline, RememberRequest req,
                                  WritePath path = WritePath::Public) const;

  // Writes a deleted copy of the current version (version + 1, origin
  // System, event kind 2) under the pipeline lock, after the subject's
  // delete right. Forgetting a role or policy reloads the roles and policies
  // (a failure is recorded as for remember). Catalog objects are refused.
  Result<Receipt> forget(const Subject& subject, const KOID& koid) const;

  // ---- Authorization ----

  // Reloads the roles and policies under the authorization write lock. On
  // failure the old maps stay in force, the failure is recorded and the
  // error returned; a success clears the record. Takes the commit
  // pipeline's lock for the reload, so that the rules it installs are
  // those as of the last commit.
  // REQUIRES: the caller does not hold the pipeline lock.
  Result<void> refresh_auth_cache() const;
  AuthStatus auth_status() const;
  // Counts the reloads installed so far.
  uint64_t auth_generation() const;
  // One access decision under the authorization read lock (after a due
  // retry of a failed reload, taken outside it).
  Result<void> authorize(const Subject& subject, const std::optional<std::string>& tenant, const KOID& koid,
                         std::string_view owner, std::span<const model::AclEntry> acl, std::string_view type_name,
                         model::Action action) const;
  Result<void> authorize(const Subject& subject, const model::KnowledgeObject& ko, model::Action action) const {
    return authorize(subject, ko.metadata.tenant, ko.koid, ko.security.owner, ko.security.acl,
                     ko.metadata.type_name, action);
  }
  // The similarity scoring's read check for `subject`: authorize_parts with
  // the action read over the scoring record, under the read lock; with
  // `rules`, by those.
  index::ReadDecision read_decision(Subject subject) const;
  static index::ReadDecision read_decision(Subject subject, std::shared_ptr<const AuthManager> rules);
  // The roles and policies as they stood at `stamp` (after a due retry of a
  // failed reload): the installed ones where they are shown to be those,
  // else read from the store as of the stamp (the versions then current of
  // every object the type index lists as a role or policy). While a reload
  // has failed, the installed rules stand, as for every other decision.
  Result<RulesAt> rules_at(uint64_t stamp) const;

  // ---- Reads of the current version ----

  // The stored current version, deleted or not; none without a head or
  // when the head's version row is missing. No access check.
  Result<std::optional<model::KnowledgeObject>> head_object(const KOID& koid) const;
  // The current version (a forgotten one included) if the subject may read
  // it; NOT_FOUND without one.
  Result<model::KnowledgeObject> get(KnowledgeContext ctx, const KOID& koid) const;
  // The subject's right to `action`; an absent object is NOT_FOUND for a
  // read and allowed for any other action.
  Result<void> verify(KnowledgeContext ctx, const KOID& koid, model::Action action) const;
  // The read decision over an object already in hand; reads nothing.
  Result<void> check_access(const Subject& subject, const model::KnowledgeObject& ko) const;
  // The current version when it is of exactly `type_name`, not deleted and
  // readable by the subject; else none. Only store and codec errors fail.
  Result<std::optional<model::KnowledgeObject>> readable_object(const Subject& subject, std::string_view type_name,
                                                                const KOID& koid) const;
  // readable_object over `koids` in their order (duplicates repeat).
  Result<std::vector<model::KnowledgeObject>> scan_by_type_range(const Subject& subject, std::string_view type_name,
                                                                 std::span<const KOID> koids) const;
  // The KOIDs the type index lists for `type_name` (ascending): the list
  // kept from the last scan and brought forward by the commits since, or
  // one read now and kept.
  Result<TypeLists::List> type_koids(std::string_view type_name) const;
  // The type index's objects in KOID order, those readable and, with a
  // status, of that epistemic status.
  Result<std::vector<model::KnowledgeObject>> scan_by_type_filtered(
      const Subject& subject, std::string_view type_name, std::optional<model::EpistemicStatus> status) const;
  // A test over the values of the properties named beside it, in that
  // order (nullptr for one the version lacks).
  using PropertyTest = std::function<bool(std::span<const model::Value* const>)>;
  using PropertySink = std::function<void(std::span<const model::Value* const>)>;
  // What scan_by_type_where tests and what it hands back.
  struct TypeScanRead {
    std::span<const std::string> tested;  // the properties read for `keep` (and kept when not whole)
    PropertyTest keep;                    // none: every readable version passes
    std::optional<uint64_t> valid_at;     // keep only the versions valid at this time
    // False: a kept object holds only its KOID, version, commit stamp, type
    // name, lifecycle and the tested properties, for operators that read
    // nothing else.
    bool whole = true;
    // With `whole`: a kept version is decoded only in the parts that
    // model::decode_ko_shown keeps (a record without the header is kept
    // whole), for a caller that reads nothing else.
    bool shown = false;
    // With `shown`: of the properties, a kept version need hold only these
    // (the others are checked alike and dropped).
    std::optional<std::span<const std::string>> shown_properties;
    // When set, each kept version's tested values (as `keep` sees them)
    // are handed here instead of an object being built: the scan returns
    // no objects, for an operator that reads nothing else and folds them.
    PropertySink take;
    // The scan ends once this many versions are kept (or taken): the first
    // ones in its order, read with little past the last of them.
    size_t most = std::numeric_limits<size_t>::max();
  };
  // The type index's readable objects in KOID order that pass `read.keep`
  // (and are valid at `read.valid_at`), as scan_by_type_filtered without a
  // status followed by those tests: the type, lifecycle, access decision,
  // validity and `keep` are taken from a partial read of each stored version
  // (model/record_fields.h), and only what passes is decoded further. A
  // damaged part of a version that the partial read skips fails only when
  // that version is kept whole.
  Result<std::vector<model::KnowledgeObject>> scan_by_type_where(const Subject& subject,
                                                                 std::string_view type_name,
                                                                 const TypeScanRead& read) const;
  // scan_by_type_where over `koids` (strictly ascending) in place of the
  // type index's list: what scan_by_type_range keeps of them, in one
  // ordered pass, each then tested as scan_by_type_where tests it.
  Result<std::vector<model::KnowledgeObject>> scan_listed_where(const Subject& subject, std::string_view type_name,
                                                                std::span<const KOID> koids,
                                                                const TypeScanRead& read) const;

  // ---- Catalog ----

  // The current versions of the live catalog objects, in KOID order; reads
  // the heads of `CatalogObjects` only.
  Result<std::vector<model::KnowledgeObject>> scan_catalog_rows() const;
  // The same over heads already read (KnowledgeRepository::live_head_types).
  Result<std::vector<model::KnowledgeObject>> scan_catalog_rows(
      std::span<const KnowledgeRepository::LiveHeadType> heads) const;
  // The first catalog object whose kind and name are these texts.
  Result<std::optional<model::KnowledgeObject>> catalog_entry_object(std::string_view kind,
                                                                     std::string_view name) const;
  // That object's properties without kind and name.
  Result<std::optional<model::PropertyMap>> catalog_entry(std::string_view kind, std::string_view name) const;
  // Checks that (kind, name) is free and writes the entry, both under the
  // pipeline lock, so two concurrent creations cannot both succeed.
  Result<void> catalog_create_entry(std::string_view kind, std::string_view name,
                                    model::PropertyMap properties) const;
  // Commits a deleted version of the entry (event kind 2, origin System).
  Result<void> catalog_drop_entry(std::string_view kind, std::string_view name) const;
  // A new catalog object with exactly these properties.
  Result<void> write_catalog_row(model::PropertyMap properties) const;
  // A new version of `object` with exactly these properties, expecting the
  // version read, so a concurrent rewrite fails with VERSION_CONFLICT.
  Result<void> update_catalog_row(const model::KnowledgeObject& object, model::PropertyMap properties) const;
  // Declares an index ("declared"), registers a building live index, builds
  // it and records "ready". A failed build leaves the entry declared and the
  // live index building; a later rebuild_index makes it ready.
  Result<void> catalog_create_index(std::string_view name, std::string_view type_name,
                                    std::span<const std::string> properties) const;
  // Every index declaration in scan order; STORE on the first corrupt one.
  Result<std::vector<catalog::IndexDecl>> catalog_list_indexes() const;
  // Rebuilds the live index of that name; one that was not ready becomes
  // ready and is recorded so.
  Result<void> rebuild_index(std::string_view name) const;
  // Records "ready" in the named declaration.
  Result<void> set_index_state(std::string_view name) const;
  // A copy of the registry's list, registration order.
  std::vector<std::shared_ptr<index::Index>> property_indexes() const;
  IndexRegistry& index_registry() const { return *c_->indexes; }

  // ---- Statistics ----

  // Recomputes the statistics of one type, replaces its catalog entry and
  // caches the record. Reads every object, whatever its tenant or rights.
  Result<Statistics> analyze(const std::string& type_name) const;
  // The cached record, else the catalog entry's (then cached), else none
  // (remembered, so the next ask reads nothing).
  Result<std::optional<Statistics>> statistics(const std::string& type_name) const;
  StatisticsCache& statistics_cache() const { return *c_->statistics; }

  // ---- Similarity ----

  // The best k objects (at most) by similarity to the query's text, vector
  // or both, as the store stood at the query's stamp: each object's version
  // then, not forgotten then, readable by its subject under the roles and
  // policies then, and valid now (kernel clock). Without a stamp in the
  // query, the snapshot's, taken while the maintainer's indexes are held
  // still (SearchMoment). Holds the coordinator slot's read lock
  // throughout; answers from the indexes while a maintainer is attached and
  // alive and they hold nothing after the stamp, else from the stored
  // objects.
  Result<std::vector<ScoredKO>> find_similar(SimilarityQuery query) const;
  // The same, setting `state_seq` to the journal sequence whose state the
  // answer shows when the indexes answered and held that state whole, to
  // none otherwise.
  Result<std::vector<ScoredKO>> find_similar(SimilarityQuery query, std::optional<uint64_t>& state_seq) const;
  // A text-only search (TextOnly) of the current state; with `type_name`,
  // of that type's objects only, else of every type.
  Result<std::vector<TextSearchHit>> type_scoped_text_search(const Subject& subject, std::string text, uint64_t k,
                                                             std::optional<std::string> type_name = {}) const;
  // No provider is ever configured: always UNSUPPORTED_OPERATION.
  Result<std::vector<float>> embed_text(const std::string& text, const std::optional<std::string>& model) const;
  // Points searches at `maintainer`, holding only a weak handle on it;
  // waits for running searches.
  void attach_indexes(std::shared_ptr<index::IndexMaintainerApi> maintainer) const;
  // The attached maintainer while it lives.
  std::shared_ptr<index::IndexMaintainerApi> index_maintainer() const;

  // Registers a named subscription (recorded in the store) and returns its
  // receiver.
  Result<EventReceiver> subscribe(const std::string& name, EventFilter filter) const;
  // An anonymous subscription, "__anon__" + the hex of a fresh KOID; it
  // writes no row and lives while its receiver does.
  Result<EventReceiver> notify(EventFilter filter) const;

  // Field encryption: `remember` encrypts, and `get` decrypts, the
  // properties that a type's policy names, once a `FieldCrypto` is
  // installed. Without one, or for a type without a policy, nothing changes.
  void install_field_crypto(std::shared_ptr<FieldCrypto> crypto) const;
  void set_encryption_policy(std::string type_name, EncryptionPolicy policy) const;

  // ---- Components ----
  // What tests turn in the searches, the query runner and the maintainer
  // that reach the store through this kernel, and what searches count.
  index::SearchTuning& tuning() const { return *c_->tuning; }
  // The same, shared, for an index that keeps reading it after this handle
  // goes.
  std::shared_ptr<index::SearchTuning> shared_tuning() const { return c_->tuning; }
  index::SearchCounts& search_counts() const { return c_->tuning->counts; }
  const std::shared_ptr<storage::StorageEngine>& store() const { return c_->store; }
  const Clock& clock() const { return *c_->clock; }
  KnowledgeRepository& repository() const { return *c_->repo; }
  const std::shared_ptr<KnowledgeRepository>& repository_handle() const { return c_->repo; }
  const ObjectManager& objects() const { return *c_->objects; }
  const RelationshipManager& relationships() const { return *c_->relationships; }
  CoordinatorSlot& coordinator_slot() const { return *c_->coordinator; }
  const index::IndexLayer& index_layer() const { return *c_->index_layer; }
  SchemaSlot& schemas() const { return *c_->schemas; }
  model::ConstraintEvaluator& constraints() const { return *c_->constraints; }
  JobScheduler& jobs() const { return *c_->jobs; }
  TenantManager& tenants() const { return *c_->tenants; }
  // The authorization manager in force, read under its read lock.
  template <class F>
  auto with_auth(F&& f) const {
    std::shared_lock lock(c_->auth->mu);
    return f(static_cast<const AuthManager&>(*c_->auth->manager));
  }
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
    // state.seq as of the last completed commit, for readers that must not
    // wait for a commit under way (committed_seq).
    std::atomic<uint64_t> committed_seq{0};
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
    std::shared_ptr<const index::IndexLayer> index_layer;
    std::shared_ptr<SchemaSlot> schemas;
    std::shared_ptr<model::ConstraintEvaluator> constraints;
    std::shared_ptr<RelationshipManager> relationships;
    std::shared_ptr<ObjectManager> objects;
    std::shared_ptr<JobScheduler> jobs;
    std::shared_ptr<AuthSlot> auth;
    std::shared_ptr<TenantManager> tenants;
    std::shared_ptr<IndexRegistry> indexes;
    std::shared_ptr<StatisticsCache> statistics;
    std::shared_ptr<EncryptionSlot> encryption;
    std::shared_ptr<TypeLists> type_lists;
    std::shared_ptr<CatalogObjects> catalog_objects;
    std::shared_ptr<index::SearchTuning> tuning;
    storage::ConstraintCapabilities capabilities;
  };

  explicit Kernel(std::shared_ptr<const Components> c) : c_(std::move(c)) {}

  // Sends `ev` to the subscribers under the event mutex.
  // REQUIRES: the pipeline mutex held, so events go out in journal order.
  void broadcast(const model::KnowledgeEvent& ev) const;

  // Retries a failed reload when one is recorded and a second has passed
  // since the last attempt. REQUIRES: the authorization lock not held.
  void retry_failed_reload() const;
  // Every object the type index lists as a role or a policy (ascending, no
  // repeats): each object that ever was one, among them every current one.
  Result<std::vector<KOID>> rule_koids() const;
  // refresh_auth_cache's reload, which reads the current versions of
  // rule_koids() only (as AuthManager::load over the live heads among
  // them, which equals a load over every head); the rules it installs
  // stand from stamp `from()` on (AuthSlot::from), asked once they are read.
  Result<void> reload_rules(const std::function<uint64_t()>& from) const;
  // A reload under the pipeline lock: it reads exactly the commits made.
  Result<void> reload_rules_locked() const;
  // Reloads after a commit whose new or previous version (`type_name`,
  // `previous_type`; empty for a new object) is a role or policy, so the
  // rules in force are always those a reload would build; a failure is
  // only recorded.
  void reload_after_commit(std::string_view type_name, std::string_view previous_type) const;
  // The type scans' read decision for one subject over objects of one type:
  // a TypeReadDecider drawn from the rules in force and drawn again
  // whenever a reload has replaced them (the generation moved), so each
  // object is decided by the rules in force when it is, as authorize
  // decides it, without the authorization lock per object.
  class ScanReadCheck {
   public:
    // `kernel` and `subject` must outlive the check.
    ScanReadCheck(const Kernel& kernel, const Subject& subject, std::string_view type_name)
        : kernel_(kernel), subject_(subject), type_name_(type_name) {}
    // authorize's answer (action read) for an object of the type.
    bool allows(const std::optional<std::string>& tenant, std::string_view owner,
                std::span<const model::AclEntry> acl) {
      const AuthSlot& a = *kernel_.c_->auth;
      // authorize's retry, then its rules: those drawn last while no reload
      // has been installed since.
      if (a.reload_failed.load(std::memory_order_acquire) || !decider_ ||
          a.generation.load(std::memory_order_acquire) != generation_) {
        draw();
      }
      return decider_->allows(tenant, owner, acl);
    }

   private:
    // Retries a failed reload when due and draws the decider again if the
    // rules moved.
    void draw();

    const Kernel& kernel_;
    const Subject& subject_;
    std::string_view type_name_;
    uint64_t generation_ = 0;  // of the rules `decider_` was drawn from
    std::optional<TypeReadDecider> decider_;
  };
  // Builds the live index of that name; the index itself, or the error.
  Result<std::shared_ptr<index::Index>> rebuild_live(std::string_view name) const;
  // Hands `visit` the stored current version of each of `koids` (strictly
  // ascending) that has a head and a version row, in order, until it
  // answers false; readable_object's loading without its decoding.
  // Heads and versions are read a chunk at a time through one ordered
  // reader each, which walks every segment forward once instead of probing
  // it per key. `chunk`, when given, sizes each chunk (it is asked before
  // each, and held to 1 to 512 KOIDs), so that a visit that stops early
  // has read little past where it stopped; else every chunk holds 512.
  Result<void> for_each_listed_version(std::span<const KOID> koids,
                                       const std::function<Result<bool>(const KOID&, BytesView stored)>& visit,
                                       const std::function<size_t()>& chunk = {}) const;
  // Aborts when `pipeline` belongs to another kernel.
  void check_own(const PipelineLock& pipeline) const;
  // The field-encryption hooks of remember (which also persists the wrapped
  // data keys) and of get; no-ops unless installed and a policy matches.
  Result<void> encrypt_for_commit(const std::optional<std::string>& key_tenant, model::KnowledgeObject& ko) const;
  Result<void> decrypt_for_read(const std::optional<std::string>& key_tenant, model::KnowledgeObject& ko) const;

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
