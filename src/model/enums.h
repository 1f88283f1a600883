#pragma once
// The small enumerations that objects and events carry. Each is stored as
// one byte holding its tag; the tag values and the names below are part of
// the stored records and of user-visible texts, so they never change.

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace zelkor::model {

enum class LifecycleState : uint8_t {
  Draft = 0,
  Active = 1,
  Verified = 2,
  Archived = 3,
  Deleted = 4,  // the version written when an object is forgotten
  Discovered = 5,
  Extracted = 6,
  Proposed = 7,
  Validated = 8,
  Accepted = 9,
  Updated = 10,
  Superseded = 11,
};
inline constexpr uint8_t kLifecycleStateCount = 12;

enum class EpistemicStatus : uint8_t {
  Observed = 0,
  Extracted = 1,
  Asserted = 2,
  Inferred = 3,
  Verified = 4,
  Contradicted = 5,
  Superseded = 6,
};
inline constexpr uint8_t kEpistemicStatusCount = 7;

enum class Action : uint8_t {
  Read = 0,
  Write = 1,
  Evolve = 2,
  Delete = 3,
  Admin = 4,
};
inline constexpr uint8_t kActionCount = 5;

enum class Effect : uint8_t {
  Allow = 0,
  Deny = 1,
};
inline constexpr uint8_t kEffectCount = 2;

enum class Direction : uint8_t {
  Outbound = 0,  // the holding object is the source, `target` the destination
  Inbound = 1,   // the relationship runs from `target` to the holding object
};
inline constexpr uint8_t kDirectionCount = 2;

// Tags 3, 5 and 6 are valid (records holding them decode and are carried
// unchanged) but nothing writes them.
enum class EventKind : uint8_t {
  Created = 0,
  Updated = 1,
  Forgotten = 2,
  Reserved3 = 3,
  Enriched = 4,
  Reserved5 = 5,
  Reserved6 = 6,
};
inline constexpr uint8_t kEventKindCount = 7;

// Display names ("draft", "observed", "read", "allow", "outbound",
// "Created", ...).
std::string_view name(LifecycleState v);
std::string_view name(EpistemicStatus v);
std::string_view name(Action v);
std::string_view name(Effect v);
std::string_view name(Direction v);
std::string_view name(EventKind v);

// Exactly the seven status names, case-sensitive, no trimming.
std::optional<EpistemicStatus> epistemic_status_from_str(std::string_view text);

// Tag byte to value; nullopt for a byte outside the enumeration's range.
template <class E>
std::optional<E> from_tag(uint8_t tag);

template <>
inline std::optional<LifecycleState> from_tag<LifecycleState>(uint8_t t) {
  if (t >= kLifecycleStateCount) return std::nullopt;
  return static_cast<LifecycleState>(t);
}
template <>
inline std::optional<EpistemicStatus> from_tag<EpistemicStatus>(uint8_t t) {
  if (t >= kEpistemicStatusCount) return std::nullopt;
  return static_cast<EpistemicStatus>(t);
}
template <>
inline std::optional<Action> from_tag<Action>(uint8_t t) {
  if (t >= kActionCount) return std::nullopt;
  return static_cast<Action>(t);
}
template <>
inline std::optional<Effect> from_tag<Effect>(uint8_t t) {
  if (t >= kEffectCount) return std::nullopt;
  return static_cast<Effect>(t);
}
template <>
inline std::optional<Direction> from_tag<Direction>(uint8_t t) {
  if (t >= kDirectionCount) return std::nullopt;
  return static_cast<Direction>(t);
}
template <>
inline std::optional<EventKind> from_tag<EventKind>(uint8_t t) {
  if (t >= kEventKindCount) return std::nullopt;
  return static_cast<EventKind>(t);
}

template <class E>
constexpr uint8_t tag(E v) {
  return static_cast<uint8_t>(v);
}

}  // namespace zelkor::model

// fmt::format("{}", state) prints the display name.
#define ZELKOR_MODEL_ENUM_FORMATTER(E)                                           \
  template <>                                                                    \
  struct fmt::formatter<zelkor::model::E> : fmt::formatter<std::string_view> {  \
    template <class Ctx>                                                         \
    auto format(zelkor::model::E v, Ctx& ctx) const {                            \
      return fmt::formatter<std::string_view>::format(zelkor::model::name(v), ctx); \
    }                                                                            \
  };
ZELKOR_MODEL_ENUM_FORMATTER(LifecycleState)
ZELKOR_MODEL_ENUM_FORMATTER(EpistemicStatus)
ZELKOR_MODEL_ENUM_FORMATTER(Action)
ZELKOR_MODEL_ENUM_FORMATTER(Effect)
ZELKOR_MODEL_ENUM_FORMATTER(Direction)
ZELKOR_MODEL_ENUM_FORMATTER(EventKind)
#undef ZELKOR_MODEL_ENUM_FORMATTER
