/*
 * Turns Scope and Authority values into names, and Authority names back into values, by position
 * in constant arrays; it also answers subclass questions by walking parent links in the registry's
 * own definition. Each array follows the numeric order of its enumeration, so the two must change
 * together.
 */
#include "model/ontology.h"

#include <array>
#include <set>

namespace zelkor::model {

namespace {

constexpr std::array<std::string_view, kScopeCount> kScopeNames = {
    "global", "organization", "project", "repository", "branch", "directory",
    "component", "task", "session", "agent", "user",
};

constexpr std::array<std::string_view, kAuthorityCount> kAuthorityNames = {
    "human_approved",      "organization_policy", "architecture_decision", "source_code",
    "test_verified",       "ci_verified",         "deployment_observed",   "documentation",
    "agent_derived",       "llm_inferred",        "untrusted_external",
};

}  // namespace

// A value past the table, such as 11 cast from a raw byte, gives "?".
std::string_view as_str(Scope s) {
  auto i = static_cast<size_t>(s);
  return i < kScopeNames.size() ? kScopeNames[i] : std::string_view("?");
}

std::string_view as_str(Authority a) {
  auto i = static_cast<size_t>(a);
  return i < kAuthorityNames.size() ? kAuthorityNames[i] : std::string_view("?");
}

std::optional<Authority> authority_from_str(std::string_view text) {
  for (size_t i = 0; i < kAuthorityNames.size(); ++i) {
    if (kAuthorityNames[i] == text) return static_cast<Authority>(i);
  }
  return std::nullopt;
}

OntologyRegistry OntologyRegistry::empty() {
  OntologyDef def;
  def.name = "empty";
  def.version = "0";
  return OntologyRegistry(std::move(def));
}

bool OntologyRegistry::is_subclass_of(std::string_view a, std::string_view b) const {
  if (a == b) return true;
  // Starting with `a` catches a chain that returns to it: with x -> y -> x and b = z, the second
  // step finds x already present.
  std::set<std::string, std::less<>> visited{std::string(a)};
  std::string current(a);
  for (;;) {
    auto it = def_.classes.find(current);
    if (it == def_.classes.end() || !it->second.parent) return false;
    const std::string& parent = *it->second.parent;
    // Compared before the parent is looked up, so `b` matches even without an entry of its own in
    // `classes`.
    if (parent == b) return true;
    if (!visited.insert(parent).second) return false;  // a cycle
    current = parent;
  }
}

}  // namespace zelkor::model
