#include "query/storage_opener.h"

#include <fmt/format.h>

#include "storage/db.h"

namespace zelkor::query {

namespace fs = std::filesystem;

namespace {

storage::Config opener_config(const fs::path& path) {
  storage::Config c;
  c.path = path;
  c.group_commit_window = std::chrono::nanoseconds(0);
  c.memtable_flush_bytes = 64ull << 20;
  c.target_block_size = 16384;
  c.group_commit_max_ops = 4096;
  c.group_commit_max_bytes = 16ull << 20;
  c.block_cache_bytes = 8ull << 20;
  c.compaction_trigger = 4;
  c.compaction_ratio = 1;
  c.compaction_backpressure_bytes = 256ull << 20;
  c.compaction_target_bytes = 64ull << 20;
  c.checkpoint_log_bytes = 16ull << 20;
  c.read_trace_period = 0;
  c.background_compaction = true;
  c.wal_fail_next = false;
  c.durability = storage::DurabilityMode::PerWrite;
  return c;
}

}  // namespace

model::Result<std::shared_ptr<storage::StorageEngine>> open_engine(const fs::path& path) {
  auto opened = open_storage(path);
  if (!opened) return std::unexpected(std::move(opened).error());
  return std::move(opened->engine);
}

model::Result<OpenedStorage> open_storage(const fs::path& path,
                                          const std::function<void(const fs::path&)>& on_locked) {
  // The empty path would open the working directory's files as a store, and
  // the system calls would cut a path at a NUL and open another one.
  if (path.empty()) return std::unexpected(model::KError::store("the database path is empty"));
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(model::KError::store("the database path holds an embedded null character"));
  }
  // The checks and the open see one directory, whatever the working
  // directory becomes meanwhile; the messages name the path as passed.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(model::KError::store(fmt::format("resolve {}: {}", path.string(), ec.message())));
  // Metadata that cannot be read counts as absent: the engine's open then
  // reports whatever is really wrong.
  const fs::file_status status = fs::status(absolute, ec);
  if (!ec && fs::exists(status)) {
    if (fs::is_directory(status)) {
      // A first open stopped part way (a killed process) left no CURRENT
      // and nothing else of its own: the engine's open finishes it.
      std::error_code current_ec;
      if ((!fs::is_regular_file(fs::status(absolute / "CURRENT", current_ec)) || current_ec) &&
          !storage::holds_an_unfinished_creation(absolute)) {
        return std::unexpected(model::KError::store(
            fmt::format("{} is a directory but not an zelkor-v2 database (no CURRENT)", path.string())));
      }
    } else {
      return std::unexpected(model::KError::store(fmt::format(
          "{} is a legacy storage file — storage V2 is the only engine (launch S-02): migrate a v1 WAL with "
          "zelkor_storage_v2::migration::migrate_v1_wal, or start fresh at a new path",
          path.string())));
    }
  }
  // The path is opened as given, byte for byte: a name that is not UTF-8
  // must not be opened under a lossy rewrite of itself, which would be
  // another directory than the one just checked.
  auto db = storage::Db::open(opener_config(absolute), on_locked);
  if (!db) return std::unexpected(storage::to_store_error(db.error()));
  fs::path directory = (*db)->config().path;
  auto adapter = std::make_shared<storage::ZelkorStorageEngineV2>(std::move(*db));
  return OpenedStorage{adapter, adapter, std::move(directory)};
}

}  // namespace zelkor::query
