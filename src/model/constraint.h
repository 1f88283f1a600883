#pragma once
// Constraint evaluation: the domain, provenance, check, temporal and
// cardinality constraints of a schema, run over one object being written.
//
// The kernel calls evaluate_full (with the write's write set, or none to
// check everything), then evaluate_cardinality, merges the second result
// into the first and turns it into success or one INVALID_SCHEMA error with
// into_kresult. Evaluation itself never fails: whatever cannot be carried
// out becomes a violation, routed by the constraint's mode (domain and
// provenance findings are always errors).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "model/koid.h"
#include "model/object.h"
#include "model/schema.h"

namespace zelkor::model {

struct ConstraintResult {
  std::vector<ConstraintViolation> errors;
  std::vector<ConstraintViolation> warnings;
  bool passed = true;  // false as soon as an error is added

  // passed = passed && other.passed; other's errors and warnings are
  // appended in order.
  void merge(const ConstraintResult& other);

  // Success when passed (warnings are not reported here). Otherwise
  // INVALID_SCHEMA with every error as "[name] message", then every warning
  // as "[WARN:name] message", joined with "; ".
  Result<void> into_kresult() &&;
};

// Stores mode and severity in the violation, then: modes 0 and 1 add it as
// an error (passed becomes false), mode 2 as a warning, other modes drop it.
void dispatch(uint8_t mode, uint8_t severity, ConstraintViolation violation, ConstraintResult& result);

// Shared by the kernel's writing threads; its only state is three counters,
// bumped with relaxed atomic increments.
class ConstraintEvaluator {
 public:
  ConstraintEvaluator() = default;
  static std::shared_ptr<ConstraintEvaluator> create() { return std::make_shared<ConstraintEvaluator>(); }

  // Domain constraints of present properties (only those in the write set
  // when one is given), provenance of flagged properties when `source` is
  // absent or empty (whatever the write set), check constraints whose
  // references meet the write set, temporal constraints whose bounds meet
  // it. A given but empty write set checks nothing.
  ConstraintResult evaluate_full(const Schema& schema, const PropertyMap& properties,
                                 const WriteSet* write_set, const std::optional<KOID>& koid,
                                 std::optional<std::string_view> source) const;

  // Counts the object's outbound relationships of each constraint's type
  // against its bounds (at most one violation per constraint).
  ConstraintResult evaluate_cardinality(const Schema& schema,
                                        const std::vector<RelationshipRef>& relationships,
                                        const std::optional<KOID>& koid) const;

  uint64_t evaluated() const { return evaluated_.load(std::memory_order_relaxed); }
  uint64_t skipped_off() const { return skipped_off_.load(std::memory_order_relaxed); }
  uint64_t skipped_untouched() const { return skipped_untouched_.load(std::memory_order_relaxed); }

 private:
  void count(std::atomic<uint64_t>& c) const { c.fetch_add(1, std::memory_order_relaxed); }

  mutable std::atomic<uint64_t> evaluated_{0};
  mutable std::atomic<uint64_t> skipped_off_{0};
  mutable std::atomic<uint64_t> skipped_untouched_{0};
};

// A double in the shortest text that reads back to it, never in exponent
// form and without a fractional part when whole: 5, 0.1, 1.5, -0, inf,
// -inf, NaN. Used in the range messages.
std::string format_plain_f64(double v);

}  // namespace zelkor::model
