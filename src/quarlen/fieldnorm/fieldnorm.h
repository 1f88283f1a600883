#pragma once
// Fieldnorm ids: one byte per document and field standing for the field's
// token count on a quasi-logarithmic scale. Ids 0..40 are exact; above, the
// step doubles every 8 ids (eight steps of 2, eight of 4, ...), reaching
// 2,013,265,944 at id 255. A count rounds down to the largest id whose
// count does not exceed it.

#include <array>
#include <cstdint>

namespace zelkor::quarlen::fieldnorm {

inline constexpr std::array<uint32_t, 256> kFieldNormTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i <= 40; ++i) t[i] = i;
  for (uint32_t i = 41; i < 256; ++i) t[i] = t[i - 1] + (uint32_t{2} << ((i - 41) / 8));
  return t;
}();

inline constexpr uint32_t id_to_fieldnorm(uint8_t id) { return kFieldNormTable[id]; }

// Binary search without branches on the data: probes at 128, then steps of
// 64, 32, ..., 1.
inline constexpr uint8_t fieldnorm_to_id(uint32_t count) {
  uint32_t id = 0;
  for (uint32_t step = 128; step > 0; step >>= 1) {
    id += (kFieldNormTable[id + step] <= count) ? step : 0;
  }
  return static_cast<uint8_t>(id);
}

}  // namespace zelkor::quarlen::fieldnorm
