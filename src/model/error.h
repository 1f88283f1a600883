#pragma once
// KError: the one error of the object model, the codec, the kernel and every
// layer above them. A code from a fixed list of fourteen with a payload that
// depends on the code. Its text form reaches users verbatim (the Python layer
// raises it as RuntimeError), so the templates in error.cc never change.
// No nested cause: a lower layer's report is folded into the message text.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/result.h"  // ZK_TRY / ZK_CHECK for model::Result
#include "model/enums.h"
#include "model/koid.h"

namespace zelkor::model {

// In the fixed order of the variants (the order is the variant index).
enum class ErrorCode : uint8_t {
  InvalidObject = 0,
  InvalidSchema = 1,
  InvalidQuery = 2,
  VersionConflict = 3,
  AccessDenied = 4,
  InvalidState = 5,
  InvalidEpistemic = 6,
  NotFound = 7,
  UnsupportedOperation = 8,
  Cancelled = 9,
  IndexLagExceeded = 10,
  JobRejected = 11,
  Store = 12,
  Codec = 13,
};

// "INVALID_OBJECT", "VERSION_CONFLICT", ...
std::string_view code_name(ErrorCode code);

class KError {
 public:
  static KError invalid_object(std::string message);
  static KError invalid_schema(std::string message);
  static KError invalid_query(std::string message);
  static KError version_conflict(const KOID& koid, uint64_t expected, uint64_t found);
  static KError access_denied(std::string principal, const KOID& koid, Action action);
  static KError invalid_state(LifecycleState from, LifecycleState to);
  static KError invalid_epistemic(EpistemicStatus from, EpistemicStatus to);
  static KError not_found(const KOID& koid);
  static KError unsupported_operation(std::string message);
  static KError cancelled();
  static KError index_lag_exceeded();
  static KError job_rejected(std::string message);
  static KError store(std::string message);
  static KError codec(std::string message);

  ErrorCode code() const { return code_; }
  std::string_view code_name() const { return model::code_name(code_); }

  // The message of the text-carrying codes; the principal for
  // ACCESS_DENIED; empty for the others.
  const std::string& message() const { return message_; }
  const std::string& principal() const { return message_; }
  // VERSION_CONFLICT, ACCESS_DENIED, NOT_FOUND.
  const KOID& koid() const { return koid_; }
  // VERSION_CONFLICT.
  uint64_t expected_version() const { return a_; }
  uint64_t found_version() const { return b_; }
  // ACCESS_DENIED.
  Action action() const { return static_cast<Action>(a_); }
  // INVALID_STATE.
  LifecycleState state_from() const { return static_cast<LifecycleState>(a_); }
  LifecycleState state_to() const { return static_cast<LifecycleState>(b_); }
  // INVALID_EPISTEMIC.
  EpistemicStatus epistemic_from() const { return static_cast<EpistemicStatus>(a_); }
  EpistemicStatus epistemic_to() const { return static_cast<EpistemicStatus>(b_); }

  // The display text: "CODE: detail", or the bare code for CANCELLED and
  // INDEX_LAG_EXCEEDED.
  std::string to_string() const;

  friend bool operator==(const KError&, const KError&) = default;

 private:
  KError(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  ErrorCode code_;
  std::string message_;
  KOID koid_{};
  uint64_t a_ = 0;
  uint64_t b_ = 0;
};

std::ostream& operator<<(std::ostream& os, const KError& e);

template <class T>
using Result = std::expected<T, KError>;

}  // namespace zelkor::model

template <>
struct fmt::formatter<zelkor::model::KError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zelkor::model::KError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
