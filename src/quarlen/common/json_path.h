#pragma once
// Paths inside JSON values. A path is its segments (object keys) joined by
// the byte 0x01; JSON terms and the columns of JSON fields are named by such
// paths. Users name paths in dotted text, where a backslash makes the next
// character (a dot or a backslash) ordinary.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::quarlen {

inline constexpr char kJsonPathSeparator = '\x01';

// Builds a path in one reused buffer while a JSON value is walked: every
// push is undone by one pop, which cuts the path back to its length before
// that push. With dot expansion on, the dots of a pushed segment separate
// segments too (the segment a.b gives the path a, 0x01, b), yet a pop still
// removes the whole pushed segment.
class JsonPathWriter {
 public:
  // Whether later pushes turn their dots into separators.
  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
  void push(std::string_view segment);
  // Removes the last pushed segment; nothing when there is none.
  void pop();
  void clear() {
    path_.clear();
    lengths_.clear();
  }
  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> lengths_;  // the path's length before each push
  bool expand_dots_ = false;
};

// The segments of a dotted path: split at dots that no backslash escapes;
// the escaping backslash is dropped (also one at the very end). Every text
// has at least one segment, possibly empty ("" gives one, "a." two).
std::vector<std::string> split_json_path(std::string_view path);

}  // namespace zelkor::quarlen
