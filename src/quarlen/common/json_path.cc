/*
 * Builds separator-joined paths with an undo stack of lengths, and splits dotted text in one pass.
 */
#include "quarlen/common/json_path.h"

#include <algorithm>

namespace zelkor::quarlen {

void JsonPathWriter::push(std::string_view segment) {
  const size_t before = path_.size();
  // Tests the stack, not the text, so an empty first segment still gets its separator.
  if (!lengths_.empty()) path_.push_back(kJsonPathSeparator);
  // Taken before the separator: pushing b onto a stores 1, so pop cuts both added bytes.
  lengths_.push_back(before);
  const size_t start = path_.size();
  path_.append(segment);
  if (expand_dots_) std::replace(path_.begin() + static_cast<std::ptrdiff_t>(start), path_.end(), '.', kJsonPathSeparator);
}

void JsonPathWriter::pop() {
  if (lengths_.empty()) return;
  path_.resize(lengths_.back());
  lengths_.pop_back();
}

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments(1);
  bool escaped = false;
  for (char c : path) {
    if (escaped) {
      segments.back().push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      segments.emplace_back();
    } else {
      segments.back().push_back(c);
    }
  }
  return segments;
}

}  // namespace zelkor::quarlen
