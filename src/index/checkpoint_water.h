#pragma once
// The water mark of an index checkpoint directory: the journal sequence up
// to which every index saved there includes the committed changes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "model/error.h"

namespace zelkor::index {

// The text of a water mark as `water.txt` holds it: decimal digits only.
std::string format_water(uint64_t water);

// Reads `water.txt` the way a start does. White space around the number and
// one leading "+" are accepted. nullopt for anything that is not an unsigned
// 64-bit decimal number.
std::optional<uint64_t> parse_water(std::string_view text);

// The directory's water mark, or nullopt when it has none: no `COMPLETE`,
// or a `water.txt` that is missing, empty or unparsable. The checkpoint is a
// cache, and a crash part-way through replacing it can leave exactly those;
// the start then replays the whole journal rather than refusing to open.
// Any other failure to read `water.txt` is STORE
// "read checkpoint water: {os text}".
model::Result<std::optional<uint64_t>> checkpoint_water(const std::filesystem::path& dir);

}  // namespace zelkor::index
