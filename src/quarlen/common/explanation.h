#pragma once
// One node of a score explanation: what a value is, the value, and the
// nodes it was computed from. Copying an explanation copies the whole tree.

#include <optional>
#include <string>
#include <vector>

#include "quarlen/common/doc_set.h"

namespace zelkor::quarlen {

class Explanation {
 public:
  Explanation(std::string description, Score value) : description_(std::move(description)), value_(value) {}

  const std::string& description() const { return description_; }
  Score value() const { return value_; }
  // Absent until the first child or line is added.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  void add_detail(Explanation child);
  // A child made of a description and a value.
  void add_const(std::string description, Score value) { add_detail(Explanation(std::move(description), value)); }
  void add_context(std::string line);

  friend bool operator==(const Explanation&, const Explanation&) = default;

 private:
  std::string description_;
  Score value_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace zelkor::quarlen
