#pragma once
// File helpers shared by every writer of the index checkpoint directory:
// whole-file writes and reads, and the park point that crash tests use to
// stop a checkpoint between two steps. Nothing here syncs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/error.h"

namespace zelkor::index {

// The operating system's text for `err`.
std::string os_text(int err);

// Writes `content` whole to `path`, created or truncated (mode 0666 before
// the umask); the errno on failure.
std::optional<int> write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of `path`, or the errno.
common::Result<std::string, int> read_file(const std::filesystem::path& path);

// Reads `path` from its start to its end, handing each piece read to
// `take`; the errno on failure.
std::optional<int> read_pieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& take);

// Crash-test hook. When CHECKPOINT_PARK_AT names `phase`: appends
// "parked {phase}\n" to the file named by CHECKPOINT_PARK_ACK (when set;
// failures ignored), then waits, polling every 10 ms and for at most 60 s,
// until the path named by CHECKPOINT_PARK_RELEASE exists. Fails when
// CHECKPOINT_PARK_RELEASE is not set, so a misconfigured test sees it.
[[nodiscard]] model::Result<void> checkpoint_park(std::string_view phase);

}  // namespace zelkor::index
