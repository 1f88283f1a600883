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

model::Result<CheckpointPlace> CheckpointPlace::beside(const storage::OpenedDirectory& opened, fs::path dir) {
  if (!opened.has_parent() || dir.parent_path() != opened.path().parent_path() || !dir.has_filename())
    return common::fail(store("checkpoint path is not beside the store", dir.string()));
  return CheckpointPlace(std::move(dir), nullptr, opened);
}

model::Result<CheckpointPlace> CheckpointPlace::at(fs::path dir) {
  const fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
  auto folder = storage::file_system().open_directory(parent);
  // The folder the staging folder is made in.
  if (!folder) return common::fail(store("create checkpoint tmp", os_text(folder.error().code)));
  return CheckpointPlace(std::move(dir), std::move(*folder), std::nullopt);
}

model::Result<void> CheckpointPlace::check() const {
  if (!store_) return {};
  if (auto held = store_->check_in_parent("index checkpoint"); !held)
    return common::fail(model::KError::store(held.error().message));
  return {};
}

namespace {

// What one checkpoint changed beside its store so far, to be undone when
// the store turns out to have moved away: the staging folder it created
// (under its staging name, or D's once renamed into place) and the old
// checkpoint it moved aside, each found again by its name and identity, so
// that nothing another put there meanwhile is touched.
class Changes {
 public:
  explicit Changes(const CheckpointPlace& place) : place_(place), name_(place.name()) {}

  void staged(const storage::FileInfo& folder) { staging_ = folder; }
  void moved_aside() {
    if (auto found = place_.folder().status(name_ + ".old")) aside_ = *found;
  }
  void published() { published_ = true; }

  // Succeeds while the store still stands beside D; else undoes what was
  // changed and returns the check's failure. Made immediately before each
  // change.
  model::Result<void> check() {
    auto held = place_.check();
    if (!held) undo();
    return held;
  }

 private:
  static bool same(const storage::IoResult<storage::FileInfo>& found, const std::optional<storage::FileInfo>& want) {
    return found && want && found->directory && found->device == want->device && found->inode == want->inode;
  }

  // Best effort: whatever cannot be undone stays, as a checkpoint cut
  // short leaves it.
  void undo() {
    const storage::DirectoryHandle& folder = place_.folder();
    const std::string tmp = name_ + ".tmp", old = name_ + ".old";
    const std::string& staging_name = published_ ? name_ : tmp;
    if (same(folder.status(staging_name), staging_)) (void)storage::remove_tree(folder, staging_name);
    if (same(folder.status(old), aside_) && !storage::exists_in(folder, name_).value_or(true))
      (void)folder.rename(old, name_);
  }

  const CheckpointPlace& place_;
  const std::string name_;
  std::optional<storage::FileInfo> staging_;
  std::optional<storage::FileInfo> aside_;
  bool published_ = false;
};

// D as the checks before a change read it: by its name while its folder
// still stands there (the name their messages show), else through the
// folder held open, wherever it went.
fs::path checked_dir(const CheckpointPlace& place) {
  const storage::DirectoryHandle& folder = place.folder();
  auto by_name = storage::file_system().status(folder.path());
  auto held = folder.status();
  if (by_name && held && by_name->device == held->device && by_name->inode == held->inode) return place.dir();
  return folder.reaching_path() / place.name();
}

// Removes `name` in `folder` with everything in it, when it is there.
std::optional<std::string> remove_if_present(const storage::DirectoryHandle& folder, const std::string& name) {
  auto present = storage::exists_in(folder, name);
  if (present && !*present) return std::nullopt;
  auto removed = present ? storage::remove_tree(folder, name) : storage::IoResult<void>(common::fail(present.error()));
  if (removed) return std::nullopt;
  return os_text(removed.error().code);
}

}  // namespace

model::Result<void> remove_checkpoint_leftovers(const CheckpointPlace& place) {
  const storage::DirectoryHandle& folder = place.folder();
  const std::string name = place.name();
  const fs::path here = checked_dir(place);
  if (checkpoint_to_read(here) != here) return {};
  ZK_CHECK(only_ours(checkpoint_staging(here)));
  ZK_CHECK(only_ours(checkpoint_aside(here)));
  ZK_CHECK(place.check());
  if (auto err = remove_if_present(folder, name + ".tmp")) return common::fail(store("remove stale checkpoint tmp", *err));
  ZK_CHECK(place.check());
  if (auto err = remove_if_present(folder, name + ".old")) return common::fail(store("remove old checkpoint", *err));
  return {};
}

