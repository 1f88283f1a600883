#pragma once
// Hashing of paths consistent with their component-wise equality, for maps
// keyed by path.

#include <cstddef>
#include <filesystem>

namespace zelkor::quarlen {

struct PathHash {
  size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

}  // namespace zelkor::quarlen
