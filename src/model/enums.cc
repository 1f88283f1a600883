/*
 * Turns the model's enumeration values into their fixed texts and, for epistemic statuses and
 * evidence methods, texts back into values. Each enumeration has one table indexed by its tag, so
 * a name's position is its meaning. The name overloads go through pick, and the two parsers scan
 * the same tables, so both directions agree.
 */
#include "model/enums.h"

#include <array>

#include "model/evidence.h"

namespace zelkor::model {

namespace {

// Entry i names the state with tag i. Reordering entries would silently rename states; a missing
// one would leave an empty name at the end, while an extra one does not compile.
constexpr std::array<std::string_view, kLifecycleStateCount> kLifecycleNames = {
    "draft",     "active",   "verified",  "archived", "deleted",  "discovered",
    "extracted", "proposed", "validated", "accepted", "updated",  "superseded"};

constexpr std::array<std::string_view, kEpistemicStatusCount> kEpistemicNames = {
    "observed", "extracted", "asserted", "inferred", "verified", "contradicted", "superseded"};

constexpr std::array<std::string_view, kActionCount> kActionNames = {"read", "write", "evolve",
                                                                     "delete", "admin"};

constexpr std::array<std::string_view, kEffectCount> kEffectNames = {"allow", "deny"};

constexpr std::array<std::string_view, kDirectionCount> kDirectionNames = {"outbound", "inbound"};

constexpr std::array<std::string_view, kEventKindCount> kEventKindNames = {
    "Created", "Updated", "Forgotten", "Reserved3", "Enriched", "Reserved5", "Reserved6"};

constexpr std::array<std::string_view, kEvidenceMethodCount> kEvidenceMethodNames = {
    "ast_extraction", "doc_extraction", "test_observation", "ci_observation",
    "runtime_observation", "agent_analysis", "llm_inference", "human_provided", "derivation"};

// The bound is the table's own size: with the 12 lifecycle names, tag 11 gives "superseded" and
// tag 12 gives "?" instead of reading past the array.
template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, uint8_t tag) {
  // An out-of-range value can only come from a cast by the caller.
  return tag < N ? names[tag] : std::string_view("?");
}

}  // namespace

std::string_view name(LifecycleState v) { return pick(kLifecycleNames, tag(v)); }
std::string_view name(EpistemicStatus v) { return pick(kEpistemicNames, tag(v)); }
std::string_view name(Action v) { return pick(kActionNames, tag(v)); }
std::string_view name(Effect v) { return pick(kEffectNames, tag(v)); }
std::string_view name(Direction v) { return pick(kDirectionNames, tag(v)); }
std::string_view name(EventKind v) { return pick(kEventKindNames, tag(v)); }
std::string_view name(EvidenceMethod v) { return pick(kEvidenceMethodNames, static_cast<uint8_t>(v)); }

// Compares whole strings, and the matching index becomes the tag: "inferred" is found at 3 and
// gives Inferred. Empty text matches no entry and gives nullopt.
std::optional<EpistemicStatus> epistemic_status_from_str(std::string_view text) {
  for (uint8_t i = 0; i < kEpistemicStatusCount; ++i) {
    if (kEpistemicNames[i] == text) return static_cast<EpistemicStatus>(i);
  }
  return std::nullopt;
}

std::optional<EvidenceMethod> evidence_method_from_str(std::string_view text) {
  for (uint8_t i = 0; i < kEvidenceMethodCount; ++i) {
    if (kEvidenceMethodNames[i] == text) return static_cast<EvidenceMethod>(i);
  }
  return std::nullopt;
}

}  // namespace zelkor::model
