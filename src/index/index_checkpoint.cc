#include "index/index_checkpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "index/checkpoint_digests.h"
#include "index/checkpoint_files.h"
#include "index/checkpoint_water.h"
#include "index/property_index.h"

namespace zelkor::index {

namespace {

namespace fs = std::filesystem;

model::KError store(std::string_view what, std::string_view detail) {
  return model::KError::store(fmt::format("{}: {}", what, detail));
}

// Whether a checkpoint may remove, move aside or replace what stands at
// `path`: nothing, or a folder holding none but a checkpoint's own entries,
// at every depth, each of its kind (some of them only, as a staging folder
// cut short does). Anything else bearing one of a checkpoint's names (a store
// "s.ckpt.old" beside the store "s", a user's folder "s.ckpt.tmp", a file,
// a link) is left as it is: the checkpoint is not written and the next
// open replays.
model::Result<void> only_ours(const fs::path& path) {
  std::error_code ec;
  const fs::file_status found = fs::symlink_status(path, ec);
  if (found.type() == fs::file_type::not_found) return {};
  if (ec)
    return common::fail(store("inspect checkpoint path", fmt::format("{}: {}", path.string(), os_text(ec.value()))));
  if (!fs::is_directory(found)) return common::fail(store("checkpoint path is not a folder", path.string()));
  if (fs::exists(fs::symlink_status(path / "CURRENT", ec)))
    return common::fail(store("checkpoint path holds a store", path.string()));
  return only_checkpoint_entries(path);
}

}  // namespace

fs::path checkpoint_staging(const fs::path& dir) { return fmt::format("{}.tmp", dir.string()); }

fs::path checkpoint_aside(const fs::path& dir) { return fmt::format("{}.old", dir.string()); }

fs::path checkpoint_to_read(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / "COMPLETE", ec)) return dir;
  const fs::path aside = checkpoint_aside(dir);
  if (fs::exists(aside / "COMPLETE", ec)) return aside;
  return dir;
}

model::Result<void> remove_checkpoint_leftovers(const fs::path& dir) {
  std::error_code ec;
  if (checkpoint_to_read(dir) != dir) return {};
  ZK_CHECK(only_ours(checkpoint_staging(dir)));
  ZK_CHECK(only_ours(checkpoint_aside(dir)));
  fs::remove_all(checkpoint_staging(dir), ec);
  if (ec) return common::fail(store("remove stale checkpoint tmp", os_text(ec.value())));
  fs::remove_all(checkpoint_aside(dir), ec);
  if (ec) return common::fail(store("remove old checkpoint", os_text(ec.value())));
  return {};
}

model::Result<void> write_checkpoint(const fs::path& dir, uint64_t water, const model::Hash256& chain,
                                     VectorIndex& vectors, TextIndex& text,
                                     std::span<const std::shared_ptr<Index>> properties) {
  const fs::path tmp = checkpoint_staging(dir);
  const fs::path aside = checkpoint_aside(dir);
  std::error_code ec;
  ZK_CHECK(only_ours(dir));
  ZK_CHECK(only_ours(tmp));
  ZK_CHECK(only_ours(aside));

  if (fs::exists(fs::symlink_status(tmp, ec))) {
    fs::remove_all(tmp, ec);
    if (ec) return common::fail(store("remove stale checkpoint tmp", os_text(ec.value())));
  }
  // Only the staging folder itself: a store removed or moved while open
  // must not have its release recreate the folder it stood in.
  fs::create_directory(tmp, ec);
  if (ec) return common::fail(store("create checkpoint tmp", os_text(ec.value())));
  if (auto parked = checkpoint_park("water"); !parked) return parked;

  if (auto done = vectors.checkpoint(tmp / "vectors"); !done)
    return common::fail(store("checkpoint vectors", done.error().to_string()));
  if (auto parked = checkpoint_park("vectors"); !parked) return parked;

  if (auto done = text.checkpoint(tmp / "text"); !done)
    return common::fail(store("checkpoint text", done.error().to_string()));
  if (auto parked = checkpoint_park("text"); !parked) return parked;

  fs::create_directory(tmp / "properties", ec);
  if (ec) return common::fail(store("create properties checkpoint dir", os_text(ec.value())));
  for (const auto& index : properties) {
    if (auto done = index->checkpoint(tmp / "properties"); !done)
      return common::fail(store("checkpoint property index", done.error().to_string()));
    if (auto parked = checkpoint_park("properties"); !parked) return parked;
  }

  if (auto err = write_file(tmp / "water.txt", format_water(water)))
    return common::fail(store("write checkpoint water", os_text(*err)));
  if (auto err = write_file(tmp / "chain.txt", format_chain(chain)))
    return common::fail(store("write checkpoint chain", os_text(*err)));
  // Last before the marker: it covers every file above.
  ZK_CHECK(write_checkpoint_digests(tmp));
  if (auto err = write_file(tmp / "COMPLETE", "1"))
    return common::fail(store("write checkpoint complete marker", os_text(*err)));
  if (auto parked = checkpoint_park("finalize"); !parked) return parked;

  // The checkpoint a start would read now stays readable until the new one
  // is in place: D moves aside, where a start looks while D is missing,
  // and only a copy that no start would read is removed first.
  if (checkpoint_to_read(dir) == dir) {
    fs::remove_all(aside, ec);
    if (ec) return common::fail(store("remove old checkpoint", os_text(ec.value())));
    if (fs::exists(fs::symlink_status(dir, ec))) {
      fs::rename(dir, aside, ec);
      if (ec) return common::fail(store("move old checkpoint aside", os_text(ec.value())));
    }
  } else {
    fs::remove_all(dir, ec);
    if (ec) return common::fail(store("remove old checkpoint", os_text(ec.value())));
  }
  if (auto parked = checkpoint_park("publish"); !parked) return parked;

  fs::rename(tmp, dir, ec);
  if (ec) return common::fail(store("finalize checkpoint", os_text(ec.value())));
  if (auto parked = checkpoint_park("retire"); !parked) return parked;

  fs::remove_all(aside, ec);
  if (ec) return common::fail(store("remove old checkpoint", os_text(ec.value())));
  return {};
}

bool checkpoint_holds(const fs::path& dir, uint64_t water, const model::Hash256& chain, const VectorIndex& vectors,
                      const TextIndex& text, std::span<const std::shared_ptr<Index>> properties) {
  const auto holds = [](const fs::path& path, std::string_view content) {
    auto bytes = read_file(path, content.size());
    return bytes && *bytes == content;
  };
  if (!holds(dir / "COMPLETE", "1") || !holds(dir / "water.txt", format_water(water)) ||
      !holds(dir / "chain.txt", format_chain(chain)))
    return false;
  std::error_code ec;
  if (!fs::is_regular_file(dir / kDigestsFile, ec)) return false;

  std::set<fs::path> expected;
  for (const auto& index : properties) expected.insert(checkpoint_file(dir / "properties", index->name()));
  std::set<fs::path> present;
  for (fs::directory_iterator it(dir / "properties", ec), end; !ec && it != end; it.increment(ec))
    present.insert(it->path());
  if (ec || present != expected) return false;

  return vectors.holds_checkpoint(dir / "vectors") && text.holds_checkpoint(dir / "text");
}

}  // namespace zelkor::index
