#include "index/checkpoint_load.h"

#include <system_error>
#include <type_traits>

#include "index/checkpoint_digests.h"
#include "index/checkpoint_water.h"
#include "index/index_checkpoint.h"

namespace zelkor::index {

namespace {

// `work` on a thread of its own, or here when no thread can be had.
template <class Work>
std::future<std::invoke_result_t<Work>> begin(Work work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    std::promise<std::invoke_result_t<Work>> done;
    done.set_value(work());
    return done.get_future();
  }
}

}  // namespace

CheckpointLoad::CheckpointLoad(const std::filesystem::path& checkpoint) {
  const std::filesystem::path dir = checkpoint_to_read(checkpoint);
  auto water = checkpoint_water(dir);
  if (!water || !*water) return;
  mismatch_ = begin([dir, abandoned = abandoned_] { return checkpoint_files_mismatch(dir, abandoned.get()); });
  vectors_ = begin([dir] { return HnswVectorIndex::load(dir / "vectors"); });
  text_ = begin([dir] { return QuarlenTextIndex::load(dir / "text"); });
}

std::optional<std::pair<std::shared_ptr<HnswVectorIndex>, std::shared_ptr<QuarlenTextIndex>>> CheckpointLoad::take() {
  if (!mismatch_.valid() || !vectors_.valid() || !text_.valid()) return std::nullopt;
  // Every future is waited for, so no load outlives the call. A load that
  // failed decides alone: the check of every file's digest, which reads
  // them all, is then cut short.
  auto vectors = vectors_.get();
  auto text = text_.get();
  if (!vectors || !text) abandoned_->store(true);
  const auto mismatch = mismatch_.get();
  if (mismatch || !vectors || !text) return std::nullopt;
  // Two counts of the same objects. The checkpoint writes one text
  // document per KOID: more documents than KOIDs (the segments of two
  // checkpoints listed together) would count objects twice in every score.
  // And every object with a vector has a text document as well: a text
  // index without some of them (a meta.json that lists no segment, or the
  // segments of another checkpoint) is not the one written beside these
  // vectors.
  if ((*text)->loaded_documents() != (*text)->len()) return std::nullopt;
  if (!(*text)->indexes_all((*vectors)->entry_koids())) return std::nullopt;
  return std::pair{std::move(*vectors), std::move(*text)};
}

model::Result<std::shared_ptr<IndexMaintainer>> start_indexes(const kernel::Kernel& kernel,
                                                              const std::filesystem::path& checkpoint,
                                                              CheckpointLoad& load) {
  // The caller holds the store's lock: nothing moves the checkpoint since
  // the load chose it.
  const std::filesystem::path dir = checkpoint_to_read(checkpoint);
  auto water = bound_checkpoint_water(dir, kernel.repository());
  auto loaded = load.take();
  if (water && *water && loaded) {
    loaded->first->use_tuning(kernel.shared_tuning());
    auto started = IndexMaintainer::start_at(kernel, std::move(loaded->first), std::move(loaded->second), **water, dir);
    if (started) return started;
  }
  auto text = ZK_TRY(QuarlenTextIndex::make());
  auto vectors = std::make_shared<HnswVectorIndex>();
  vectors->use_tuning(kernel.shared_tuning());
  return IndexMaintainer::start_at(kernel, std::move(vectors), std::move(text), std::nullopt, std::nullopt);
}

}  // namespace zelkor::index
