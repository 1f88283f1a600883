#pragma once
// Whole-file writes and checksum re-sealing, for tests that plant or damage
// the store's own files.

#include <filesystem>
#include <fstream>

#include "common/bytes.h"
#include "storage/base/format.h"

namespace zelkor::storage {

inline void write_file(const std::filesystem::path& p, BytesView bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Recomputes the trailing checksum so a structural edit is what gets tested.
inline void reseal(Bytes& b) {
  b.resize(b.size() - 8);
  common::put_u64_le(b, checksum64(b));
}

}  // namespace zelkor::storage
