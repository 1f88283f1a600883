#pragma once
// A simulated power cut for the storage tests. While a tree is watched, the
// test executable's file system (fault_file_system.cc) records what each
// sync made durable instead of asking the disk: for a file, its length then
// (its bytes are kept alive through a hard link, so a later rename or
// removal cannot take them away) and, for every page it overwrites or cuts
// away within that length before its next sync, the page as it was; for a
// directory, its entries then.
// `cut_at(n)` makes the power fail during the n-th sync, which does not
// count, nor does anything after it; the process carries on unaware, as it
// would until the lights went out. `power_off` then rebuilds the tree from what
// was durable: every directory as of its last sync, every file as it stood
// when the power failed cut to its durable length, with the unsynced tail
// dropped, partly kept or kept with one page zeroed, and its overwritten
// pages back as they were, partly so or all but one (a disk writes pages in
// any order).
//
// `kill_at(n)` makes the process die during the n-th sync instead: that
// sync does not happen, and until `revive` every change under the tree
// fails with EIO and changes nothing, so the files stand as the killed
// process left them in the page cache, synced or not. A test lets the dead
// process's objects go, revives, and opens the store again before (or
// without) the power cut.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>

namespace zelkor::testing {

enum class PowerLossTail : uint8_t {
  Drop,         // only the synced bytes survive; an unsynced cut is undone
  KeepPrefix,   // a random prefix of the unsynced bytes survives too, and of
                // the overwritten pages a random prefix keeps the new bytes
  ZeroOnePage,  // the unsynced bytes survive but one 4 KiB page of them, after
                // the page where they start, is zeros; every overwritten page
                // but one random page keeps the new bytes
};

class PowerLoss {
 public:
  // Watches `root` (which must exist and is taken as durable as it stands);
  // `shadow` is an empty directory on the same file system for the links.
  PowerLoss(std::filesystem::path root, std::filesystem::path shadow);
  ~PowerLoss();
  PowerLoss(const PowerLoss&) = delete;
  PowerLoss& operator=(const PowerLoss&) = delete;

  // The power fails during the n-th further sync under the root (n >= 1).
  void cut_at(uint64_t n);
  // Whether the power has failed.
  bool cut() const;
  // Syncs under the root so far.
  uint64_t syncs() const;

  // The process dies during the n-th further sync under the root (n >= 1).
  void kill_at(uint64_t n);
  // Whether the process has died.
  bool dead() const;
  // A new process: changes under the root go through again. What the dead
  // one wrote is still there, durable only where it was synced.
  void revive();

  // Replaces the tree by what a power cut leaves of it. With
  // `keep_unsynced_entries`, each directory entry changed since its
  // directory's last sync keeps its new state or loses it at random (as
  // file systems may write some directory changes early); else every such
  // change is undone. Nothing under the root may be open. Afterwards the
  // tree as it stands is durable again and the power is back on.
  void power_off(std::mt19937_64& rng, PowerLossTail tail, bool keep_unsynced_entries);

  // What the test file system does with a sync.
  enum class Sync : uint8_t {
    Unwatched,  // outside the tree: a real sync
    Recorded,   // recorded (or ignored after the cut); report success
    Dead,       // the process is dead: fail it
  };
  // Called by the test file system on every sync of the file or directory
  // `path`.
  static Sync note_sync(const std::filesystem::path& path, bool directory);
  // Called by the test file system before it changes the bytes of the file
  // `path` from `offset` on (`length` bytes, or all of them up to its
  // durable length for a truncation). False when the process is dead and
  // the change must fail; otherwise the pages the change overwrites within
  // the file's durable length have been kept as they were.
  static bool note_change(const std::filesystem::path& path, uint64_t offset, std::optional<uint64_t> length);
  // False when `path` lies under the tree and the process is dead: a
  // creation, rename or removal there must fail.
  static bool alive(const std::filesystem::path& path);
};

}  // namespace zelkor::testing
