#pragma once
// Origin: who produced a version. Tag bytes 0-4 in the records; Agent also
// carries the agent's name.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace zelkor::model {

struct Origin {
  enum class Kind : uint8_t {
    Human = 0,
    Agent = 1,
    SemanticEnrichment = 2,
    Reason = 3,
    System = 4,
  };
  static constexpr uint8_t kKindCount = 5;

  Kind kind = Kind::Human;
  std::string agent_name;  // only meaningful for Kind::Agent

  static Origin human() { return {Kind::Human, {}}; }
  static Origin agent(std::string name) { return {Kind::Agent, std::move(name)}; }
  static Origin semantic_enrichment() { return {Kind::SemanticEnrichment, {}}; }
  static Origin reason() { return {Kind::Reason, {}}; }
  static Origin system() { return {Kind::System, {}}; }

  // The variant name (Human, SemanticEnrichment, Reason, System), or
  // Agent("name") with the name quoted and backslash-escaped. This is the
  // text the Python layer returns under "origin".
  std::string to_string() const;

  friend bool operator==(const Origin& a, const Origin& b) {
    return a.kind == b.kind && (a.kind != Kind::Agent || a.agent_name == b.agent_name);
  }
};

std::ostream& operator<<(std::ostream& os, const Origin& o);

}  // namespace zelkor::model
