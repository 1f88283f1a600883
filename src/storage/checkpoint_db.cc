// The engine's on-demand directory checkpoint.

#include <mutex>

#include "storage/db.h"

namespace zelkor::storage {

// Both locks are held until the checkpoint is written, so generation, directory and pinned set
// belong to one state. A failed check or write returns before the counters move.
Result<uint64_t> Db::checkpoint_now() {
  std::lock_guard appending(append_mu_);
  std::unique_lock lock(state_mu_);
  ZK_CHECK(directory_->check("directory checkpoint"));
  const CheckpointWritten written =
      ZK_TRY(write_checkpoint(directory_->handle(), state_.generation, state_.directory, state_.pinned));
  add(write_stats_->checkpoint_count, 1);
  add(write_stats_->checkpoint_us, written.elapsed_us);
  return written.generation;
}

}  // namespace zelkor::storage
