#include "index/index_layer.h"
#include "python/store.h"

#include <cstdio>

#include "common/heap.h"
#include "index/checkpoint_load.h"
#include "index/index_checkpoint.h"
#include "kernel/clock.h"
#include "query/storage_opener.h"

namespace zelkor::python {

Store::Store(std::string checkpoint_path, std::optional<storage::OpenedDirectory> directory, kernel::Kernel kernel,
             std::shared_ptr<index::IndexMaintainer> maintainer)
    : checkpoint_path_(std::move(checkpoint_path)),
      directory_(std::move(directory)),
      kernel_(std::move(kernel)),
      maintainer_(std::move(maintainer)) {}

namespace {

std::optional<storage::OpenedDirectory> opened_directory(const std::filesystem::path& directory) {
  auto opened = storage::OpenedDirectory::take(directory);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

}  // namespace

model::Result<std::unique_ptr<Store>> Store::open(const std::string& path, uint64_t salt) {
  common::keep_large_blocks_off_the_heap();
  // The checkpoint is named after the directory as the engine resolved it,
  // not as spelt here: every spelling of one store ("s/.", "./s", a link to
  // it) shares its one checkpoint beside it, and a later change of the
  // working directory does not move it.
  std::string checkpoint_path;
  std::optional<index::CheckpointLoad> load;
  std::optional<storage::OpenedDirectory> directory;
  const auto found = [&](const std::filesystem::path& locked) {
    checkpoint_path = Store::checkpoint_path(locked.native());
    directory = opened_directory(locked);
    load.emplace(checkpoint_path);
  };
  auto opened = ZK_TRY(query::open_storage(path, found));
  // The administration handle is not offered to Python: it is released here
  // unused, and the engine lives on through the kernel's handle.
  opened.admin.reset();
  // Started by the open once the lock was held; here only should an open
  // ever succeed without calling back.
  if (!load) found(opened.directory);
  auto kernel = ZK_TRY(kernel::Kernel::open(std::move(opened.engine), std::make_shared<kernel::SystemClock>(), salt,
                                            index::index_layer()));
  auto maintainer = ZK_TRY(index::start_indexes(kernel, checkpoint_path, *load));
  kernel.attach_indexes(maintainer);
  return std::unique_ptr<Store>(
      new Store(std::move(checkpoint_path), std::move(directory), std::move(kernel), std::move(maintainer)));
}

std::string Store::checkpoint_path(std::string_view path) {
  // A path of slashes alone names the root, which is no store: it keeps
  // them.
  const size_t end = path.find_last_not_of('/');
  if (end != std::string_view::npos) path = path.substr(0, end + 1);
  return std::string(path) + ".ckpt";
}

void Store::release() {
  if (!kernel_) return;
  // A checkpoint behind the journal head would have the next open replay
  // the rest and the next release, though nothing changed, write it anew:
  // the thread first gets a bounded chance to reach the head. One that
  // cannot (a failing batch) leaves the water mark where it stands.
  (void)maintainer_->catch_up(*kernel_, kReleaseSettle);
  // The thread stops before the indexes are written, so the water mark is
  // exactly what they hold. It finishes only the piece of a batch in hand,
  // so the bound above is not overrun by the rest of a long batch, which
  // the next open replays.
  (void)maintainer_->stop();
  // Beside a moved store's old name there may be another store, or the
  // folder it was moved from may be gone: the next open of the moved store
  // replays instead. A move while the checkpoint is written is found by
  // the checkpoint itself, before each of its steps. Any other failure is
  // said too: the next open replays what the checkpoint would have held.
  if (directory_) {
    const auto not_written = [](const model::KError& why) {
      std::fprintf(stderr, "zelkor-v2: index checkpoint not written: %s\n", why.message().c_str());
    };
    auto place = index::CheckpointPlace::beside(*directory_, checkpoint_path_);
    if (auto in_place = directory_->check("index checkpoint"); !in_place) {
      std::fprintf(stderr, "zelkor-v2: %s\n", in_place.error().message.c_str());
    } else if (!place) {
      not_written(place.error());
    } else if (auto written = maintainer_->checkpoint(*kernel_, *place); !written) {
      if (auto moved = directory_->check_in_parent("index checkpoint"); !moved)
        std::fprintf(stderr, "zelkor-v2: %s\n", moved.error().message.c_str());
      else
        not_written(written.error());
    }
  }
  // Last, so that no commit follows it: the next open then reads only the
  // roles, policies and catalog entries. A failure only costs that open
  // the read of every object.
  (void)kernel_->record_open_state();
  kernel_.reset();
  maintainer_.reset();
}

Store::~Store() {
  try {
    release();
  } catch (...) {
  }
}

std::optional<index::IndexMaintainer::HeadWait> Store::settle(std::chrono::milliseconds timeout) const {
  return maintainer_->wait_while_unheld(*kernel_, timeout, kSearchSettleHeld);
}

void Store::finish_settle(const std::optional<index::IndexMaintainer::HeadWait>& rest) const {
  if (rest) (void)maintainer_->finish_wait(*rest);
}

model::Result<void> Store::wait_caught_up(std::chrono::milliseconds timeout) const {
  return maintainer_->wait_caught_up(*kernel_, timeout);
}

}  // namespace zelkor::python
