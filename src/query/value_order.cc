/*
 * Ranks two property values by kind first and by content only when the kinds match.
 * compare_present settles absent operands and passes the rest to compare_values, which sends
 * Floats to compare_floats because the built-in <=> on doubles is partial and does not convert to
 * weak_ordering.
 */
#include "query/value_order.h"

#include <cmath>

namespace zelkor::query {
namespace {

std::weak_ordering compare_floats(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan <=> b_nan;  // NaN last, NaNs equivalent
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // includes 0.0 against -0.0
}

}  // namespace

std::weak_ordering compare_values(const model::Value& a, const model::Value& b) {
  using model::ValueKind;
  // The rank is the enumerator's numeric value, so reordering ValueKind would change the order of
  // mixed kinds.
  if (a.kind() != b.kind()) return static_cast<int>(a.kind()) <=> static_cast<int>(b.kind());
  switch (a.kind()) {
    case ValueKind::Bool:
      return a.as_bool() <=> b.as_bool();
    case ValueKind::Int:
      return a.as_int() <=> b.as_int();
    case ValueKind::Float:
      return compare_floats(a.as_float(), b.as_float());
    case ValueKind::Text:
      return a.as_text() <=> b.as_text();  // std::string compares as unsigned bytes
    case ValueKind::Bytes:
      return a.as_bytes() <=> b.as_bytes();
    case ValueKind::Null:
    case ValueKind::List:
    case ValueKind::Map:
      return std::weak_ordering::equivalent;
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_present(const model::Value* a, const model::Value* b) {
  // With a null and b present this is false <=> true, which is less.
  if (a == nullptr || b == nullptr) return (a != nullptr) <=> (b != nullptr);
  return compare_values(*a, *b);
}

}  // namespace zelkor::query
