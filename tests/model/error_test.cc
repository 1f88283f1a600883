/*
 * Builds one KError through each factory function and checks its code and its exact display text.
 * The texts share one shape: the code's name, then a colon and the details when the error has any.
 * A table drives a single loop, so adding an error means adding a row.
 */
#include "model/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelkor::model {
namespace {

TEST(KError, DisplayTextsOfEveryCode) {
  // Dereferenced without a check because the literal is exactly 32 hex digits, which from_hex
  // accepts.
  const KOID k = *KOID::from_hex("0123456789abcdef0123456789abcdef");
  struct Case {
    KError error;
    ErrorCode code;
    const char* text;
  };
  // The found version in the conflict row is 2^64 - 1, which would print as -1 if it passed
  // through a signed type. Cancelled and index-lag errors carry no details, so their texts end
  // without a colon.
  const std::vector<Case> cases = {
      {KError::invalid_object("m"), ErrorCode::InvalidObject, "INVALID_OBJECT: m"},
      {KError::invalid_schema("m"), ErrorCode::InvalidSchema, "INVALID_SCHEMA: m"},
      {KError::invalid_query("m"), ErrorCode::InvalidQuery, "INVALID_QUERY: m"},
      {KError::version_conflict(k, 3, 18446744073709551615ull), ErrorCode::VersionConflict,
       "VERSION_CONFLICT: 0123456789abcdef0123456789abcdef expected version 3 found "
       "18446744073709551615"},
      {KError::access_denied("alice", k, Action::Delete), ErrorCode::AccessDenied,
       "ACCESS_DENIED: alice cannot delete 0123456789abcdef0123456789abcdef"},
      {KError::invalid_state(LifecycleState::Draft, LifecycleState::Deleted), ErrorCode::InvalidState,
       "INVALID_STATE: draft -> deleted"},
      {KError::invalid_epistemic(EpistemicStatus::Inferred, EpistemicStatus::Contradicted),
       ErrorCode::InvalidEpistemic, "INVALID_EPISTEMIC: inferred -> contradicted"},
      {KError::not_found(k), ErrorCode::NotFound, "NOT_FOUND: 0123456789abcdef0123456789abcdef"},
      {KError::unsupported_operation("m"), ErrorCode::UnsupportedOperation, "UNSUPPORTED_OPERATION: m"},
      {KError::cancelled(), ErrorCode::Cancelled, "CANCELLED"},
      {KError::index_lag_exceeded(), ErrorCode::IndexLagExceeded, "INDEX_LAG_EXCEEDED"},
      {KError::job_rejected("m"), ErrorCode::JobRejected, "JOB_REJECTED: m"},
      {KError::store("zelkor-v2: io"), ErrorCode::Store, "STORE: zelkor-v2: io"},
      {KError::codec("trailing 3 bytes"), ErrorCode::Codec, "CODEC: trailing 3 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.to_string(), c.text);
    // The fmt output must equal to_string().
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    KError copy = c.error;  // copies carry their payload
    EXPECT_EQ(copy.to_string(), c.text);
  }
}

}  // namespace
}  // namespace zelkor::model
