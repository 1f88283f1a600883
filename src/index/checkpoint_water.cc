#include "index/checkpoint_water.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "index/checkpoint_files.h"
#include "model/utf8.h"

namespace zelkor::index {

std::string format_water(uint64_t water) { return fmt::format("{}", water); }

std::optional<uint64_t> parse_water(std::string_view text) {
  text = model::trim_unicode_whitespace(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take a sign-less number, but not refuse a second "+".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

model::Result<std::optional<uint64_t>> checkpoint_water(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir / "COMPLETE", ec) || ec) return std::optional<uint64_t>{};
  auto text = read_file(dir / "water.txt");
  if (!text) {
    if (text.error() == ENOENT) return std::optional<uint64_t>{};
    return common::fail(model::KError::store(fmt::format("read checkpoint water: {}", os_text(text.error()))));
  }
  return parse_water(*text);
}

}  // namespace zelkor::index
