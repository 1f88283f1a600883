#pragma once
// The small name tables of the knowledge model (Scope, Authority; the
// EvidenceMethod table lives in evidence.h) and the ontology registry.
//
// The kernel only ever builds the ontology with OntologyRegistry::empty(),
// so at run time every class and relationship map is empty; the registry
// still answers subclass questions over whatever definition it holds.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::model {

enum class Scope : uint8_t {
  Global = 0,
  Organization = 1,
  Project = 2,
  Repository = 3,
  Branch = 4,
  Directory = 5,
  Component = 6,
  Task = 7,
  Session = 8,
  Agent = 9,
  User = 10,
};
inline constexpr uint8_t kScopeCount = 11;

// "global", "organization", ..., "user".
std::string_view as_str(Scope s);

enum class Authority : uint8_t {
  HumanApproved = 0,
  OrganizationPolicy = 1,
  ArchitectureDecision = 2,
  SourceCode = 3,
  TestVerified = 4,
  CiVerified = 5,
  DeploymentObserved = 6,
  Documentation = 7,
  AgentDerived = 8,
  LlmInferred = 9,
  UntrustedExternal = 10,
};
inline constexpr uint8_t kAuthorityCount = 11;

// "human_approved", ..., "untrusted_external".
std::string_view as_str(Authority a);

// Exactly the listed names (byte-wise, case-sensitive); anything else gives
// nothing.
std::optional<Authority> authority_from_str(std::string_view text);

struct ClassDef {
  std::optional<std::string> parent;
};

// What the kernel's relationship checks compare: the classes of source
// (domain) and target (range), a maximum count and a cardinality kind (0 or
// 1).
struct RelDef {
  std::optional<std::string> domain;
  std::optional<std::string> range;
  std::optional<uint32_t> max_count;
  std::optional<uint8_t> cardinality;
};

struct PropertyDef {};
struct MappingEntry {};

struct OntologyDef {
  std::string name;
  std::string version;
  std::map<std::string, ClassDef> classes;
  std::map<std::string, RelDef> relationships;
  std::map<std::string, PropertyDef> properties;
  std::vector<MappingEntry> mappings;
};

class OntologyRegistry {
 public:
  explicit OntologyRegistry(OntologyDef def) : def_(std::move(def)) {}

  // The definition named "empty", version "0", with no entries.
  static OntologyRegistry empty();

  const OntologyDef& definition() const { return def_; }

  // True when a equals b, or b is reached by following a's parent chain. A
  // cycle in the chain ends the walk with false.
  bool is_subclass_of(std::string_view a, std::string_view b) const;

 private:
  OntologyDef def_;
};

}  // namespace zelkor::model
