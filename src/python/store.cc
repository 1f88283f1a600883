#include "index/index_layer.h"
#include "python/store.h"

#include <filesystem>
#include <future>
#include <system_error>
#include <type_traits>

#include "common/heap.h"
#include "index/checkpoint_water.h"
#include "index/hnsw_vector_index.h"
#include "index/index_maintainer.h"
#include "index/quarlen_text_index.h"
#include "kernel/clock.h"
#include "query/storage_opener.h"

namespace zelkor::python {
namespace {

using index::IndexMaintainer;

// The indexes of a checkpoint, loaded on threads of their own while the
// store and the kernel open (only the water mark's binding to the journal
// needs the kernel). Started once the store's lock is held, so nothing
// else writes the checkpoint meanwhile.
class CheckpointLoad {
 public:
  explicit CheckpointLoad(const std::filesystem::path& dir) {
    // A checkpoint without a water mark is not loaded at all.
    auto water = index::checkpoint_water(dir);
    if (!water || !*water) return;
    vectors_ = start([dir] { return index::HnswVectorIndex::load(dir / "vectors"); });
    text_ = start([dir] { return index::QuarlenTextIndex::load(dir / "text"); });
  }

  // Both indexes, or nothing when either failed to load or was not loaded.
  std::optional<std::pair<std::shared_ptr<index::HnswVectorIndex>, std::shared_ptr<index::QuarlenTextIndex>>> take() {
    if (!vectors_.valid() || !text_.valid()) return std::nullopt;
    auto vectors = vectors_.get();
    auto text = text_.get();
    if (!vectors || !text) return std::nullopt;
    return std::pair{std::move(*vectors), std::move(*text)};
  }

 private:
  // The load on a thread of its own, or here when no thread can be had.
  template <class Load>
  static std::future<std::invoke_result_t<Load>> start(Load load) {
    try {
      return std::async(std::launch::async, load);
    } catch (const std::system_error&) {
      std::promise<std::invoke_result_t<Load>> done;
      done.set_value(load());
      return done.get_future();
    }
  }

  std::future<model::Result<std::shared_ptr<index::HnswVectorIndex>>> vectors_;
  std::future<model::Result<std::shared_ptr<index::QuarlenTextIndex>>> text_;
};

// Starts the maintainer from the checkpoint in `dir` when it can be used:
// it has a water mark bound to this store's journal, both indexes load, and
// the start from them works.
// Anything less is no checkpoint at all: the checkpoint is a cache, so the
// maintainer then starts from new indexes and the whole journal.
model::Result<std::shared_ptr<IndexMaintainer>> start_indexes(const kernel::Kernel& kernel,
                                                              const std::filesystem::path& dir,
                                                              CheckpointLoad& load) {
  auto water = index::bound_checkpoint_water(dir, kernel.repository());
  if (water && *water) {
    if (auto loaded = load.take()) {
      auto started =
          IndexMaintainer::start_at(kernel, std::move(loaded->first), std::move(loaded->second), **water, dir);
      if (started) return started;
    }
  }
  auto text = ZK_TRY(index::QuarlenTextIndex::make());
  return IndexMaintainer::start_at(kernel, std::make_shared<index::HnswVectorIndex>(), std::move(text), std::nullopt,
                                   std::nullopt);
}

}  // namespace

Store::Store(std::string checkpoint_path, kernel::Kernel kernel, std::shared_ptr<index::IndexMaintainer> maintainer)
    : checkpoint_path_(std::move(checkpoint_path)), kernel_(std::move(kernel)), maintainer_(std::move(maintainer)) {}

model::Result<std::unique_ptr<Store>> Store::open(const std::string& path, uint64_t salt) {
  common::keep_large_blocks_off_the_heap();
  std::string checkpoint_path = path + ".ckpt";
  std::optional<CheckpointLoad> load;
  auto opened = ZK_TRY(query::open_storage(path, [&] { load.emplace(checkpoint_path); }));
  // The administration handle is not offered to Python: it is released here
  // unused, and the engine lives on through the kernel's handle.
  opened.admin.reset();
  // Started by the open once the lock was held; here only should an open
  // ever succeed without calling back.
  if (!load) load.emplace(checkpoint_path);
  auto kernel = ZK_TRY(kernel::Kernel::open(std::move(opened.engine), std::make_shared<kernel::SystemClock>(), salt,
                                            index::index_layer()));
  auto maintainer = ZK_TRY(start_indexes(kernel, checkpoint_path, *load));
  kernel.attach_indexes(maintainer);
  return std::unique_ptr<Store>(new Store(std::move(checkpoint_path), std::move(kernel), std::move(maintainer)));
}

void Store::release() {
  if (!kernel_) return;
  // The thread stops before the indexes are written, so the water mark is
  // exactly what they hold.
  (void)maintainer_->stop();
  (void)maintainer_->checkpoint(*kernel_, checkpoint_path_);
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

void Store::settle(std::chrono::milliseconds timeout) const {
  auto status = maintainer_->status(*kernel_);
  if (status && status->last_error) return;
  (void)maintainer_->wait_caught_up(*kernel_, timeout);
}

model::Result<void> Store::wait_caught_up(std::chrono::milliseconds timeout) const {
  return maintainer_->wait_caught_up(*kernel_, timeout);
}

}  // namespace zelkor::python
