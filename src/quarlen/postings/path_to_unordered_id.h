#pragma once
// The JSON paths of a segment numbered in the order they are first seen.
// Terms of JSON fields carry these ids while the segment is built; at
// finalization each id is replaced by the path's rank in byte order, so the
// terms of a field sort by path text, then by value.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelkor::quarlen::postings {

class PathToUnorderedId {
 public:
  // The path's id, giving a path not seen before the next one (from 0).
  uint32_t get_or_allocate_unordered_id(std::string_view path);
  // Stores a copy of a path not yet held under the next id.
  uint32_t insert_new_path(std::string_view path);
  size_t len() const { return ids_.size(); }

  // Indexed by unordered id: the path's rank in byte order of the path texts
  // (a proper prefix first).
  std::vector<uint32_t> unordered_id_to_ordered_id() const;
  // The paths in that same order: indexed by ordered id.
  std::vector<std::string> ordered_paths() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Node-based, so the key texts never move.
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;
};

}  // namespace zelkor::quarlen::postings
