#pragma once
// A simulated power cut for the storage tests. While a tree is watched, the
// test executable's file system (fault_file_system.cc) records what each
// sync made durable instead of asking the disk: for a file, its length then
// (its bytes are kept alive through a hard link, so a later rename or
// removal cannot take them away); for a directory, its entries then.
// `cut_at(n)` makes the power fail during the n-th sync, which does not
// count, nor does anything after it; the process carries on unaware, as it
// would until the lights went out. `power_off` then rebuilds the tree from what
// was durable: every directory as of its last sync, every file as it stood
// when the power failed cut to its durable length, with the unsynced tail
// dropped, partly kept or kept with one page zeroed (a disk writes pages in
// any order).

#include <cstdint>
#include <filesystem>
#include <random>

namespace zelkor::testing {

enum class PowerLossTail : uint8_t {
  Drop,         // only the synced bytes survive
  KeepPrefix,   // a random prefix of the unsynced bytes survives too
  ZeroOnePage,  // the unsynced bytes survive but one 4 KiB page of them, after
                // the page where they start, is zeros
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

  // Replaces the tree by what a power cut leaves of it. With
  // `keep_unsynced_entries`, each directory entry changed since its
  // directory's last sync keeps its new state or loses it at random (as
  // file systems may write some directory changes early); else every such
  // change is undone. Nothing under the root may be open. Afterwards the
  // tree as it stands is durable again and the power is back on.
  void power_off(std::mt19937_64& rng, PowerLossTail tail, bool keep_unsynced_entries);

  // Called by the test file system on every sync of the file or directory
  // `path`: true when it lies under the watched tree, whose sync has then
  // been recorded (or ignored after the cut).
  static bool note_sync(const std::filesystem::path& path, bool directory);
};

}  // namespace zelkor::testing
