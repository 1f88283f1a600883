#include "index/checkpoint_load.h"

#include <fmt/format.h>

#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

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

// The listed files under `prefix`; for "", those in neither index's
// folder.
std::vector<FileDigest> files_under(const std::vector<FileDigest>& listed, std::string_view prefix) {
  std::vector<FileDigest> out;
  for (const FileDigest& f : listed) {
    const bool in_an_index = f.path.starts_with("vectors/") || f.path.starts_with("text/");
    if (prefix.empty() ? !in_an_index : f.path.starts_with(prefix)) out.push_back(f);
  }
  return out;
}

// Checks `files` under `dir`, then loads `folder` of it with `load`. A
// fault of either tells the other tasks to stop checking. A load that runs
// out of memory fails as any other load does: the journal is replayed.
template <class Load, class Faults>
auto check_then_load(std::filesystem::path dir, std::vector<FileDigest> files, std::string folder, Load load,
                     std::shared_ptr<Faults> faults) {
  return [dir = std::move(dir), files = std::move(files), folder = std::move(folder), load = std::move(load),
          faults = std::move(faults)]() -> std::invoke_result_t<Load, const std::filesystem::path&> {
    if (auto mismatch = checkpoint_digests_mismatch(dir, files, &faults->abandoned)) {
      faults->found(*mismatch);
      return common::fail(model::KError::store(std::move(*mismatch)));
    }
    std::invoke_result_t<Load, const std::filesystem::path&> loaded = common::fail(model::KError::store(""));
    try {
      loaded = load(dir / folder);
    } catch (const std::bad_alloc&) {
      loaded = common::fail(model::KError::store(fmt::format("load {}: out of memory", folder)));
    }
    if (!loaded) faults->found(loaded.error().to_string());
    return loaded;
  };
}

}  // namespace

void CheckpointLoad::Faults::found(std::string_view what) {
  {
    std::lock_guard lock(mu);
    if (first.empty()) first = what;
  }
  abandoned.store(true);
}

CheckpointLoad::CheckpointLoad(const std::filesystem::path& checkpoint, CheckpointLoaders loaders) {
  const std::filesystem::path dir = checkpoint_to_read(checkpoint);
  auto water = checkpoint_water(dir);
  if (!water || !*water) return;
  // Names and sizes first: a file grown or cut is refused before a byte of
  // any file is read.
  auto listed = checkpoint_listing(dir);
  if (!listed) {
    refused_ = std::move(listed.error());
    return;
  }
  mismatch_ = begin([dir, files = files_under(*listed, ""), faults = faults_] {
    auto mismatch = checkpoint_digests_mismatch(dir, files, &faults->abandoned);
    if (mismatch) faults->found(*mismatch);
    return mismatch;
  });
  vectors_ =
      begin(check_then_load(dir, files_under(*listed, "vectors/"), "vectors", std::move(loaders.vectors), faults_));
  text_ = begin(check_then_load(dir, files_under(*listed, "text/"), "text", std::move(loaders.text), faults_));
}

std::optional<std::pair<std::shared_ptr<HnswVectorIndex>, std::shared_ptr<QuarlenTextIndex>>> CheckpointLoad::take() {
  if (!mismatch_.valid() || !vectors_.valid() || !text_.valid()) return std::nullopt;
  // Every future is waited for, so no load outlives the call.
  auto vectors = vectors_.get();
  auto text = text_.get();
  const auto mismatch = mismatch_.get();
  if (mismatch || !vectors || !text) {
    // Each task records its fault before it returns.
    std::lock_guard lock(faults_->mu);
    refused_ = faults_->first;
    return std::nullopt;
  }
  // Two counts of the same objects. The checkpoint writes one text
  // document per KOID: more documents than KOIDs (the segments of two
  // checkpoints listed together) would count objects twice in every score.
  // And every object with a vector has a text document as well: a text
  // index without some of them (a meta.json that lists no segment, or the
  // segments of another checkpoint) is not the one written beside these
  // vectors.
  if ((*text)->loaded_documents() != (*text)->len() || !(*text)->indexes_all((*vectors)->entry_koids())) {
    refused_ = "the text index does not cover the vector index's objects";
    return std::nullopt;
  }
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
