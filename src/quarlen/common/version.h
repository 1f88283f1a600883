#pragma once
// The engine version that every footer records, and the index format it
// writes. A file whose index format lies outside what this engine reads is
// refused with an Incompatibility (error.h).

#include <cstdint>

namespace zelkor::quarlen {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;

  bool operator==(const Version&) const = default;
};

inline constexpr Version VERSION{0, 26, 1, 7};
inline constexpr uint32_t INDEX_FORMAT_VERSION = VERSION.index_format_version;

}  // namespace zelkor::quarlen
