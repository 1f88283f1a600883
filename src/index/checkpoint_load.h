#pragma once
// Starting the indexes at open: from the index checkpoint beside the
// database when it can be used, else from new indexes and the whole
// journal. The checkpoint is a cache: whatever is wrong with it (no water
// mark, a water mark not bound to this store's journal, any file that is
// not the one this checkpoint wrote, an index that does not load, a start
// from it that fails) only costs the replay of the whole journal.

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "index/hnsw_vector_index.h"
#include "index/index_maintainer.h"
#include "index/quarlen_text_index.h"
#include "kernel/kernel.h"

namespace zelkor::index {

// The checks and loads of a checkpoint, run on threads of their own while
// the store and the kernel open (only the water mark's binding to the
// journal needs the kernel). The caller holds the store's lock, so nothing
// writes the checkpoint meanwhile.
class CheckpointLoad {
 public:
  // Begins checking every file of the checkpoint a start reads for D
  // (`checkpoint_to_read`) against its digest list and loading its vector
  // and text indexes; nothing when it has no water mark.
  explicit CheckpointLoad(const std::filesystem::path& dir);

  // Waits for the checks and loads. Both indexes when every file matched
  // its digest, both loaded and the text index holds every KOID that has
  // a vector; nullopt otherwise. Once only.
  std::optional<std::pair<std::shared_ptr<HnswVectorIndex>, std::shared_ptr<QuarlenTextIndex>>> take();

 private:
  // Set once the digest check's answer no longer matters.
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
  std::future<std::optional<std::string>> mismatch_;
  std::future<model::Result<std::shared_ptr<HnswVectorIndex>>> vectors_;
  std::future<model::Result<std::shared_ptr<QuarlenTextIndex>>> text_;
};

// Starts the maintainer from the checkpoint a start reads for `dir` (D, or
// its aside copy while D has none) when it can be used:
// its water mark is bound to `kernel`'s journal, `load` gave both indexes,
// and the start from them works. Otherwise from new indexes and the whole
// journal; only that start's error is returned.
model::Result<std::shared_ptr<IndexMaintainer>> start_indexes(const kernel::Kernel& kernel,
                                                              const std::filesystem::path& dir, CheckpointLoad& load);

}  // namespace zelkor::index
