/*
 * Checks a knowledge object's required texts and reads typed facts out of its loosely typed
 * provenance map. Only validate can report an error. The provenance readers treat a missing entry
 * or one of the wrong kind as absent and fall back to a default, an open bound or a skipped item,
 * so they work on objects that were never validated.
 */
#include "model/object.h"

#include "model/utf8.h"

namespace zelkor::model {

Result<void> KnowledgeObject::validate() const {
  auto bad = [](const char* what) { return std::unexpected(KError::invalid_object(what)); };
  if (is_blank(metadata.type_name)) return bad("metadata.type_name must be non-empty");
  if (is_blank(security.owner)) return bad("security.owner must be non-empty");
  for (const auto& t : metadata.tags) {
    if (is_blank(t)) return bad("metadata.tags must not contain empty entries");
  }
  for (const auto& r : relationships) {
    if (is_blank(r.rel_type)) return bad("relationships[].rel_type must be non-empty");
  }
  for (const auto& a : security.acl) {
    if (is_blank(a.principal)) return bad("security.acl[].principal must be non-empty");
  }
  return {};
}

EpistemicStatus KnowledgeObject::epistemic_status() const {
  if (auto it = provenance.find("epistemic_status"); it != provenance.end()) {
    if (const auto* text = it->second.if_text()) {
      // A Text that names no known status is ignored, and the lifecycle decides below.
      if (auto s = epistemic_status_from_str(*text)) return *s;
    }
  }
  switch (lifecycle) {
    case LifecycleState::Verified:
      return EpistemicStatus::Verified;
    case LifecycleState::Extracted:
      return EpistemicStatus::Extracted;
    default:
      return EpistemicStatus::Observed;
  }
}

bool valid_between(const Value* from, const Value* to, uint64_t t_ms) {
  if (from != nullptr) {
    // The sign is tested before the cast: -1 as unsigned would be a huge start time and make the
    // object invalid at nearly every t_ms.
    if (const auto* v = from->if_int(); v && *v >= 0 && static_cast<uint64_t>(*v) > t_ms) return false;
  }
  if (to != nullptr) {
    // The end is exclusive: with t_ms 100, an end of 100 is already over and an end of 101 still
    // holds.
    if (const auto* w = to->if_int()) return *w < 0 || static_cast<uint64_t>(*w) > t_ms;
  }
  return true;
}

bool KnowledgeObject::valid_at(uint64_t t_ms) const {
  auto from = provenance.find("valid_from");
  auto to = provenance.find("valid_to");
  return valid_between(from == provenance.end() ? nullptr : &from->second,
                       to == provenance.end() ? nullptr : &to->second, t_ms);
}

std::vector<Evidence> KnowledgeObject::evidence() const {
  std::vector<Evidence> out;
  auto it = provenance.find("evidence");
  if (it == provenance.end()) return out;
  const auto* items = it->second.if_list();
  if (items == nullptr) return out;
  auto text_at = [](const Value::Map& m, const char* key) -> const std::string* {
    auto f = m.find(key);
    return f == m.end() ? nullptr : f->second.if_text();
  };
  for (const auto& item : *items) {
    const auto* m = item.if_map();
    if (m == nullptr) continue;
    const auto* source = text_at(*m, "source_artifact");
    const auto* method_text = text_at(*m, "method");
    // Source and method are both required, so an item lacking either is dropped, whereas a bad
    // location or revision is merely left unset.
    if (source == nullptr || method_text == nullptr) continue;
    auto method = evidence_method_from_str(*method_text);
    if (!method) continue;
    Evidence e;
    e.source_artifact = *source;
    e.method = *method;
    if (const auto* loc = text_at(*m, "location")) e.location = *loc;
    if (const auto* rev = text_at(*m, "revision")) e.revision = *rev;
    e.confidence = 0.8f;
    if (auto c = m->find("confidence"); c != m->end()) {
      // Only a Float is read: an Int 1 leaves the confidence at 0.8.
      if (const auto* f = c->second.if_float()) {
        float v = static_cast<float>(*f);
        // Clamp into [0, 1]; a NaN fails both tests and stays NaN.
        if (v < 0.0f) v = 0.0f;
        if (v > 1.0f) v = 1.0f;
        e.confidence = v;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zelkor::model
