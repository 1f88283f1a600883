#pragma once
// How a doc store compresses its blocks. The id is the byte in the store's
// footer. The index settings' docstore_compression (quarlen::Compressor)
// uses the same ids; whoever opens a store writer maps it through
// compressor_from_id, so the store does not depend on the schema.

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
