#pragma once
// Writing the index checkpoint directory D, beside the database:
//
//   vectors/     the vector index's own checkpoint
//   text/        the text index's own checkpoint
//   properties/  one file per property index
//   water.txt    the water mark, decimal digits only
//   chain.txt    the audit-chain hash of the journal entry at the water
//                mark, 64 hex digits: binds the checkpoint to its store
//   digests.txt  the SHA-256 of every file above: a start serves only
//                files this checkpoint wrote (see checkpoint_digests.h)
//   COMPLETE     "1"; without it the directory has no water mark
//
// It is assembled in "{D}.tmp". The old D is then renamed to "{D}.old"
// and "{D}.tmp" to D, and "{D}.old" removed: at every moment a start finds
// a complete checkpoint, the old or the new, in D or, while D has none, in
// "{D}.old" (checkpoint_to_read). Nothing is synced: the directory is a
// cache, and a start without a usable one replays the whole journal.
//
// Only what a checkpoint wrote is removed, moved aside or replaced: D,
// "{D}.tmp" and "{D}.old" each either absent or a folder holding nothing
// but some of the entries above, each of its kind, and in theirs only what
// a checkpoint writes there (checkpoint_entry). Anything else at one of
// these names (a store, a user's folder, a file, a link) is left exactly
// as it is, and the checkpoint is not written: STORE "checkpoint path
// holds a store: {path}", "checkpoint path holds what no checkpoint
// writes: {entry}", "checkpoint path is not a folder: {path}". Each step
// that removes or moves looks at its folder again as it acts, and takes
// only the folder found at the start or made by this checkpoint (device
// and inode): one put there or entered while the indexes are written is
// left (checkpoint_own.h), "checkpoint path changed while the checkpoint
// was written: {path}". The new checkpoint is published only while its
// staging folder holds exactly the files it wrote (the digest list's).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "index_api/index.h"
#include "model/event.h"
#include "storage/base/format.h"

namespace zelkor::index {

// Where a checkpoint D is written: the folder that holds it, held open,
// and, for a store's checkpoint, the store it must stand beside.
class CheckpointPlace {
 public:
  // D beside the store `store` ("{store}.ckpt"): its folder is the one
  // that held the store when it was opened. STORE "checkpoint path is not
  // beside the store: {D}" when D lies elsewhere.
  static model::Result<CheckpointPlace> beside(const storage::OpenedDirectory& store, std::filesystem::path dir);
  // D alone, with no store to check: its folder is opened now. STORE
  // "create checkpoint tmp: {os text}" when it cannot be.
  static model::Result<CheckpointPlace> at(std::filesystem::path dir);

  // D by the name it was given: what starts read, and messages name.
  const std::filesystem::path& dir() const { return dir_; }
  // The folder that holds D, held open.
  const storage::DirectoryHandle& folder() const { return store_ ? store_->parent() : *folder_; }
  // D's name in folder(), and those of "{D}.tmp" and "{D}.old".
  std::string name() const { return dir_.filename().string(); }
  // Succeeds while folder() holds the opened store under its name (always
  // without a store): STORE "index checkpoint not written: {store} is no
  // longer the directory the store opened (...)".
  model::Result<void> check() const;

 private:
  CheckpointPlace(std::filesystem::path dir, std::shared_ptr<const storage::DirectoryHandle> folder,
                  std::optional<storage::OpenedDirectory> store)
      : dir_(std::move(dir)), folder_(std::move(folder)), store_(std::move(store)) {}

  std::filesystem::path dir_;
  std::shared_ptr<const storage::DirectoryHandle> folder_;  // without a store
  std::optional<storage::OpenedDirectory> store_;
};

// The staging directory "{D}.tmp" and the aside copy "{D}.old" of D.
std::filesystem::path checkpoint_staging(const std::filesystem::path& dir);
std::filesystem::path checkpoint_aside(const std::filesystem::path& dir);

// The checkpoint a start reads: D, or "{D}.old" when D has no `COMPLETE`
// and it has one (a replacement cut short between its two renames).
std::filesystem::path checkpoint_to_read(const std::filesystem::path& dir);

// Removes "{D}.tmp" and "{D}.old", which a checkpoint cut short leaves,
// unless the aside copy is what a start would read, and only when both
// are absent or hold nothing but a checkpoint's entries (see above).
// STORE "remove stale checkpoint tmp: {}" or "remove old checkpoint: {}"
// (os text), the refusal of what a checkpoint did not write, or the
// place's check.
[[nodiscard]] model::Result<void> remove_checkpoint_leftovers(const CheckpointPlace& place);

// Writes a checkpoint of `vectors`, `text` and `properties` at water mark
// `water`, whose journal entry has the chain hash `chain`, into D and
// replaces the old one. The caller has stopped whatever
// applies changes to the indexes, so they hold exactly the changes up to
// `water`. A failure is STORE with the failing step's text; it removes
// the "{D}.tmp" it made unless that holds something not a checkpoint's
// (then left as it is), puts an old checkpoint it had moved aside back at
// D while D is free, and leaves a complete checkpoint that a start reads
// as it was (but for a store found moved, above).
// Once the new one is in place, an old one that cannot be removed is left
// and reported on standard error ("zelkor-v2: old index checkpoint not
// removed: {why}"), and the checkpoint succeeds. The indexes write into
// "{D}.tmp" through the path that reaches it as it was created. Park points "water", "vectors", "text", "properties" (once per
// property index), "finalize", "publish" (the old checkpoint aside, the new
// one not yet in place) and "retire" (the new one in place, the old one not
// yet removed) let crash tests stop it.
[[nodiscard]] model::Result<void> write_checkpoint(const CheckpointPlace& place, uint64_t water,
                                                   const model::Hash256& chain, VectorIndex& vectors, TextIndex& text,
                                                   std::span<const std::shared_ptr<Index>> properties);

// True when D already is the checkpoint that write_checkpoint would write
// now, but for the vector index's generation: complete, at water mark
// `water` with chain hash `chain`, in this build's form (the marker, the
// water mark and the chain hash as they are written, the digest list
// present), its properties/ holding a file for each of `properties` and
// nothing else, and both the vector and the text index holding what they
// were loaded from there (their holds_checkpoint). Reads only the small
// files; the caller vouches for the property indexes' contents.
bool checkpoint_holds(const std::filesystem::path& dir, uint64_t water, const model::Hash256& chain,
                      const VectorIndex& vectors, const TextIndex& text,
                      std::span<const std::shared_ptr<Index>> properties);

}  // namespace zelkor::index
