#pragma once
// How a doc store compresses its blocks. The id is the byte in the store's
// footer; the index settings name the same two choices.

#include <cstdint>
#include <optional>

namespace zelkor::quarlen::store {

enum class Compressor : uint8_t {
  None = 0,
  Lz4 = 1,
};

inline uint8_t compressor_id(Compressor c) { return static_cast<uint8_t>(c); }
// Nothing for ids 2 to 255.
inline std::optional<Compressor> compressor_from_id(uint8_t id) {
  if (id > 1) return std::nullopt;
  return static_cast<Compressor>(id);
}

}  // namespace zelkor::quarlen::store
