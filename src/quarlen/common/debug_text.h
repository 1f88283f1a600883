#pragma once
// Quoted debug forms of texts and paths, as the engine's error texts embed
// them: between double quotes, with backslash escapes for quotes, backslashes
// and control characters, so that a name cannot break the text around it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::quarlen {

// "a\"b", "tab\there", "bell\u{7}"; a byte that is not UTF-8 shows as \xNN.
std::string debug_quoted(std::string_view text);
std::string debug_path(const std::filesystem::path& path);
// None, or Some("text").
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace zelkor::quarlen
