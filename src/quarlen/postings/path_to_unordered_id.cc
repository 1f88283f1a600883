/*
 * Numbers distinct paths densely as they arrive, then sorts them to map each number to its rank.
 */
#include "quarlen/postings/path_to_unordered_id.h"

#include <algorithm>
#include <utility>

namespace zelkor::quarlen::postings {

uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  if (auto it = ids_.find(path); it != ids_.end()) return it->second;
  return insert_new_path(path);
}

uint32_t PathToUnorderedId::insert_new_path(std::string_view path) {
  // Nothing is ever erased, so the size before the insertion is the next free id. For a path
  // already held, emplace would keep the old entry and the returned id would belong to no path.
  const auto id = static_cast<uint32_t>(ids_.size());
  ids_.emplace(std::string(path), id);
  return id;
}

std::vector<uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<std::pair<std::string_view, uint32_t>> paths(ids_.begin(), ids_.end());
  std::ranges::sort(paths);
  std::vector<uint32_t> ordered(paths.size());
  // If "b" arrives first and "a" second, their ids are 0 and 1 and the result is {1, 0}.
  for (size_t rank = 0; rank < paths.size(); ++rank) ordered[paths[rank].second] = static_cast<uint32_t>(rank);
  return ordered;
}

std::vector<std::string> PathToUnorderedId::ordered_paths() const {
  std::vector<std::string> paths;
  paths.reserve(ids_.size());
  for (const auto& [path, id] : ids_) paths.push_back(path);
  std::ranges::sort(paths);
  return paths;
}

}  // namespace zelkor::quarlen::postings
