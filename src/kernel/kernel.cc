#include "kernel/kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "model/codec.h"
#include "model/digest.h"
#include "model/schema_record.h"

namespace zelkor::kernel {

using model::KError;
using model::KnowledgeEvent;
using model::KnowledgeObject;

namespace {

// Writes a type-index row for every live object the first time a store is
// opened without the marker row, and the marker with them in one batch.
Result<void> backfill_type_index(KnowledgeRepository& repo) {
  auto marker = ZK_TRY(repo.store()->get(kTypeIndexMarkerKey));
  if (marker) return {};
  const auto heads = ZK_TRY(repo.scan_heads());
  storage::WriteBatch batch;
  uint64_t count = 0;
  for (const auto& h : heads) {
    if (h.head.lifecycle == model::LifecycleState::Deleted) continue;
    // Only the type is needed: read from the record's leading fields.
    auto type_name = ZK_TRY(repo.version_type(h.koid, h.head.commit_ts));
    if (!type_name) continue;
    KnowledgeRepository::put_type_row(batch, *type_name, h.koid);
    ++count;
  }
  batch.put(Bytes(kTypeIndexMarkerKey), {});
  ZK_CHECK(repo.store()->write_batch(batch));
  if (count != 0) fmt::print(stderr, "type index: backfilled {} objects\n", count);
  return {};
}

Result<void> load_schemas(KnowledgeRepository& repo, model::SchemaRegistry& registry) {
  const auto rows = ZK_TRY(repo.schema_rows());
  for (const auto& row : rows) {
    auto schema = model::decode_schema(row.record);
    if (!schema) {
      return std::unexpected(KError::store(
          fmt::format("persisted schema '{}' corrupt: {}", row.type_name, schema.error().to_string())));
    }
    registry.register_schema(std::move(*schema));
  }
  return {};
}

// The objects open reads whole: roles and policies for authorization, and
// the catalog's entries.
bool read_at_open(std::string_view type_name) {
  return is_access_rule_type(type_name) || type_name.starts_with(kCatalogTypePrefix);
}

// What open reads of the heads: the live heads whose versions it reads,
// with their types, and the greatest KOID that has a head.
struct HeadsAtOpen {
  std::vector<KnowledgeRepository::LiveHeadType> heads;
  std::optional<KOID> largest;
};

// A clean close recorded both as of its journal sequence (the roles,
// policies and catalog entries as the heads to read). While that is still
// the journal head no head has changed since (every commit moves the
// journal head, and only commits write heads), so the record stands for
// reading every head. Otherwise, or when the record is missing or does not
// decode, every head is read.
Result<HeadsAtOpen> read_heads_at_open(KnowledgeRepository& repo, uint64_t journal_seq) {
  auto recorded = repo.open_state();
  if (!recorded && recorded.error().code() != model::ErrorCode::Codec) return std::unexpected(recorded.error());
  if (recorded && *recorded && (*recorded)->seq == journal_seq) {
    const OpenState& state = **recorded;
    // Written in ascending order by record_open_state.
    if (std::ranges::adjacent_find(state.system_objects, std::greater_equal<>()) == state.system_objects.end()) {
      return HeadsAtOpen{ZK_TRY(repo.live_head_types(state.system_objects)), state.largest_head};
    }
  }
  auto heads = ZK_TRY(repo.live_head_types());
  return HeadsAtOpen{std::move(heads), ZK_TRY(repo.last_head_koid())};
}

// A relationship row pair, oriented from source to target.
using Edge = std::tuple<KOID, std::string_view, KOID>;

Edge edge_of(const KOID& holder, const model::RelationshipRef& r) {
  if (r.direction == model::Direction::Outbound) return {holder, r.rel_type, r.target};
  return {r.target, r.rel_type, holder};
}

// Stages the relationship rows of a new version: puts for every edge it
// holds, deletes for every edge the replaced version held and it does not.
// Edges are compared as sets, so a key is never both put and deleted in one
// batch (the later operation would win) and a self-loop held in both
// directions is one edge. The rows of an edge are shared by whichever
// objects hold it; only outbound relationships are ever written, so an
// inbound twin held by the other end is not looked for here.
void stage_relationships(storage::WriteBatch& batch, const KOID& holder,
                         const std::vector<model::RelationshipRef>& now,
                         const std::optional<std::vector<model::RelationshipRef>>& before) {
  std::set<Edge> held;
  for (const auto& r : now) {
    const Edge e = edge_of(holder, r);
    if (held.insert(e).second) {
      KnowledgeRepository::write_rel_index(batch, std::get<0>(e), std::get<1>(e), std::get<2>(e));
    }
  }
  if (!before) return;
  std::set<Edge> dropped;
  for (const auto& r : *before) {
    const Edge e = edge_of(holder, r);
    if (!held.contains(e) && dropped.insert(e).second) {
      KnowledgeRepository::del_rel_index(batch, std::get<0>(e), std::get<1>(e), std::get<2>(e));
    }
  }
}

}  // namespace

Hash256 audit_hash_of(const KnowledgeEvent& ev) {
  model::Enc e;
  e.hash(ev.prev_hash);
  e.u64(ev.seq);
  e.koid(ev.koid);
  e.u64(ev.version);
  e.tag(ev.kind);
  e.u64(ev.ts);
  e.hash(ev.content_hash);
  e.opt_hash(ev.mac);
  e.str(ev.principal);
  e.opt_str(ev.note);
  return model::sha256(e.buffer());
}

Result<Kernel> Kernel::open(std::shared_ptr<storage::StorageEngine> store, std::shared_ptr<Clock> clock,
                            uint64_t salt, std::shared_ptr<const index::IndexLayer> indexes,
                            std::shared_ptr<index::SearchTuning> tuning) {
  auto c = std::make_shared<Components>();
  c->index_layer = std::move(indexes);
  c->store = std::move(store);
  c->clock = std::move(clock);
  c->repo = std::make_shared<KnowledgeRepository>(c->store);
  KnowledgeRepository& repo = *c->repo;

  ZK_CHECK(backfill_type_index(repo));
  const auto head = ZK_TRY(repo.journal_head()).value_or(JournalHead{});
  c->events = std::make_shared<EventSlot>();
  c->events->manager = ZK_TRY(EventManager::load(repo));
  c->auth = std::make_shared<AuthSlot>();
  // Roles, policies and the catalog are found by one read of the types of
  // the live heads that may be among them.
  const auto [heads, largest] = ZK_TRY(read_heads_at_open(repo, head.seq));
  c->auth->manager = std::make_shared<const AuthManager>(ZK_TRY(AuthManager::load(repo, heads)));
  // The rules read are those as of the journal head, and of every later
  // stamp until a role or policy is committed.
  c->auth->from = head.commit_ts;
  c->auth->written.store(head.commit_ts, std::memory_order_relaxed);
  c->auth->writing.store(head.commit_ts, std::memory_order_relaxed);
  c->relationships = std::make_shared<RelationshipManager>(c->repo);
  c->objects = std::make_shared<ObjectManager>(c->repo);
  c->capabilities = c->store->constraint_capabilities();
  c->schemas = std::make_shared<SchemaSlot>();
  {
    std::unique_lock lock(c->schemas->mu);
    ZK_CHECK(load_schemas(repo, c->schemas->registry));
  }
  c->jobs = ZK_TRY(JobScheduler::recover(c->store));

  c->hlc = std::make_shared<Hlc>(head.commit_ts);
  // Above every KOID the store holds, so that no reopen mints one again.
  const IdSeed seed = largest ? seed_above(*largest) : IdSeed{};
  c->ids = std::make_shared<IdGen>(salt, seed.last_ms, seed.seq);
  c->pipeline = std::make_shared<PipelineSlot>();
  c->pipeline->state.chain_hash = head.chain_hash;
  c->pipeline->state.seq = head.seq;
  c->pipeline->committed_seq.store(head.seq, std::memory_order_release);
  c->pipeline->state.largest_head = largest;
  c->catalog_objects = std::make_shared<CatalogObjects>();
  for (const auto& h : heads) {
    if (h.type && read_at_open(*h.type)) c->pipeline->state.system_objects.insert(h.koid);
    if (h.type && h.type->starts_with(kCatalogTypePrefix)) c->catalog_objects->koids.insert(h.koid);
  }
  c->coordinator = std::make_shared<CoordinatorSlot>();
  c->coordinator->coordinator = index::IndexCoordinator::create();
  c->constraints = model::ConstraintEvaluator::create();
  c->tenants = std::make_shared<TenantManager>();
  c->indexes = std::make_shared<IndexRegistry>();
  c->statistics = std::make_shared<StatisticsCache>();
  c->encryption = std::make_shared<EncryptionSlot>();
  c->type_lists = std::make_shared<TypeLists>();
  c->tuning = tuning ? std::move(tuning) : std::make_shared<index::SearchTuning>();
  Kernel kernel(std::move(c));
  // The catalog is read once: the version row that ensure may write
  // declares no index.
  const auto catalog_rows = ZK_TRY(kernel.scan_catalog_rows(heads));
  ZK_CHECK(catalog::ensure(kernel, catalog_rows));
  ZK_CHECK(catalog::load_property_indexes(kernel, catalog_rows));
  return kernel;
}

uint64_t Kernel::snapshot() const { return c_->hlc->completed(); }

model::KOID Kernel::new_koid() const { return c_->ids->mint(*c_->clock); }

PipelineLock Kernel::lock_pipeline() const { return PipelineLock(c_->pipeline->mu, c_->pipeline->state); }

uint64_t Kernel::committed_seq() const { return c_->pipeline->committed_seq.load(std::memory_order_acquire); }

Result<void> Kernel::record_open_state() const {
  auto pipeline = lock_pipeline();
  const Pipeline& p = pipeline.state();
  const OpenState state{p.seq, p.largest_head, {p.system_objects.begin(), p.system_objects.end()}};
  // A close after an open that committed nothing finds its record in
  // place: writing it again would cost a synced write for nothing.
  if (auto recorded = c_->repo->open_state(); recorded && *recorded && **recorded == state) return {};
  storage::WriteBatch batch;
  KnowledgeRepository::put_open_state(batch, state);
  return c_->store->write_batch(batch);
}

void Kernel::check_own(const PipelineLock& pipeline) const {
  if (&pipeline.state() != &c_->pipeline->state) {
    fmt::print(stderr, "a commit was called with another kernel's pipeline lock\n");
    std::abort();
  }
}

Result<Committed> Kernel::commit_version(PipelineLock& pipeline, VersionCommit commit) const {
  check_own(pipeline);
  Pipeline& p = pipeline.state();
  KnowledgeObject& ko = commit.object;
  ZK_CHECK(ko.validate());

  const uint64_t ts = c_->hlc->now(*c_->clock);
  const uint64_t seq = p.seq + 1;
  ko.commit_ts = ts;
  ko.history.push_back({.seq = seq, .kind = commit.kind, .ts = ts});

  KnowledgeEvent ev;
  ev.seq = seq;
  ev.koid = ko.koid;
  ev.version = ko.version;
  ev.kind = commit.kind;
  ev.origin = std::move(commit.origin);
  ev.principal = std::move(commit.principal);
  ev.ts = ts;
  ev.content_hash = model::sha256(model::encode_ko(ko));
  ev.prev_hash = p.chain_hash;
  ev.note = std::move(commit.note);
  ev.chain_hash = audit_hash_of(ev);

  const bool catalog_entry =
      ko.lifecycle != model::LifecycleState::Deleted && ko.metadata.type_name.starts_with(kCatalogTypePrefix);
  if (catalog_entry) {
    // Before the write: a reader that may see the entry finds it listed.
    std::lock_guard lock(c_->catalog_objects->mu);
    c_->catalog_objects->koids.insert(ko.koid);
  }

  storage::WriteBatch batch;
  KnowledgeRepository::put_object_version(batch, ko.koid, ts, ko);
  stage_relationships(batch, ko.koid, ko.relationships, commit.previous_relationships);
  KnowledgeRepository::put_head(batch, ko.koid, ko.version, ts, ko.lifecycle);
  KnowledgeRepository::put_type_row(batch, ko.metadata.type_name, ko.koid);
  KnowledgeRepository::put_event(batch, seq, ev);
  KnowledgeRepository::put_journal(batch, seq, ev.chain_hash, ts);
  if (commit.idempotency_key) {
    KnowledgeRepository::put_idem(batch, *commit.idempotency_key, ko.koid, ko.version, ts);
  }
  // Before the write: a search that may see the version finds its names.
  c_->coordinator->grants.add(ko.koid, ko.security.owner, ko.security.acl);
  const bool rule = commit.replaces_rule || is_access_rule_type(ko.metadata.type_name);
  if (rule) c_->auth->writing.store(ts, std::memory_order_release);
  // Before the write: once the store shows the new head, no reader may
  // still find the old one in the search head cache.
  c_->coordinator->heads.committing(ko.koid);
  auto written = c_->store->write_batch(batch);
  // Dropped whether or not the write went through: a failed write may
  // still have reached the store. For the same reason the type's list
  // gains the KOID only if the write went through, and is dropped
  // otherwise (also for a type the index holds no rows of, whose list is
  // then read again, empty).
  c_->coordinator->heads.committed(ko.koid);
  if (rule) {
    // Before the stamp completes, and whether or not the write went
    // through (it may still have reached the store): a search as of this
    // stamp must not take the rules installed before it as its own.
    c_->auth->written.store(ts, std::memory_order_release);
    // A write that failed is followed by no reload of the committer's: the
    // rules are read here, as the store holds them, so that searches take
    // the installed ones again rather than read them from the store each.
    if (!written) (void)reload_rules_locked();
  }
  c_->type_lists->written(ko.metadata.type_name, ko.koid,
                          written.has_value() && in_type_index(ko.metadata.type_name));
  ZK_CHECK(std::move(written));
  c_->repo->committed(ko.koid, ts);
  if (!catalog_entry) {
    // Only once written: until then the entry is still the current version.
    std::lock_guard lock(c_->catalog_objects->mu);
    c_->catalog_objects->koids.erase(ko.koid);
  }
  // Only now may a search read as of this stamp: the journal head it reads
  // next counts this commit. A failed commit stays incomplete until the
  // next one completes.
  c_->hlc->complete(ts);

  p.seq = seq;
  p.chain_hash = ev.chain_hash;
  if (!p.largest_head || ko.koid > *p.largest_head) p.largest_head = ko.koid;
  if (ko.lifecycle != model::LifecycleState::Deleted && read_at_open(ko.metadata.type_name)) {
    p.system_objects.insert(ko.koid);
  } else {
    p.system_objects.erase(ko.koid);
  }
  broadcast(ev);
  // After the broadcast: a reader that waits for this sequence finds its
  // event already with the subscribers.
  c_->pipeline->committed_seq.store(seq, std::memory_order_release);
  return Committed{.commit_ts = ts, .seq = seq};
}

void Kernel::broadcast(const KnowledgeEvent& ev) const {
  std::lock_guard lock(c_->events->mu);
  c_->events->manager.broadcast(ev);
}

Result<EventReceiver> Kernel::subscribe(const std::string& name, EventFilter filter) const {
  std::lock_guard lock(c_->events->mu);
  return c_->events->manager.subscribe(*c_->repo, name, std::move(filter));
}

Result<EventReceiver> Kernel::notify(EventFilter filter) const {
  const std::string name = std::string(kAnonPrefix) + new_koid().to_hex();
  std::lock_guard lock(c_->events->mu);
  return c_->events->manager.subscribe_unrecorded(name, std::move(filter));
}

}  // namespace zelkor::kernel
