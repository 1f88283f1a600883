#pragma once
// What the partial decodes of a record keep of the whole decode's object,
// built from it field by field. Shared by the record tests and the fuzz
// target that hold the partial decodes to the whole one.

#include <algorithm>
#include <span>
#include <string>

#include "model/object.h"

namespace zelkor::model::mtest {

// What decode_ko_shown keeps, every property included.
inline KnowledgeObject shown_view(const KnowledgeObject& whole) {
  KnowledgeObject v;
  v.koid = whole.koid;
  v.version = whole.version;
  v.commit_ts = whole.commit_ts;
  v.metadata.type_name = whole.metadata.type_name;
  v.metadata.schema_version = whole.metadata.schema_version;
  v.properties = whole.properties;
  v.lifecycle = whole.lifecycle;
  v.origin = whole.origin;
  return v;
}

// What decode_ko_access(…, only) keeps: the shown parts with only the
// properties named in `only`, and the access parts, the semantic block and
// the provenance that validity is read from.
inline KnowledgeObject access_view(const KnowledgeObject& whole, std::span<const std::string> only) {
  KnowledgeObject v = shown_view(whole);
  std::erase_if(v.properties, [&](const auto& p) { return std::ranges::find(only, p.first) == only.end(); });
  v.metadata.tenant = whole.metadata.tenant;
  v.semantic = whole.semantic;
  v.security.owner = whole.security.owner;
  v.security.acl = whole.security.acl;
  for (const char* name : {"valid_from", "valid_to"}) {
    if (auto it = whole.provenance.find(name); it != whole.provenance.end()) v.provenance.insert(*it);
  }
  return v;
}

}  // namespace zelkor::model::mtest
