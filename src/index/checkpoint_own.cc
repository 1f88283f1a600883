/*
 * Finds a checkpoint's folder at a name and removes it, working through open directory handles
 * rather than full paths. `find_own` opens and vets what stands there; `remove_own` builds on it,
 * asks `expected`, has `remove_entries` empty the folder depth first, and then removes the name.
 * Between these steps another folder may be put at a name, so device and inode are compared after
 * opening and again before removing, and a difference ends in `changed_meanwhile`. A refusal
 * part-way does not bring back entries already removed.
 */
#include "index/checkpoint_own.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "index/checkpoint_files.h"

namespace zelkor::index {

namespace {

namespace fs = std::filesystem;

model::KError store(std::string_view what, std::string_view detail) {
  return model::KError::store(fmt::format("{}: {}", what, detail));
}

model::KError stranger(const fs::path& entry) {
  return store("checkpoint path holds what no checkpoint writes", entry.string());
}

// Empties `dir`, the folder at `prefix` ("" for the top): each entry looked
// at as it is removed, so that one put there since the folder was checked
// stops the removal and stays.
model::Result<void> remove_entries(const storage::DirectoryHandle& dir, const std::string& prefix,
                                   const fs::path& shown, std::string_view failure) {
  // The names are fixed here, before the first removal. An entry added later is not among them, so
  // it is never removed and keeps its folder from being empty.
  auto listed = dir.list();
  if (!listed) return common::fail(store(failure, os_text(listed.error().code)));
  for (const storage::DirEntry& listed_entry : *listed) {
    const std::string& name = listed_entry.name;
    // `checkpoint_entry` is asked about the path from the checkpoint's top: a file "a" met while
    // `prefix` is "text" is looked up as "text/a", not "a".
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    auto found = dir.status(name);
    if (!found) {
      // Gone since the listing, which is the state the removal wants anyway.
      if (found.error().code == ENOENT) continue;
      return common::fail(store(failure, os_text(found.error().code)));
    }
    const auto entry = checkpoint_entry(rel);
    // The kind must agree as well as the name: a folder standing where a checkpoint writes a file,
    // or the reverse, is refused like an unknown name.
    if (!entry || !(entry->folder ? found->directory : found->regular)) return common::fail(stranger(shown / rel));
    if (entry->folder) {
      auto inner = dir.open_directory(name);
      if (!inner) return common::fail(store(failure, os_text(inner.error().code)));
      // The name was looked at and then opened in two steps. Comparing the handle's own status
      // with the earlier one shows whether both reached the same folder before anything inside is
      // removed.
      auto opened = (*inner)->status();
      if (!opened || !same_file(*opened, *found)) return common::fail(changed_meanwhile(shown / rel));
      ZK_CHECK(remove_entries(**inner, rel, shown, failure));
      // Emptying went through the handle, but the removal below goes by name, so the name must
      // still lead to the folder just emptied.
      auto again = dir.status(name);
      if (!again || !same_file(*again, *found)) return common::fail(changed_meanwhile(shown / rel));
    }
    // A folder that something entered meanwhile is not empty: it stays.
    if (auto removed = dir.remove(name); !removed) return common::fail(store(failure, os_text(removed.error().code)));
  }
  return {};
}

}  // namespace

bool same_file(const storage::FileInfo& a, const storage::FileInfo& b) {
  // Inode numbers are unique only within one device, so neither field is enough alone.
  return a.device == b.device && a.inode == b.inode;
}

model::KError changed_meanwhile(const fs::path& shown) {
  return store("checkpoint path changed while the checkpoint was written", shown.string());
}

model::Result<std::optional<OwnFolder>> find_own(const storage::DirectoryHandle& folder, const std::string& name,
                                                 const fs::path& shown) {
  const auto inspect_failed = [&](int err) {
    return common::fail(store("inspect checkpoint path", fmt::format("{}: {}", shown.string(), os_text(err))));
  };
  auto found = folder.status(name);
  if (!found) {
    // An absent name is a success holding an empty optional, which callers can tell from a failed
    // inspection.
    if (found.error().code == ENOENT) return std::optional<OwnFolder>();
    return inspect_failed(found.error().code);
  }
  if (!found->directory) return common::fail(store("checkpoint path is not a folder", shown.string()));
  auto opened = folder.open_directory(name);
  if (!opened) {
    // The name can change between the status above and this open, so both outcomes are answered as
    // they would have been there: not a folder, or nothing at all.
    if (opened.error().code == ENOTDIR) return common::fail(store("checkpoint path is not a folder", shown.string()));
    if (opened.error().code == ENOENT) return std::optional<OwnFolder>();
    return inspect_failed(opened.error().code);
  }
  auto info = (*opened)->status();
  if (!info) return inspect_failed(info.error().code);
  if (!same_file(*info, *found)) return common::fail(changed_meanwhile(shown));
  // Looked for before the general check of entries, so that a folder with a "CURRENT" is reported
  // as a store.
  auto store_there = storage::exists_in(**opened, "CURRENT");
  if (!store_there) return inspect_failed(store_there.error().code);
  if (*store_there) return common::fail(store("checkpoint path holds a store", shown.string()));
  ZK_CHECK(only_checkpoint_entries(**opened, shown));
  // `info` describes the very folder `handle` holds open; `remove_own` compares the name with it
  // later.
  return std::optional<OwnFolder>(OwnFolder{std::move(*opened), *info});
}

model::Result<void> remove_own(const storage::DirectoryHandle& folder, const std::string& name, const fs::path& shown,
                               std::string_view failure, const Expected& expected) {
  auto own = ZK_TRY(find_own(folder, name, shown));
  if (!own) return {};
  // Asked before the first entry goes. `Expected::recorded(std::nullopt)` admits no folder, so one
  // that appeared at a name recorded as empty is left whole.
  if (!expected.admits(own->info)) return common::fail(changed_meanwhile(shown));
  ZK_CHECK(remove_entries(*own->handle, "", shown, failure));
  // The name still holds the folder just emptied: another put there
  // meanwhile stays.
  auto now = folder.status(name);
  if (!now || !same_file(*now, own->info)) return common::fail(changed_meanwhile(shown));
  if (auto removed = folder.remove(name); !removed) return common::fail(store(failure, os_text(removed.error().code)));
  return {};
}

}  // namespace zelkor::index
