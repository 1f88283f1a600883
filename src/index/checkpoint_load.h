#pragma once
// Starting the indexes at open: from the index checkpoint beside the
// database when it can be used, else from new indexes and the whole
// journal. The checkpoint is a cache: whatever is wrong with it (no water
// mark, a water mark not bound to this store's journal, any file that is
// not the one this checkpoint wrote, an index that does not load, a start
// from it that fails) only costs the replay of the whole journal.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "index/hnsw_vector_index.h"
#include "index/index_maintainer.h"
#include "index/quarlen_text_index.h"
#include "kernel/kernel.h"

namespace zelkor::index {

// How a checkpoint's two indexes are loaded from their folders; a test
// puts its own in place to see what a load is given.
struct CheckpointLoaders {
  std::function<model::Result<std::shared_ptr<HnswVectorIndex>>(const std::filesystem::path&)> vectors =
      HnswVectorIndex::load;
  std::function<model::Result<std::shared_ptr<QuarlenTextIndex>>(const std::filesystem::path&)> text =
      QuarlenTextIndex::load;
};

// The checks and loads of a checkpoint, run on threads of their own while
// the store and the kernel open (only the water mark's binding to the
// journal needs the kernel). The caller holds the store's lock, so nothing
// writes the checkpoint meanwhile.
//
// No file is loaded before it is known to be the one the digest list
// names: the names and sizes of all are compared with the list first
// (reading none of them), then each index's folder is checked against its
// digests before that index is loaded from it, the two side by side, while
// the rest (water mark, chain, property indexes) is checked beside them.
class CheckpointLoad {
 public:
  // Begins checking every file of the checkpoint a start reads for D
  // (`checkpoint_to_read`) and loading its vector and text indexes;
  // nothing when it has no water mark or a file's name or size is not
  // the listed one.
  explicit CheckpointLoad(const std::filesystem::path& dir, CheckpointLoaders loaders = {});

  // Waits for the checks and loads. Both indexes when every file matched
  // its digest, both loaded and the text index holds every KOID that has
  // a vector; nullopt otherwise. Once only.
  std::optional<std::pair<std::shared_ptr<HnswVectorIndex>, std::shared_ptr<QuarlenTextIndex>>> take();

  // Why take() gave nothing: the first fault found ("" before take(), or
  // when it gave both indexes).
  const std::string& refused() const { return refused_; }

 private:
  // What the checks and loads share: the first fault, after which the
  // other checks' answers no longer matter.
  struct Faults {
    std::atomic<bool> abandoned = false;
    std::mutex mu;
    std::string first;  // guarded by mu

    // Records `what` unless a fault came before, and stops the checks.
    void found(std::string_view what);
  };
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  std::string refused_;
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
