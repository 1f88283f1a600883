/*
 * Appends to a node's two lists, creating each on first use, so absent and empty stay distinct.
 */
#include "quarlen/common/explanation.h"

namespace zelkor::quarlen {

void Explanation::add_detail(Explanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void Explanation::add_context(std::string line) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(line));
}

}  // namespace zelkor::quarlen
