#pragma once
// The one order of property values used by Sort, MIN and MAX. It is a strict
// weak order, so sorting is well defined over any mix of kinds:
//   kinds rank Null, Bool, Int, Float, Text, Bytes, List, Map;
//   within a kind: false before true, Ints signed, Floats numerically with
//   every NaN after every other Float (all NaNs equivalent, 0.0 and -0.0
//   equivalent), Texts and Bytes bytewise (a prefix first); two Nulls, two
//   Lists or two Maps are equivalent.
// An Int therefore sorts before every Float: values of different kinds are
// never compared numerically.

#include <compare>

#include "model/value.h"

namespace zelkor::query {

std::weak_ordering compare_values(const model::Value& a, const model::Value& b);

// As compare_values, with an absent value (nullptr) before every present one.
std::weak_ordering compare_present(const model::Value* a, const model::Value* b);

}  // namespace zelkor::query
