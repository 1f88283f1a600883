#pragma once
// One entry of an object's evidence list, read from the "evidence" entry of
// its provenance map (KnowledgeObject::evidence).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::model {

enum class EvidenceMethod : uint8_t {
  AstExtraction = 0,
  DocExtraction = 1,
  TestObservation = 2,
  CiObservation = 3,
  RuntimeObservation = 4,
  AgentAnalysis = 5,
  LlmInference = 6,
  HumanProvided = 7,
  Derivation = 8,
};
inline constexpr uint8_t kEvidenceMethodCount = 9;

// "ast_extraction", "doc_extraction", ..., "derivation".
std::string_view name(EvidenceMethod m);

// Exactly the nine names (byte-wise, case-sensitive); anything else gives
// nothing.
std::optional<EvidenceMethod> evidence_method_from_str(std::string_view text);

struct Evidence {
  std::string source_artifact;
  EvidenceMethod method = EvidenceMethod::AstExtraction;
  std::optional<std::string> location;
  std::optional<std::string> revision;
  float confidence = 0.8f;

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

}  // namespace zelkor::model
