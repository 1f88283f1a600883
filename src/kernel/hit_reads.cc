#include "kernel/hit_reads.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "model/codec.h"
#include "model/record_fields.h"
#include "model/scoring.h"

namespace zelkor::kernel {

using model::KnowledgeObject;

Result<std::optional<KnowledgeObject>> listed_where(const Kernel& kernel, const Subject& subject,
                                                    std::string_view type_name, const KOID& koid,
                                                    const Kernel::TypeScanRead& read) {
  using Out = std::optional<KnowledgeObject>;
  // The type index's row first: a scan of the type visits only what it lists.
  if (!ZK_TRY(kernel.store()->get(type_key(type_name, koid)))) return Out();
  auto head = ZK_TRY(kernel.repository().get_head(koid));
  if (!head) return Out();
  auto value = ZK_TRY(kernel.store()->get(version_key(koid, head->commit_ts)));
  if (!value) return Out();
  auto may_read = [&](const std::optional<std::string>& tenant, std::string_view owner,
                      std::span<const model::AclEntry> acl) -> Result<bool> {
    auto allowed = kernel.authorize(subject, tenant, koid, owner, acl, type_name, model::Action::Read);
    if (allowed) return true;
    if (allowed.error().code() == model::ErrorCode::AccessDenied) return false;
    return std::unexpected(allowed.error());
  };
  // The tested values in `read.tested` order, as the scan hands them to `keep`.
  std::vector<const model::Value*> tested(read.tested.size());
  if (!model::has_record_header(*value)) {
    // A record without the header is decoded whole, as the scan does.
    KnowledgeObject ko = ZK_TRY(model::decode_ko_stored(*value));
    if (ko.metadata.type_name != type_name || ko.lifecycle == model::LifecycleState::Deleted) return Out();
    if (read.valid_at && !ko.valid_at(*read.valid_at)) return Out();
    if (!ZK_TRY(may_read(ko.metadata.tenant, ko.security.owner, ko.security.acl))) return Out();
    for (size_t i = 0; i < tested.size(); ++i) {
      auto it = ko.properties.find(read.tested[i]);
      tested[i] = it == ko.properties.end() ? nullptr : &it->second;
    }
    if (read.keep && !read.keep(tested)) return Out();
    if (read.whole) return Out(std::move(ko));
    std::erase_if(ko.properties,
                  [&](const auto& p) { return std::ranges::find(read.tested, p.first) == read.tested.end(); });
    model::RecordFields kept;
    kept.koid = ko.koid;
    kept.version = ko.version;
    kept.commit_ts = ko.commit_ts;
    kept.type_name = ko.metadata.type_name;
    kept.lifecycle = ko.lifecycle;
    kept.properties = std::move(ko.properties);
    return Out(kept.partial_object());
  }
  model::RecordFields fields;
  ZK_CHECK(model::read_record_values(*value, read.tested, fields));
  if (fields.type_name != type_name || fields.lifecycle == model::LifecycleState::Deleted) return Out();
  if (read.valid_at && !fields.valid_at(*read.valid_at)) return Out();
  if (!ZK_TRY(may_read(fields.tenant, fields.owner, fields.acl))) return Out();
  for (size_t i = 0; i < tested.size(); ++i) {
    // A name listed twice is read at its first position only.
    const size_t first =
        static_cast<size_t>(std::ranges::find(read.tested, read.tested[i]) - read.tested.begin());
    tested[i] = fields.values[first] ? &*fields.values[first] : nullptr;
  }
  if (read.keep && !read.keep(tested)) return Out();
  KnowledgeObject out;
  if (!read.whole) {
    fields.partial_object_into(out, read.tested);
  } else if (read.shown) {
    ZK_CHECK(model::decode_ko_shown_into(*value, out, read.shown_properties));
  } else {
    out = ZK_TRY(model::decode_ko_stored(*value));
  }
  return Out(std::move(out));
}

Result<HitWalk> walk_text_hits(const Kernel& kernel, const std::string& text, const HitVisit& visit) {
  // Held throughout, as a similarity search holds it.
  std::shared_lock slot(kernel.coordinator_slot().mu);
  const auto& coordinator = kernel.coordinator_slot().coordinator;
  auto m = coordinator ? coordinator->maintainer() : nullptr;
  if (!m || !m->lag(kernel)) return HitWalk::Unavailable;
  auto index = m->text();
  if (!index) return HitWalk::Unavailable;
  auto scan = index->scan(model::tokenize(text));
  if (!scan || !*scan) return HitWalk::Unavailable;
  std::unordered_set<KOID> seen;
  std::optional<index::TextHit> last;
  for (;;) {
    auto hit = (*scan)->next();
    if (!hit) return HitWalk::Unavailable;
    if (!*hit) return HitWalk::Exhausted;
    const index::TextHit& h = **hit;
    const bool ordered = !last || h.score < last->score || (h.score == last->score && last->koid < h.koid);
    if (!std::isfinite(h.score) || !(h.score > 0.0f) || !ordered || !seen.insert(h.koid).second) {
      return HitWalk::Unavailable;
    }
    last = h;
    if (!ZK_TRY(visit(h.koid, h.score))) return HitWalk::Stopped;
  }
}

}  // namespace zelkor::kernel
