#pragma once
// What one Python `zelkor` instance owns: the kernel over the opened store,
// the index maintainer and the index checkpoint path. Plain C++; the class
// in module.cc holds one behind each instance.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "index/index_maintainer.h"
#include "kernel/kernel.h"
#include "model/error.h"
#include "storage/base/format.h"

namespace zelkor::python {

class Store {
 public:
  // Opens the storage engine on `path`, the kernel over it, and the indexes
  // from the checkpoint checkpoint_path(D) or, when it cannot be used,
  // afresh from the whole journal; D is the database directory as the
  // engine resolved it at open (absolute, links followed, no "." or ".."),
  // so every spelling of one store shares one checkpoint. On failure
  // whatever was opened is released, in reverse order, before the error is
  // returned.
  static model::Result<std::unique_ptr<Store>> open(const std::string& path, uint64_t salt);

  // The index checkpoint of the store in the resolved directory `path`:
  // the path without trailing slashes, followed by ".ckpt" (beside the
  // store, never inside it).
  static std::string checkpoint_path(std::string_view path);

  // Gives the maintainer up to kReleaseSettle to reach the journal head
  // (not while a batch fails), stops it, writes the index checkpoint (its
  // failure is not reported: the next open replays from the previous one;
  // not written at all, with a "zelkor-v2: " line on standard error, once
  // the store's directory no longer stands where it was opened, as its
  // checkpoint would then land beside whatever stands there now; a move
  // while it is written undoes what it had changed beside the old name),
  // then drops the kernel and the maintainer; the store closes and frees
  // its LOCK file with the last kernel handle. Only the first call does
  // anything; it may throw what the C++ runtime throws (std::bad_alloc,
  // std::system_error).
  void release();
  // release(), swallowing what it throws.
  ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // REQUIRES: release() not called.
  const kernel::Kernel& kernel() const { return *kernel_; }

  // How long a search (find_similar, a statement ranking by BM25) gives
  // the maintainer to catch up first.
  static constexpr std::chrono::milliseconds kSearchSettle{2000};
  // How much of that wait a caller holding the interpreter lock spends
  // holding it. Held, the wait also holds back the writers, so that the
  // indexes keep up and searches beside a writer stay short: most pieces
  // of writes go in within this. A piece of many long vectors, more so
  // beside busy searches, would stand the whole program still for tens of
  // milliseconds; past this the wait goes on with the lock released.
  static constexpr std::chrono::milliseconds kSearchSettleHeld{20};
  // How long a release gives the maintainer to reach the journal head
  // before it writes the index checkpoint.
  static constexpr std::chrono::milliseconds kReleaseSettle{2000};

  // Gives the maintainer up to `timeout` to reach the journal head seen on
  // entry, unless it reports a failed batch. Never fails. A caller holding
  // the interpreter lock waits only while the maintainer can move without
  // searches letting go of its guard, and for at most kSearchSettleHeld:
  // what is left of the wait is returned, for finish_settle once the lock
  // is released. No part of it waits for another search: once the piece it
  // needs has waited the guard's long-hold bound for searches to let go,
  // the search answers at the state the indexes hold, its lag reported.
  std::optional<index::IndexMaintainer::HeadWait> settle(std::chrono::milliseconds timeout) const;
  // The rest of a settle's wait (nothing for none). Never fails.
  void finish_settle(const std::optional<index::IndexMaintainer::HeadWait>& rest) const;
  // Waits until the maintainer has reached the journal head seen on entry:
  // INDEX_LAG_EXCEEDED after `timeout`.
  model::Result<void> wait_caught_up(std::chrono::milliseconds timeout) const;

  // Serialises index declarations on this instance: listing, creating or
  // rebuilding, waiting and analysing happen under it.
  std::mutex& declarations() const { return declarations_; }

 private:
  Store(std::string checkpoint_path, std::optional<storage::OpenedDirectory> directory, kernel::Kernel kernel,
        std::shared_ptr<index::IndexMaintainer> maintainer);

  std::string checkpoint_path_;
  // The store's directory as found once its lock was held; none when it
  // could not be read, and then no checkpoint is written.
  std::optional<storage::OpenedDirectory> directory_;
  std::optional<kernel::Kernel> kernel_;  // none once released
  std::shared_ptr<index::IndexMaintainer> maintainer_;
  mutable std::mutex declarations_;
};

}  // namespace zelkor::python
