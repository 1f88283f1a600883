// The kernel's access decisions and its reads of current versions.

#include "kernel/kernel.h"

#include <algorithm>
#include <limits>

#include "kernel/type_scan_check.h"
#include "model/codec.h"

namespace zelkor::kernel {

using model::Action;
using model::KError;
using model::KnowledgeObject;

namespace {
// A failed reload is retried by decisions at most this often.
constexpr uint64_t kReloadRetryMs = 1000;

// Grows a scan's result list to what the share kept so far foretells, so
// its objects are seldom moved to a larger list.
struct Foretold {
  size_t listed = 0;  // KOIDs the scan visits at most
  size_t most = std::numeric_limits<size_t>::max();  // objects it keeps at most
  size_t seen = 0;    // versions visited so far, the one at hand included

  void make_room(std::vector<KnowledgeObject>& out) {
    ++seen;
    if (out.size() < out.capacity()) return;
    // Room for what the rest keeps at the rate so far, with a quarter more:
    // a vector grown again moves every object it holds.
    const size_t rest = listed > seen ? out.size() * (listed - seen) / seen : 0;
    const size_t room = std::max(out.size() + rest + rest / 4 + 16, 2 * out.size());
    out.reserve(std::min(room, std::max(most, out.size() + 1)));
  }
};
}  // namespace

Result<void> Kernel::refresh_auth_cache() const {
  auto pipeline = lock_pipeline();
  return reload_rules_locked();
}

Result<void> Kernel::reload_rules_locked() const {
  return reload_rules([this] { return c_->auth->written.load(std::memory_order_acquire); });
}

Result<void> Kernel::reload_rules(const std::function<uint64_t()>& from) const {
  AuthSlot& a = *c_->auth;
  std::unique_lock lock(a.mu);
  // Only the objects the type index lists as roles or policies are read,
  // so a reload costs what the rules hold, not what the store holds.
  auto loaded = [&]() -> Result<AuthManager> {
    const std::vector<KOID> koids = ZK_TRY(rule_koids());
    return AuthManager::load(*c_->repo, ZK_TRY(c_->repo->live_head_types(koids)));
  }();
  std::lock_guard status(a.status_mu);
  a.last_attempt_ms = c_->clock->millis();
  if (!loaded) {
    a.error = loaded.error().to_string();
    a.reload_failed.store(true, std::memory_order_release);
    return std::unexpected(loaded.error());
  }
  a.manager = std::make_shared<const AuthManager>(std::move(*loaded));
  a.from = from();
  a.generation.fetch_add(1, std::memory_order_acq_rel);
  a.error.clear();
  a.reload_failed.store(false, std::memory_order_release);
  return {};
}

AuthStatus Kernel::auth_status() const {
  const AuthSlot& a = *c_->auth;
  std::lock_guard status(a.status_mu);
  return AuthStatus{a.reload_failed.load(std::memory_order_acquire), a.error};
}

uint64_t Kernel::auth_generation() const { return c_->auth->generation.load(std::memory_order_acquire); }

void Kernel::retry_failed_reload() const {
  AuthSlot& a = *c_->auth;
  if (!a.reload_failed.load(std::memory_order_acquire)) return;
  {
    std::lock_guard status(a.status_mu);
    const uint64_t now = c_->clock->millis();
    if (now < a.last_attempt_ms || now - a.last_attempt_ms < kReloadRetryMs) return;
    // Claimed: other deciders wait another second rather than all reload.
    a.last_attempt_ms = now;
  }
  // Commits may run meanwhile, and a decision may hold the pipeline lock,
  // so the reload cannot take it. The rules it reads still stand from the
  // last role or policy commit on when no such commit was being written as
  // it began and none began to be before it ended: else which of them it
  // read is not known, and searches read the rules at their stamps until
  // the next role or policy commit reloads.
  const uint64_t writing = a.writing.load(std::memory_order_acquire);
  const uint64_t written = a.written.load(std::memory_order_acquire);
  (void)reload_rules([&a, writing, written] {  // recorded either way
    const bool still = writing == written && a.writing.load(std::memory_order_acquire) == writing;
    return still ? written : AuthSlot::kUnknownFrom;
  });
}

void Kernel::reload_after_commit(std::string_view type_name, std::string_view previous_type) const {
  // A role or policy retyped into an ordinary type takes its rules with it.
  // Under the pipeline lock: the store holds exactly the commits up to the
  // one just made.
  if (is_access_rule_type(type_name) || is_access_rule_type(previous_type)) (void)reload_rules_locked();
}

Result<std::vector<KOID>> Kernel::rule_koids() const {
  std::vector<KOID> koids;
  for (std::string_view type : {kRoleType, kPolicyType}) {
    const TypeLists::List list = ZK_TRY(type_koids(type));
    koids.insert(koids.end(), list->begin(), list->end());
  }
  std::ranges::sort(koids);
  koids.erase(std::unique(koids.begin(), koids.end()), koids.end());
  return koids;
}

Result<RulesAt> Kernel::rules_at(uint64_t stamp) const {
  retry_failed_reload();
  const AuthSlot& a = *c_->auth;
  {
    std::shared_lock lock(a.mu);
    // Read under the lock: a reload installs its rules and their stamp
    // together, and `written` moves only before a commit's stamp completes.
    const uint64_t written = a.written.load(std::memory_order_acquire);
    const bool shown = a.from <= stamp && a.from == written;
    if (shown || a.reload_failed.load(std::memory_order_acquire)) {
      return RulesAt{.rules = a.manager, .generation = a.generation.load(std::memory_order_acquire)};
    }
  }
  // The rules changed after the stamp (or a reload is still to follow a
  // commit at or before it): read as they stood then.
  const std::vector<KOID> koids = ZK_TRY(rule_koids());
  return RulesAt{.rules = std::make_shared<const AuthManager>(ZK_TRY(AuthManager::load_at(*c_->repo, koids, stamp))),
                 .generation = std::nullopt};
}

Result<void> Kernel::authorize(const Subject& subject, const std::optional<std::string>& tenant, const KOID& koid,
                               std::string_view owner, std::span<const model::AclEntry> acl,
                               std::string_view type_name, Action action) const {
  retry_failed_reload();
  std::shared_lock lock(c_->auth->mu);
  return c_->auth->manager->authorize_parts(subject, tenant, koid, owner, acl, type_name, action);
}

void Kernel::ScanReadCheck::draw() {
  AuthSlot& a = *kernel_.c_->auth;
  kernel_.retry_failed_reload();
  if (decider_ && a.generation.load(std::memory_order_acquire) == generation_) return;
  std::shared_lock lock(a.mu);
  generation_ = a.generation.load(std::memory_order_acquire);
  decider_.emplace(*a.manager, subject_, type_name_);
}

index::ReadDecision Kernel::read_decision(Subject subject) const {
  return [k = clone_handle(), subject = std::move(subject)](const KOID& koid, const index::ScoringRecord& rec) {
    return k.authorize(subject, rec.tenant, koid, rec.owner, rec.acl, rec.type_name, Action::Read).has_value();
  };
}

index::ReadDecision Kernel::read_decision(Subject subject, std::shared_ptr<const AuthManager> rules) {
  return [rules = std::move(rules), subject = std::move(subject)](const KOID& koid, const index::ScoringRecord& rec) {
    return rules->authorize_parts(subject, rec.tenant, koid, rec.owner, rec.acl, rec.type_name, Action::Read)
        .has_value();
  };
}

Result<std::optional<KnowledgeObject>> Kernel::head_object(const KOID& koid) const {
  auto head = ZK_TRY(c_->repo->get_head(koid));
  if (!head) return std::optional<KnowledgeObject>();
  return c_->repo->get_object_version(koid, head->commit_ts);
}

Result<KnowledgeObject> Kernel::get(KnowledgeContext ctx, const KOID& koid) const {
  auto ko = ZK_TRY(head_object(koid));
  if (!ko) return std::unexpected(KError::not_found(koid));
  ZK_CHECK(authorize(ctx.subject, *ko, Action::Read));
  ZK_CHECK(decrypt_for_read(ctx.key_tenant, *ko));
  return std::move(*ko);
}

Result<void> Kernel::verify(KnowledgeContext ctx, const KOID& koid, Action action) const {
  auto ko = ZK_TRY(head_object(koid));
  if (!ko) {
    if (action == Action::Read) return std::unexpected(KError::not_found(koid));
    return {};
  }
  return authorize(ctx.subject, *ko, action);
}

Result<void> Kernel::check_access(const Subject& subject, const KnowledgeObject& ko) const {
  return authorize(subject, ko, Action::Read);
}

Result<std::optional<KnowledgeObject>> Kernel::readable_object(const Subject& subject, std::string_view type_name,
                                                               const KOID& koid) const {
  auto ko = ZK_TRY(head_object(koid));
  if (!ko || ko->metadata.type_name != type_name || ko->lifecycle == model::LifecycleState::Deleted) {
    return std::optional<KnowledgeObject>();
  }
  if (!authorize(subject, *ko, Action::Read)) return std::optional<KnowledgeObject>();
  return ko;
}

Result<std::vector<KnowledgeObject>> Kernel::scan_by_type_range(const Subject& subject, std::string_view type_name,
                                                                std::span<const KOID> koids) const {
  std::vector<KnowledgeObject> out;
  for (const KOID& koid : koids) {
    auto ko = ZK_TRY(readable_object(subject, type_name, koid));
    if (ko) out.push_back(std::move(*ko));
  }
  return out;
}

Result<TypeLists::List> Kernel::type_koids(std::string_view type_name) const {
  TypeLists::List list = c_->type_lists->find(type_name);
  if (!list) {
    const uint64_t generation = c_->type_lists->generation();
    list = std::make_shared<const std::vector<KOID>>(ZK_TRY(c_->repo->scan_type(type_name)));
    c_->type_lists->keep(type_name, list, generation);
  }
  return list;
}

Result<void> Kernel::for_each_listed_version(std::span<const KOID> koids,
                                             const std::function<Result<bool>(const KOID&, BytesView stored)>& visit,
                                             const std::function<size_t()>& chunk_size) const {
  // A chunk at a time, so the buffers stay this size whatever the type holds.
  constexpr size_t kChunk = 512;
  const auto heads = c_->store->ordered_reads();
  const auto versions = c_->store->ordered_reads();
  // A chunk's keys lie side by side in one buffer per kind, kept from chunk
  // to chunk: no key costs an allocation of its own.
  Bytes head_bytes;
  Bytes version_bytes;
  std::vector<BytesView> head_keys;
  std::vector<BytesView> version_keys;
  std::vector<size_t> at;  // the chunk's KOIDs with a head, by position
  for (size_t start = 0; start < koids.size();) {
    const size_t size = chunk_size ? std::clamp<size_t>(chunk_size(), 1, kChunk) : kChunk;
    const std::span<const KOID> chunk = koids.subspan(start, std::min(size, koids.size() - start));
    start += chunk.size();
    if (head_bytes.size() < chunk.size() * kHeadKeySize) {
      head_bytes.resize(chunk.size() * kHeadKeySize);
      version_bytes.resize(chunk.size() * kVersionKeySize);
    }
    head_keys.clear();
    for (size_t i = 0; i < chunk.size(); ++i) {
      head_keys.push_back(write_head_key(head_bytes.data() + i * kHeadKeySize, chunk[i]));
    }
    const auto head_rows = ZK_TRY(heads->get(std::span<const BytesView>(head_keys)));
    at.clear();
    version_keys.clear();
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (!head_rows[i]) continue;
      const model::StoredHead head = ZK_TRY(decode_head(*head_rows[i]));
      version_keys.push_back(
          write_version_key(version_bytes.data() + at.size() * kVersionKeySize, chunk[i], head.commit_ts));
      at.push_back(i);
    }
    const auto values = ZK_TRY(versions->get(std::span<const BytesView>(version_keys)));
    for (size_t j = 0; j < at.size(); ++j) {
      if (values[j] && !ZK_TRY(visit(chunk[at[j]], *values[j]))) return {};
    }
  }
  return {};
}