model::Result<void> write_checkpoint(const CheckpointPlace& place, uint64_t water, const model::Hash256& chain,
                                     VectorIndex& vectors, TextIndex& text,
                                     std::span<const std::shared_ptr<Index>> properties) {
  const storage::DirectoryHandle& folder = place.folder();
  const std::string name = place.name(), tmp_name = name + ".tmp", aside_name = name + ".old";
  const fs::path here = checked_dir(place);
  Changes changes(place);
  ZK_CHECK(changes.check());
  ZK_CHECK(only_ours(here));
  ZK_CHECK(only_ours(checkpoint_staging(here)));
  ZK_CHECK(only_ours(checkpoint_aside(here)));

  ZK_CHECK(changes.check());
  if (auto err = remove_if_present(folder, tmp_name)) return common::fail(store("remove stale checkpoint tmp", *err));
  // Only the staging folder itself: a store removed or moved while open
  // must not have its release recreate the folder it stood in.
  ZK_CHECK(changes.check());
  if (auto made = folder.create_directory(tmp_name); !made)
    return common::fail(store("create checkpoint tmp", os_text(made.error().code)));
  auto staging = folder.open_directory(tmp_name);
  auto staged = staging ? (*staging)->status() : storage::IoResult<storage::FileInfo>(common::fail(staging.error()));
  if (!staged) return common::fail(store("create checkpoint tmp", os_text(staged.error().code)));
  changes.staged(*staged);
  // The indexes write by path: one that reaches the folder just made,
  // even once renamed.
  const fs::path tmp = (*staging)->reaching_path();
  std::error_code ec;
  if (auto parked = checkpoint_park("water"); !parked) return parked;
  ZK_CHECK(changes.check());

  if (auto done = vectors.checkpoint(tmp / "vectors"); !done)
    return common::fail(store("checkpoint vectors", done.error().to_string()));
  if (auto parked = checkpoint_park("vectors"); !parked) return parked;
  ZK_CHECK(changes.check());

  if (auto done = text.checkpoint(tmp / "text"); !done)
    return common::fail(store("checkpoint text", done.error().to_string()));
  if (auto parked = checkpoint_park("text"); !parked) return parked;
  ZK_CHECK(changes.check());

  fs::create_directory(tmp / "properties", ec);
  if (ec) return common::fail(store("create properties checkpoint dir", os_text(ec.value())));
  for (const auto& index : properties) {
    if (auto done = index->checkpoint(tmp / "properties"); !done)
      return common::fail(store("checkpoint property index", done.error().to_string()));
    if (auto parked = checkpoint_park("properties"); !parked) return parked;
    ZK_CHECK(changes.check());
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
  ZK_CHECK(changes.check());
  if (checkpoint_to_read(here) == here) {
    if (auto err = remove_if_present(folder, aside_name)) return common::fail(store("remove old checkpoint", *err));
    auto present = storage::exists_in(folder, name);
    if (!present) return common::fail(store("move old checkpoint aside", os_text(present.error().code)));
    if (*present) {
      ZK_CHECK(changes.check());
      if (auto moved = folder.rename(name, aside_name); !moved)
        return common::fail(store("move old checkpoint aside", os_text(moved.error().code)));
      changes.moved_aside();
    }
  } else if (auto err = remove_if_present(folder, name)) {
    return common::fail(store("remove old checkpoint", *err));
  }
  if (auto parked = checkpoint_park("publish"); !parked) return parked;

  ZK_CHECK(changes.check());
  if (auto moved = folder.rename(tmp_name, name); !moved)
    return common::fail(store("finalize checkpoint", os_text(moved.error().code)));
  changes.published();
  if (auto parked = checkpoint_park("retire"); !parked) return parked;

  ZK_CHECK(changes.check());
  if (auto err = remove_if_present(folder, aside_name)) return common::fail(store("remove old checkpoint", *err));
  // A move during the last step still takes the new checkpoint away from
  // the old name.
  return changes.check();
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
