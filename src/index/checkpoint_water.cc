/*
 * Turns the water mark and chain hash of a checkpoint into text and back, and decides whether the
 * mark may be used. `bound_checkpoint_water` takes the mark from `checkpoint_water`, then compares
 * the hash in `chain.txt` with the one `journal_chain_at` gets from the repository. Content that
 * cannot be used gives an empty optional, while errors are kept for a failing read of `water.txt`
 * or of the repository.
 */
#include "index/checkpoint_water.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "common/bytes.h"
#include "index/checkpoint_files.h"
#include "kernel/repository.h"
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
  // Both tests are needed: "12a" parses as 12 but stops short of the end, and
  // 18446744073709551616, one past the largest value, is reported as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

model::Result<std::optional<uint64_t>> checkpoint_water(const std::filesystem::path& dir) {
  std::error_code ec;
  // A failure to look for `COMPLETE` counts as its absence, not as an error.
  if (!std::filesystem::exists(dir / "COMPLETE", ec) || ec) return std::optional<uint64_t>{};
  auto text = read_file(dir / "water.txt", checkpoint_read_limit("water.txt"));
  if (!text) {
    if (text.error() == ENOENT) return std::optional<uint64_t>{};
    return common::fail(model::KError::store(fmt::format("read checkpoint water: {}", os_text(text.error()))));
  }
  return parse_water(*text);
}

std::string format_chain(const model::Hash256& chain) {
  return common::to_hex(std::string_view(reinterpret_cast<const char*>(chain.data()), chain.size()));
}

std::optional<model::Hash256> parse_chain(std::string_view text) {
  text = model::trim_unicode_whitespace(text);
  model::Hash256 chain{};
  // This exact length also keeps the index `2 * i + 1` below inside `text`.
  if (text.size() != chain.size() * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "af" gives 10 and 15, so 160 + 15 = 175.
    chain[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return chain;
}

model::Result<std::optional<model::Hash256>> journal_chain_at(kernel::KnowledgeRepository& repo, uint64_t seq) {
  if (seq == 0) return std::optional<model::Hash256>(model::Hash256{});
  auto event = ZK_TRY(repo.get_event(seq));
  if (!event) return std::optional<model::Hash256>();
  return std::optional<model::Hash256>(event->chain_hash);
}

model::Result<std::optional<uint64_t>> bound_checkpoint_water(const std::filesystem::path& dir,
                                                              kernel::KnowledgeRepository& repo) {
  const auto water = ZK_TRY(checkpoint_water(dir));
  if (!water) return water;
  auto text = read_file(dir / "chain.txt", checkpoint_read_limit("chain.txt"));
  // Unlike with `water.txt`, every read failure here, not only a missing file, just leaves the
  // checkpoint unbound.
  const auto recorded = text ? parse_chain(*text) : std::nullopt;
  if (!recorded) return std::optional<uint64_t>();
  const auto actual = ZK_TRY(journal_chain_at(repo, *water));
  // `recorded` holds a value by now, so an `actual` without one, when the journal has no such
  // entry, differs too.
  if (actual != recorded) return std::optional<uint64_t>();
  return water;
}

}  // namespace zelkor::index