Result<std::vector<KnowledgeObject>> Kernel::scan_by_type_filtered(const Subject& subject, std::string_view type_name,
                                                                   std::optional<model::EpistemicStatus> status) const {
  const TypeLists::List list = ZK_TRY(type_koids(type_name));
  std::vector<KnowledgeObject> out;
  Foretold foretold{.listed = list->size()};
  ScanReadCheck may_read(*this, subject, type_name);
  auto visit = [&](const KOID&, BytesView stored) -> Result<bool> {
    foretold.make_room(out);
    // readable_object's tests over the same version.
    KnowledgeObject ko = ZK_TRY(model::decode_ko_stored(stored));
    if (ko.metadata.type_name != type_name || ko.lifecycle == model::LifecycleState::Deleted) return true;
    if (!may_read.allows(ko.metadata.tenant, ko.security.owner, ko.security.acl)) return true;
    if (!status || ko.epistemic_status() == *status) out.push_back(std::move(ko));
    return true;
  };
  ZK_CHECK(for_each_listed_version(*list, visit));
  return out;
}

Result<std::vector<KnowledgeObject>> Kernel::scan_by_type_where(const Subject& subject, std::string_view type_name,
                                                                const TypeScanRead& read) const {
  const TypeLists::List list = ZK_TRY(type_koids(type_name));
  return scan_listed_where(subject, type_name, *list, read);
}

