#pragma once
// KnowledgeObject: one version of one object, with all of its parts. Plain
// data owned by value: a copy is deep and shares nothing with its source.
// The fields are listed in the order of the object record (codec.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/enums.h"
#include "model/error.h"
#include "model/evidence.h"
#include "model/koid.h"
#include "model/origin.h"
#include "model/value.h"

namespace zelkor::model {

struct Metadata {
  std::string type_name;
  std::optional<std::string> tenant;  // the tenant that owns the object
  uint32_t schema_version = 0;
  std::vector<std::string> tags;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Every field optional.
struct SemanticBlock {
  std::optional<std::string> embedding_model;
  std::optional<std::vector<float>> embedding;
  std::optional<float> confidence;
  std::optional<std::string> source;
  std::optional<std::string> summary;

  friend bool operator==(const SemanticBlock&, const SemanticBlock&) = default;
};

struct RelationshipRef {
  std::string rel_type;
  KOID target;
  Direction direction = Direction::Outbound;

  friend bool operator==(const RelationshipRef&, const RelationshipRef&) = default;
};

// One history entry, appended at commit.
struct EventRef {
  uint64_t seq = 0;  // journal sequence of the commit (not the version number)
  EventKind kind = EventKind::Created;
  uint64_t ts = 0;  // hybrid-clock stamp of the commit (= the version's commit_ts)

  friend bool operator==(const EventRef&, const EventRef&) = default;
};

struct AclEntry {
  std::string principal;  // a principal or a role name
  Action action = Action::Read;
  Effect effect = Effect::Allow;

  friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

struct SecurityDescriptor {
  std::string owner;
  std::vector<AclEntry> acl;
  std::optional<std::string> label;  // carried and copied; no rule reads it

  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// Text to Value, keys in ascending byte order.
using PropertyMap = Value::Map;

// valid_at over the provenance values "valid_from" and "valid_to" (nullptr:
// absent), for readers that hold them without the object.
bool valid_between(const Value* from, const Value* to, uint64_t t_ms);

struct KnowledgeObject {
  KOID koid;
  uint64_t version = 0;
  uint64_t commit_ts = 0;  // hybrid-clock stamp given at commit
  Metadata metadata;
  PropertyMap properties;
  std::optional<SemanticBlock> semantic;
  std::vector<RelationshipRef> relationships;
  std::vector<EventRef> history;
  SecurityDescriptor security;
  LifecycleState lifecycle = LifecycleState::Draft;
  Origin origin;
  // Kernel-managed facts: "epistemic_status" (Text), "valid_from" and
  // "valid_to" (Int, Unix ms), "evidence" (List of Map), and others.
  PropertyMap provenance;

  // Structural checks, first failure wins, as INVALID_OBJECT:
  // blank type name, blank owner, blank tag, blank relationship type, blank
  // ACL principal ("blank" = empty after trimming white space).
  Result<void> validate() const;

  // The status named by provenance "epistemic_status" when it is a Text
  // naming one; otherwise Verified/Extracted for those lifecycle states and
  // Observed for every other. Never fails.
  EpistemicStatus epistemic_status() const;

  // Whether provenance "valid_from" <= t < "valid_to" (t in Unix ms). Bounds
  // that are absent, not an Int, or negative are open.
  bool valid_at(uint64_t t_ms) const;

  // The provenance "evidence" list; items that do not convert are skipped.
  std::vector<Evidence> evidence() const;

  // Deep structural equality (for tests and comparisons of decoded copies;
  // floats compare by IEEE equality).
  friend bool operator==(const KnowledgeObject&, const KnowledgeObject&) = default;
};

}  // namespace zelkor::model
