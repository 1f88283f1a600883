#include "index/index_checkpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <utility>

#include "index/checkpoint_digests.h"
#include "index/checkpoint_files.h"
#include "index/checkpoint_own.h"
#include "index/checkpoint_water.h"
#include "index/property_index.h"

namespace zelkor::index {

namespace {

namespace fs = std::filesystem;

model::KError store(std::string_view what, std::string_view detail) {
  return model::KError::store(fmt::format("{}: {}", what, detail));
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
// the store turns out to have moved away or the new checkpoint is not
// published: the staging folder it created (under its staging name, or
// D's once renamed into place) and the old checkpoint it moved aside, each
// found again by its name and identity, so that nothing another put there
// meanwhile is touched.
class Changes {
 public:
  Changes(const CheckpointPlace& place, const fs::path& here)
      : place_(place), name_(place.name()), staging_shown_(checkpoint_staging(here)), here_(here) {}

  void staged(const storage::FileInfo& folder) { staging_ = folder; }
  void moved_aside(const storage::FileInfo& folder) { aside_ = folder; }
  const std::optional<storage::FileInfo>& aside() const { return aside_; }
  void published() { published_ = true; }

  // Succeeds while the store still stands beside D; else undoes what was
  // changed and returns the check's failure. Made immediately before each
  // change.
  model::Result<void> check() {
    auto held = place_.check();
    if (!held) undo();
    return held;
  }

  // Undoes what was changed beside the store unless the new checkpoint is
  // in place: a checkpoint that gives up leaves its own staging folder to
  // no later release.
  void give_up() {
    if (!published_) undo();
  }

  // Puts the old checkpoint moved aside back at D, while D is free.
  void restore_aside() {
    const storage::DirectoryHandle& folder = place_.folder();
    const std::string old = name_ + ".old";
    auto found = folder.status(old);
    if (found && aside_ && same_file(*found, *aside_) && !storage::exists_in(folder, name_).value_or(true) &&
        folder.rename(old, name_))
      aside_.reset();
  }

 private:
  // Best effort: whatever cannot be undone stays, as a checkpoint cut
  // short leaves it.
  void undo() {
    const std::string& staging_name = published_ ? name_ : name_ + ".tmp";
    if (staging_)
      (void)remove_own(place_.folder(), staging_name, published_ ? here_ : staging_shown_, "remove checkpoint tmp",
                       Expected::recorded(staging_));
    restore_aside();
  }

  const CheckpointPlace& place_;
  const std::string name_;
  const fs::path staging_shown_, here_;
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

// What an own folder found at a name records: the folder, or nothing.
std::optional<storage::FileInfo> identity(const std::optional<OwnFolder>& found) {
  return found ? std::optional<storage::FileInfo>(found->info) : std::nullopt;
}

// The staging folder `staging`, made as `made`, holds exactly what this
// checkpoint wrote: it still stands at its name, everything in it is a
// checkpoint's entry and its files are those its digest list names. Else
// the refusal: nothing is published that the checkpoint did not write.
model::Result<void> staged_exactly(const storage::DirectoryHandle& folder, const std::string& name,
                                   const storage::DirectoryHandle& staging, const storage::FileInfo& made,
                                   const fs::path& shown) {
  auto found = folder.status(name);
  if (!found || !same_file(*found, made)) return common::fail(changed_meanwhile(shown));
  ZK_CHECK(only_checkpoint_entries(staging, shown));
  if (auto unlisted = checkpoint_files_unlisted(staging.reaching_path())) {
    if (unlisted->what == "not listed")
      return common::fail(store("checkpoint path holds what no checkpoint writes", (shown / unlisted->path).string()));
    return common::fail(changed_meanwhile(shown / unlisted->path));
  }
  return {};
}

}  // namespace

model::Result<void> remove_checkpoint_leftovers(const CheckpointPlace& place) {
  const storage::DirectoryHandle& folder = place.folder();
  const std::string name = place.name();
  const fs::path here = checked_dir(place);
  if (checkpoint_to_read(here) != here) return {};
  // Neither goes unless both may.
  ZK_CHECK(find_own(folder, name + ".tmp", checkpoint_staging(here)));
  ZK_CHECK(find_own(folder, name + ".old", checkpoint_aside(here)));
  ZK_CHECK(place.check());
  ZK_CHECK(remove_own(folder, name + ".tmp", checkpoint_staging(here), "remove stale checkpoint tmp", Expected::any()));
  ZK_CHECK(place.check());
  return remove_own(folder, name + ".old", checkpoint_aside(here), "remove old checkpoint", Expected::any());
}

namespace {

// write_checkpoint's steps, recording in `changes` what they change beside
// the store.
model::Result<void> write_and_publish(const CheckpointPlace& place, const fs::path& here, Changes& changes,
                                      uint64_t water, const model::Hash256& chain, VectorIndex& vectors,
                                      TextIndex& text, std::span<const std::shared_ptr<Index>> properties) {
  const storage::DirectoryHandle& folder = place.folder();
  const std::string name = place.name(), tmp_name = name + ".tmp", aside_name = name + ".old";
  const fs::path tmp_shown = checkpoint_staging(here), aside_shown = checkpoint_aside(here);
  ZK_CHECK(changes.check());
  // Refused before any index is written; each step below looks again at
  // what it acts on, and acts only on the folders recorded here.
  const auto current = identity(ZK_TRY(find_own(folder, name, here)));
  ZK_CHECK(find_own(folder, tmp_name, tmp_shown));
  const auto aside = identity(ZK_TRY(find_own(folder, aside_name, aside_shown)));

  ZK_CHECK(changes.check());
  ZK_CHECK(remove_own(folder, tmp_name, tmp_shown, "remove stale checkpoint tmp", Expected::any()));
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

  // What entered the staging folder meanwhile stops it here, before the
  // old checkpoint is touched.
  ZK_CHECK(staged_exactly(folder, tmp_name, **staging, *staged, tmp_shown));
  // The checkpoint a start would read now stays readable until the new one
  // is in place: D moves aside, where a start looks while D is missing,
  // and only a copy that no start would read is removed first.
  ZK_CHECK(changes.check());
  std::optional<storage::FileInfo> read_aside;
  if (checkpoint_to_read(here) == here) {
    ZK_CHECK(remove_own(folder, aside_name, aside_shown, "remove old checkpoint", Expected::recorded(aside)));
    const auto old = ZK_TRY(find_own(folder, name, here));
    if (old) {
      if (!Expected::recorded(current).admits(old->info)) return common::fail(changed_meanwhile(here));
      ZK_CHECK(changes.check());
      if (auto moved = folder.rename(name, aside_name); !moved)
        return common::fail(store("move old checkpoint aside", os_text(moved.error().code)));
      changes.moved_aside(old->info);
    }
  } else {
    // The copy a start reads stays aside until the new one is in place.
    ZK_CHECK(remove_own(folder, name, here, "remove old checkpoint", Expected::recorded(current)));
    read_aside = aside;
  }
  if (auto parked = checkpoint_park("publish"); !parked) return parked;

  ZK_CHECK(changes.check());
  // What entered the staging folder since is not published with it: the
  // old checkpoint goes back in place.
  if (auto exact = staged_exactly(folder, tmp_name, **staging, *staged, tmp_shown); !exact) {
    changes.restore_aside();
    return exact;
  }
  if (auto moved = folder.rename(tmp_name, name); !moved)
    return common::fail(store("finalize checkpoint", os_text(moved.error().code)));
  changes.published();
  if (auto parked = checkpoint_park("retire"); !parked) return parked;

  ZK_CHECK(changes.check());
  // The new checkpoint is in place: an old one that cannot go is reported
  // and left, and the next release looks at it again.
  if (auto removed = remove_own(folder, aside_name, aside_shown, "remove old checkpoint",
                                Expected::recorded(changes.aside() ? changes.aside() : read_aside));
      !removed)
    std::fprintf(stderr, "zelkor-v2: old index checkpoint not removed: %s\n", removed.error().message().c_str());
  // A move during the last step still takes the new checkpoint away from
  // the old name.
  return changes.check();
}

}  // namespace

model::Result<void> write_checkpoint(const CheckpointPlace& place, uint64_t water, const model::Hash256& chain,
                                     VectorIndex& vectors, TextIndex& text,
                                     std::span<const std::shared_ptr<Index>> properties) {
  const fs::path here = checked_dir(place);
  Changes changes(place, here);
  auto written = write_and_publish(place, here, changes, water, chain, vectors, text, properties);
  // Only what is all the checkpoint's own goes: a staging folder holding
  // anything else stays as it is, as the failure says.
  if (!written) changes.give_up();
  return written;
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