Result<std::vector<KnowledgeObject>> Kernel::scan_listed_where(const Subject& subject, std::string_view type_name,
                                                               std::span<const KOID> koids,
                                                               const TypeScanRead& read) const {
  std::vector<KnowledgeObject> out;
  if (read.most == 0) return out;
  TypeScanCheck check(type_name, read);
  Foretold foretold{.listed = koids.size(), .most = read.most};
  ScanReadCheck may_read(*this, subject, type_name);
  auto allows = [&](const std::optional<std::string>& tenant, std::string_view owner,
                    std::span<const model::AclEntry> acl) -> Result<bool> {
    return may_read.allows(tenant, owner, acl);
  };
  size_t seen = 0;
  size_t kept = 0;
  auto visit = [&](const KOID&, BytesView value) -> Result<bool> {
    ++seen;
    if (!read.take) foretold.make_room(out);
    if (!ZK_TRY(check.passes(value, allows))) return true;
    if (read.take) {
      read.take(check.tested());
    } else {
      ZK_CHECK(check.keep_into(value, out.emplace_back()));
    }
    return ++kept < read.most;
  };
  if (read.most >= koids.size()) {
    ZK_CHECK(for_each_listed_version(koids, visit));
    return out;
  }
  // Bounded: each chunk holds about what is still wanted at the share kept
  // so far, with a little room. The first holds exactly what is wanted if
  // all pass, as the candidates of an equality index do: their rows lie
  // apart, and each one read past the last kept costs a seek of its own.
  constexpr size_t kRoom = 4;
  auto chunk = [&] { return seen == 0 ? read.most : (read.most - kept) * (seen + 1) / (kept + 1) + kRoom; };
  ZK_CHECK(for_each_listed_version(koids, visit, chunk));
  return out;
}

}  // namespace zelkor::kernel
