#pragma once
// The bounds of u64 the columnar tests meet most: 2^63, where the I64 and
// U64 columns part, and the largest u64.

#include <cstdint>
#include <limits>

namespace zelkor::quarlen::columnar {

inline constexpr uint64_t kTwo63 = uint64_t{1} << 63;
inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

}  // namespace zelkor::quarlen::columnar
