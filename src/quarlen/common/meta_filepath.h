#pragma once
// The metadata file of an index: what the index is. The schema layer reads
// and writes it, directories tell watchers when it changes.

#include <string_view>

namespace zelkor::quarlen {

inline constexpr std::string_view META_FILEPATH = "meta.json";

}  // namespace zelkor::quarlen
