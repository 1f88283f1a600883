#include "index/index_checkpoint.h"

#include <fmt/format.h>

#include "index/checkpoint_digests.h"
#include "index/checkpoint_files.h"
#include "index/checkpoint_water.h"

namespace zelkor::index {

namespace {

namespace fs = std::filesystem;

model::KError store(std::string_view what, std::string_view detail) {
  return model::KError::store(fmt::format("{}: {}", what, detail));
}

}  // namespace

model::Result<void> write_checkpoint(const fs::path& dir, uint64_t water, const model::Hash256& chain,
                                     VectorIndex& vectors, TextIndex& text,
                                     std::span<const std::shared_ptr<Index>> properties) {
  const fs::path tmp = fmt::format("{}.tmp", dir.string());
  std::error_code ec;

  if (fs::exists(fs::symlink_status(tmp, ec))) {
    fs::remove_all(tmp, ec);
    if (ec) return common::fail(store("remove stale checkpoint tmp", os_text(ec.value())));
  }
  fs::create_directories(tmp, ec);
  if (ec) return common::fail(store("create checkpoint tmp", os_text(ec.value())));
  if (auto parked = checkpoint_park("water"); !parked) return parked;

  if (auto done = vectors.checkpoint(tmp / "vectors"); !done)
    return common::fail(store("checkpoint vectors", done.error().to_string()));
  if (auto parked = checkpoint_park("vectors"); !parked) return parked;

  if (auto done = text.checkpoint(tmp / "text"); !done)
    return common::fail(store("checkpoint text", done.error().to_string()));
  if (auto parked = checkpoint_park("text"); !parked) return parked;

  fs::create_directory(tmp / "properties", ec);
  if (ec) return common::fail(store("create properties checkpoint dir", os_text(ec.value())));
  for (const auto& index : properties) {
    if (auto done = index->checkpoint(tmp / "properties"); !done)
      return common::fail(store("checkpoint property index", done.error().to_string()));
    if (auto parked = checkpoint_park("properties"); !parked) return parked;
  }

  if (auto err = write_file(tmp / "water.txt", format_water(water)))
    return common::fail(store("write checkpoint water", os_text(*err)));
  if (auto err = write_file(tmp / "chain.txt", format_chain(chain)))
    return common::fail(store("write checkpoint chain", os_text(*err)));
  // Last before the marker: it covers every file above.
  ZK_CHECK(write_checkpoint_digests(tmp));
  if (auto err = write_file(tmp / "COMPLETE", "1"))
    return common::fail(store("write checkpoint complete marker", os_text(*err)));
  if (auto parked = checkpoint_park("finalize"); !parked) return parked;

  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) return common::fail(store("remove old checkpoint", os_text(ec.value())));
  }
  if (auto parked = checkpoint_park("publish"); !parked) return parked;

  fs::rename(tmp, dir, ec);
  if (ec) return common::fail(store("finalize checkpoint", os_text(ec.value())));
  return {};
}

}  // namespace zelkor::index
