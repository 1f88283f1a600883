#pragma once
// What restricts the objects a similarity search considers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/value.h"

namespace zelkor::kernel {

struct SimilarityScope {
  // Every pair must be among the object's properties with an equal Value.
  std::vector<std::pair<std::string, model::Value>> filters;
  // When present, candidates are the objects of this type (through the type
  // index) and each must carry exactly this type name.
  std::optional<std::string> type_name;
};

}  // namespace zelkor::kernel
