#include "index/index_layer.h"
#include "python/store.h"

#include <filesystem>

#include "index/checkpoint_water.h"
#include "index/hnsw_vector_index.h"
#include "index/index_maintainer.h"
#include "index/quarlen_text_index.h"
#include "kernel/clock.h"
#include "query/storage_opener.h"

namespace zelkor::python {
namespace {

using index::IndexMaintainer;

// Starts the maintainer from the checkpoint in `dir` when it can be used:
// it has a water mark bound to this store's journal, both indexes load, and
// the start from them works.
// Anything less is no checkpoint at all: the checkpoint is a cache, so the
// maintainer then starts from new indexes and the whole journal.
model::Result<std::shared_ptr<IndexMaintainer>> start_indexes(const kernel::Kernel& kernel,
                                                              const std::filesystem::path& dir) {
  auto water = index::bound_checkpoint_water(dir, kernel.repository());
  if (water && *water) {
    auto vectors = index::HnswVectorIndex::load(dir / "vectors");
    auto text = index::QuarlenTextIndex::load(dir / "text");
    if (vectors && text) {
      auto started = IndexMaintainer::start_at(kernel, std::move(*vectors), std::move(*text), **water, dir);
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
  // The administration handle is not offered to Python: it is released here
  // unused, and the engine lives on through the kernel's handle.
  auto opened = ZK_TRY(query::open_storage(path));
  opened.admin.reset();
  auto kernel = ZK_TRY(kernel::Kernel::open(std::move(opened.engine), std::make_shared<kernel::SystemClock>(), salt, index::index_layer()));
  std::string checkpoint_path = path + ".ckpt";
  auto maintainer = ZK_TRY(start_indexes(kernel, checkpoint_path));
  kernel.attach_indexes(maintainer);
  return std::unique_ptr<Store>(new Store(std::move(checkpoint_path), std::move(kernel), std::move(maintainer)));
}

void Store::release() {
  if (!kernel_) return;
  // The thread stops before the indexes are written, so the water mark is
  // exactly what they hold.
  (void)maintainer_->stop();
  (void)maintainer_->checkpoint(*kernel_, checkpoint_path_);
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
