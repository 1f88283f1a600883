#pragma once
// What a checkpoint may remove, move aside or replace at its three names
// (D, "{D}.tmp", "{D}.old"), decided at the very step that does it: a
// user may put a folder there, or a file into one, while the indexes are
// written, and a check made at the start would not see it. Each step
// looks again, through the folder that holds D held open: at what stands
// at the name (which folder: device and inode) and at everything in it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/error.h"
#include "storage/base/file.h"

namespace zelkor::index {

// A folder at one of a checkpoint's names, held open, as a step found it.
struct OwnFolder {
  std::unique_ptr<storage::DirectoryHandle> handle;
  storage::FileInfo info;
};

// Whether `a` and `b` are the same file (device and inode).
bool same_file(const storage::FileInfo& a, const storage::FileInfo& b);

// What a step may act on at a name: whatever of a checkpoint's own stands
// there when the step runs, or only the folder an earlier step recorded
// there (nothing, when it recorded the name empty).
class Expected {
 public:
  static Expected any() { return Expected(true, std::nullopt); }
  static Expected recorded(std::optional<storage::FileInfo> folder) { return Expected(false, folder); }
  bool admits(const storage::FileInfo& found) const { return any_ || (folder_ && same_file(*folder_, found)); }

 private:
  Expected(bool any, std::optional<storage::FileInfo> folder) : any_(any), folder_(folder) {}
  bool any_;
  std::optional<storage::FileInfo> folder_;
};

// What stands at `name` in `folder` now, when it is a checkpoint's own:
// nothing (nullopt), or a folder, reached without a link, holding nothing
// but a checkpoint's entries (checkpoint_entry), held open. `shown` is the
// path messages name it by. Else STORE "checkpoint path is not a folder:
// {shown}", "checkpoint path holds a store: {shown}", "checkpoint path
// holds what no checkpoint writes: {entry}", "inspect checkpoint path:
// {shown}: {os text}", or a listing failure.
[[nodiscard]] model::Result<std::optional<OwnFolder>> find_own(const storage::DirectoryHandle& folder,
                                                               const std::string& name,
                                                               const std::filesystem::path& shown);

// STORE "checkpoint path changed while the checkpoint was written: {shown}".
model::KError changed_meanwhile(const std::filesystem::path& shown);

// Removes what stands at `name` when find_own takes it now and `expected`
// admits it: its entries one by one, each looked at again as it goes, then
// the folder, found again the same just before. Nothing there: done. What
// no checkpoint writes is left, at any moment it appears, and with it the
// folders that hold it. Refusals as find_own's, or changed_meanwhile;
// STORE "{failure}: {os text}" when a removal fails.
[[nodiscard]] model::Result<void> remove_own(const storage::DirectoryHandle& folder, const std::string& name,
                                             const std::filesystem::path& shown, std::string_view failure,
                                             const Expected& expected);

}  // namespace zelkor::index
