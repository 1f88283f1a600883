// Verification at the search's moment: whether an object a half names is
// one the literal algorithm lists and keeps, judged by its version as of
// the stamp and the rules of access then; and the objects written between
// two journal sequences, the only ones whose judgement may differ between
// them.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "kernel/similarity_fast.h"
#include "model/codec.h"
#include "model/record_fields.h"

namespace zelkor::kernel::similarity {

using model::KnowledgeObject;
using Mode = SimilarityFusion::Mode;

// The full path's tests of a version as of S, read partially into `f`
// (model::read_record_values with the scope's filter names): not deleted,
// readable by the rules of S, in the scope. Validity aside.
Result<bool> listed_fields(const SearchContext& c, const model::RecordFields& f) {
  if (f.lifecycle == model::LifecycleState::Deleted) return false;
  // The scope first: a filter that few objects pass decides most versions
  // for less than an access decision costs.
  if (c.scope != nullptr) {
    if (c.scope->type_name && *c.scope->type_name != f.type_name) return false;
    for (const auto& [name, want] : c.scope->filters) {
      // A name filtered twice is read at its first position only.
      const auto at = static_cast<size_t>(std::ranges::find(c.filter_props, name) - c.filter_props.begin());
      const auto& have = f.values[at];
      if (!have || !(*have == want)) return false;
    }
  }
  auto allowed = c.rules.rules->authorize_parts(c.q.context.subject, f.tenant, f.koid, f.owner, f.acl, f.type_name,
                                                model::Action::Read);
  if (!allowed) {
    if (allowed.error().code() == model::ErrorCode::AccessDenied) return false;
    return std::unexpected(allowed.error());
  }
  return true;
}

// A partial read of the row, and the object decoded only in the parts a
// caller that shows it reads: a search's answer costs a fraction of the
// whole decode, which builds every part.
Result<Verdict> verify_shown(const SearchContext& c, std::string_view row, model::RecordFields& f) {
  const bool partial = c.q.only_properties.has_value();
  ZK_CHECK(model::read_record_values(row, partial ? c.kept_props : c.filter_props, f));
  if (!ZK_TRY(listed_fields(c, f))) return Verdict{};
  Verdict v{.listed = true, .valid = f.valid_at(c.now_ms), .ko = std::nullopt};
  if (partial) {
    // What the partial read holds is all the caller reads.
    f.partial_object_into(v.ko.emplace(), c.kept_props);
  } else {
    ZK_CHECK(model::decode_ko_shown_into(row, v.ko.emplace()));
  }
  return v;
}

Result<Verdict> SearchContext::verify_listed(const KOID& koid, model::LifecycleState head_state,
                                   std::optional<uint64_t> head_ts) const {
  if (head_ts && forgotten_by(head_state == model::LifecycleState::Deleted, *head_ts, stamp)) return Verdict{};
  std::optional<VersionAt> at;
  if (head_ts && *head_ts <= stamp) {
    // The head's version is the newest there is, so at or before S it is
    // the version as of S: one point read instead of a search.
    KnowledgeRepository& repo = kernel.repository();
    if (q.shown && !repo.cache()) {
      if (auto row = ZK_TRY(repo.get_version_row(koid, *head_ts))) {
        if (model::has_record_header(*row)) {
          model::RecordFields fields;
          return verify_shown(*this, *row, fields);
        }
        at = VersionAt{.commit_ts = *head_ts, .object = ZK_TRY(model::decode_ko_stored(*row))};
      }
    } else if (auto ko = ZK_TRY(repo.get_object_version(koid, *head_ts))) {
      at = VersionAt{.commit_ts = *head_ts, .object = std::move(*ko)};
    }
  }
  if (!at) at = ZK_TRY(kernel.repository().get_version_at(koid, stamp));
  if (!at || !live(at->object)) return Verdict{};
  if (!ZK_TRY(readable(*rules.rules, q.context.subject, at->object))) return Verdict{};
  if (!in_scope(scope, at->object)) return Verdict{};
  const bool valid = at->object.valid_at(now_ms);
  return Verdict{.listed = true, .valid = valid, .ko = std::move(at->object)};
}

Result<Verdict> SearchContext::verify_hit(const KOID& koid) const {
  const auto head = ZK_TRY(cached_head(koid));
  if (!head) return Verdict{};
  if (ZK_TRY(refused_unread(koid, *head))) return Verdict{};
  // Under a scope type the listing holds only KOIDs with a type-index row.
  // When the head's version is the one as of S, the scope test of that
  // version answers for the row: every commit writes the row of its
  // version's type (catalog types have none).
  const bool current = head->commit_ts <= stamp;
  if (scope != nullptr && scope->type_name && !(current && in_type_index(*scope->type_name))) {
    if (!ZK_TRY(kernel.store()->get(type_key(*scope->type_name, koid)))) return Verdict{};
  }
  return verify_listed(koid, head->deleted ? model::LifecycleState::Deleted : model::LifecycleState::Active,
                       head->commit_ts);
}

Result<std::optional<HeadCache::Entry>> SearchContext::cached_head(const KOID& koid) const {
  HeadCache& heads = kernel.coordinator_slot().heads;
  std::optional<HeadCache::Entry> head = heads.find(koid);
  if (!head && ++misses == kernel.tuning().head_fill_after_misses.load(std::memory_order_relaxed) && heads.claim_fill()) {
    // A search that misses this often meets a cold cache and would read
    // most of the store a point read at a time: one ordered pass fills
    // the cache faster.
    heads.fill(kernel);
    head = heads.find(koid);
  }
  if (!head) {
    const uint64_t epoch = heads.epoch(koid);
    auto row = ZK_TRY(kernel.repository().get_head(koid));
    if (!row) return head;
    head = HeadCache::Entry{.commit_ts = row->commit_ts, .deleted = row->lifecycle == model::LifecycleState::Deleted};
    heads.put_head(koid, head->commit_ts, head->deleted, epoch);
  }
  return head;
}

Result<bool> SearchContext::listed(const KOID& koid) const {
  HeadCache& heads = kernel.coordinator_slot().heads;
  const std::optional<HeadCache::Entry> head = ZK_TRY(cached_head(koid));
  if (!head || forgotten_by(head->deleted, head->commit_ts, stamp)) return false;
  // The head's version is the newest there is, so at or before S it is
  // the version as of S.
  const bool current = head->commit_ts <= stamp;
  if (current && filter_props.empty()) {
    if (auto known = ZK_TRY(decided(koid, head->fields))) return *known;
  }
  // Under a scope type the listing holds only KOIDs with a type-index row.
  // When the head's version is the one as of S, the type test below
  // answers for the row: every commit writes the row of its version's
  // type (catalog types have none).
  if (!current && scope != nullptr && scope->type_name) {
    if (!ZK_TRY(kernel.store()->get(type_key(*scope->type_name, koid)))) return false;
  }
  if (head->deleted) {
    // Forgotten after S, perhaps forgotten already then (a forget writes
    // another deleted version): the whole version says which.
    auto at = ZK_TRY(kernel.repository().get_version_at(koid, stamp));
    return at && live(at->object) && ZK_TRY(readable(*rules.rules, q.context.subject, at->object)) &&
           in_scope(scope, at->object);
  }
  std::optional<Bytes> value;
  char key[kVersionKeySize];
  if (current) value = ZK_TRY(kernel.store()->get(write_version_key(key, koid, head->commit_ts)));
  if (!value) {
    auto row = ZK_TRY(kernel.store()->predecessor(version_prefix(koid), version_key(koid, stamp)));
    if (!row) return false;
    value = std::move(row->second);
  }
  static constexpr std::string_view kHeader("ZLW1\0\0\0\1", model::kWireHeaderSize);
  if (!value->starts_with(kHeader)) {
    // A record without the header: decoded whole, as the full path does.
    auto ko = ZK_TRY(model::decode_ko_stored(*value));
    if (current && scope != nullptr && scope->type_name && !in_type_index(*scope->type_name)) return false;
    return live(ko) && ZK_TRY(readable(*rules.rules, q.context.subject, ko)) && in_scope(scope, ko);
  }
  auto rec = ZK_TRY(index::read_scoring_record(koid, *value, filter_props, false));
  if (current) {
    const uint32_t id = heads.intern(
        HeadCache::Fields{.type_name = rec.type_name, .tenant = rec.tenant, .owner = rec.owner, .acl = rec.acl});
    if (id != HeadCache::kNoFields) heads.put_fields(koid, head->commit_ts, id);
    if (filter_props.empty()) {
      if (auto known = ZK_TRY(decided(koid, id))) return *known;
    }
  }
  if (!ZK_TRY(readable_fields(koid, rec.tenant, rec.owner, rec.acl, rec.type_name))) return false;
  if (scope == nullptr) return true;
  if (scope->type_name && (*scope->type_name != rec.type_name || !in_type_index(*scope->type_name))) return false;
  for (const auto& [name, want] : scope->filters) {
    auto it = rec.properties.find(name);
    if (it == rec.properties.end() || !(it->second == want)) return false;
  }
  return true;
}

Result<bool> SearchContext::refused_unread(const KOID& koid, const HeadCache::Entry& head) const {
  // With no scope type, the decision is readability alone.
  if (head.commit_ts > stamp || (scope != nullptr && scope->type_name)) return false;
  const auto known = ZK_TRY(decided(koid, head.fields));
  return known && !*known;
}

Result<std::optional<bool>> SearchContext::decided(const KOID& koid, uint32_t id) const {
  if (id == HeadCache::kNoFields) return std::optional<bool>();
  if (auto it = decisions.find(id); it != decisions.end()) return std::optional<bool>(it->second);
  auto f = kernel.coordinator_slot().heads.fields(id);
  if (!f) return std::optional<bool>();
  bool yes = ZK_TRY(readable_fields(koid, f->tenant, f->owner, f->acl, f->type_name));
  if (scope != nullptr && scope->type_name) {
    yes = yes && *scope->type_name == f->type_name && in_type_index(f->type_name);
  }
  decisions.emplace(id, yes);
  return std::optional<bool>(yes);
}

Result<bool> SearchContext::readable_fields(const KOID& koid, const std::optional<std::string>& tenant,
                                  const std::string& owner, const std::vector<model::AclEntry>& acl,
                                  const std::string& type_name) const {
  auto allowed = rules.rules->authorize_parts(q.context.subject, tenant, koid, owner, acl, type_name,
                                              model::Action::Read);
  if (allowed) return true;
  if (allowed.error().code() == model::ErrorCode::AccessDenied) return false;
  return std::unexpected(allowed.error());
}

MemoFit memo_fit(const std::optional<MemoShown>& shown, const std::shared_ptr<const ReadView>& view,
                 const Subject& subject, uint64_t seq) {
  MemoFit fit;
  if (!shown || !same_view(shown->view, view) || !(shown->subject == subject)) return fit;
  fit.reader = true;
  fit.seq = shown->seq;
  fit.same = shown->seq == seq;
  fit.carried = !fit.same && (shown->seq > seq ? shown->seq - seq : seq - shown->seq) <= kCarriedCommitsMost;
  fit.keep = shown->seq >= seq;
  return fit;
}

// The KOID that follows `koid` in byte order; none after the last.
std::optional<KOID> koid_after(KOID koid) {
  for (size_t i = koid.bytes.size(); i > 0; --i) {
    if (++koid.bytes[i - 1] != 0) return koid;
  }
  return std::nullopt;
}

}  // namespace zelkor::kernel::similarity
