/*
 * Builds the model's errors and renders them as text. The factories store a code plus raw details:
 * a message, an object id, or up to two numbers in a_ and b_, whose meaning depends on the code.
 * The wording is put together only in to_string, which picks the layout by code, so a factory and
 * its case there must agree on what each slot holds.
 */
#include "model/error.h"

#include <array>
#include <ostream>

#include <fmt/format.h>

namespace zelkor::model {

std::string_view code_name(ErrorCode code) {
  // Indexed by the numeric value of ErrorCode, so the order here has to follow the enumeration. A
  // value of 14 or more yields "?".
  static constexpr std::array<std::string_view, 14> kNames = {
      "INVALID_OBJECT", "INVALID_SCHEMA",   "INVALID_QUERY",         "VERSION_CONFLICT",
      "ACCESS_DENIED",  "INVALID_STATE",    "INVALID_EPISTEMIC",     "NOT_FOUND",
      "UNSUPPORTED_OPERATION", "CANCELLED", "INDEX_LAG_EXCEEDED",    "JOB_REJECTED",
      "STORE",          "CODEC"};
  auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

KError KError::invalid_object(std::string m) { return {ErrorCode::InvalidObject, std::move(m)}; }
KError KError::invalid_schema(std::string m) { return {ErrorCode::InvalidSchema, std::move(m)}; }
KError KError::invalid_query(std::string m) { return {ErrorCode::InvalidQuery, std::move(m)}; }

// a_ holds the expected version and b_ the found one; the message stays empty because to_string
// writes the sentence from the numbers.
KError KError::version_conflict(const KOID& koid, uint64_t expected, uint64_t found) {
  KError e(ErrorCode::VersionConflict, {});
  e.koid_ = koid;
  e.a_ = expected;
  e.b_ = found;
  return e;
}

// Here the message slot carries the bare principal, which to_string places before "cannot", and a_
// carries the action's tag.
KError KError::access_denied(std::string principal, const KOID& koid, Action action) {
  KError e(ErrorCode::AccessDenied, std::move(principal));
  e.koid_ = koid;
  e.a_ = tag(action);
  return e;
}

// The tags go in as from, then to: Draft to Active stores 0 in a_ and 1 in b_. Swapping them would
// reverse the arrow in the text.
KError KError::invalid_state(LifecycleState from, LifecycleState to) {
  KError e(ErrorCode::InvalidState, {});
  e.a_ = tag(from);
  e.b_ = tag(to);
  return e;
}

KError KError::invalid_epistemic(EpistemicStatus from, EpistemicStatus to) {
  KError e(ErrorCode::InvalidEpistemic, {});
  e.a_ = tag(from);
  e.b_ = tag(to);
  return e;
}

KError KError::not_found(const KOID& koid) {
  KError e(ErrorCode::NotFound, {});
  e.koid_ = koid;
  return e;
}

KError KError::unsupported_operation(std::string m) {
  return {ErrorCode::UnsupportedOperation, std::move(m)};
}
KError KError::cancelled() { return {ErrorCode::Cancelled, {}}; }
KError KError::index_lag_exceeded() { return {ErrorCode::IndexLagExceeded, {}}; }
KError KError::job_rejected(std::string m) { return {ErrorCode::JobRejected, std::move(m)}; }
KError KError::store(std::string m) { return {ErrorCode::Store, std::move(m)}; }
KError KError::codec(std::string m) { return {ErrorCode::Codec, std::move(m)}; }

std::string KError::to_string() const {
  switch (code_) {
    case ErrorCode::VersionConflict:
      return fmt::format("VERSION_CONFLICT: {} expected version {} found {}", koid_.to_hex(), a_, b_);
    case ErrorCode::AccessDenied:
      return fmt::format("ACCESS_DENIED: {} cannot {} {}", message_, name(action()), koid_.to_hex());
    case ErrorCode::InvalidState:
      return fmt::format("INVALID_STATE: {} -> {}", name(state_from()), name(state_to()));
    case ErrorCode::InvalidEpistemic:
      return fmt::format("INVALID_EPISTEMIC: {} -> {}", name(epistemic_from()), name(epistemic_to()));
    case ErrorCode::NotFound:
      return fmt::format("NOT_FOUND: {}", koid_.to_hex());
    // These two codes carry no details, so the bare name is printed without the colon that the
    // default branch adds.
    case ErrorCode::Cancelled:
    case ErrorCode::IndexLagExceeded:
      return std::string(code_name());
    // Codes whose only detail is the caller's message end here: store("disk full") becomes "STORE:
    // disk full". A new code with structured details needs its own case, or its id and numbers
    // would be missing from the text.
    default:
      return fmt::format("{}: {}", code_name(), message_);
  }
}

std::ostream& operator<<(std::ostream& os, const KError& e) { return os << e.to_string(); }

}  // namespace zelkor::model
