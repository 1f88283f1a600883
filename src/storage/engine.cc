#include "storage/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/db.h"

namespace zelkor::storage {

model::KError to_store_error(const FormatError& e) {
  return model::KError::store(fmt::format("zelkor-v2: {}", e.display()));
}

namespace {
template <class T>
model::Result<T> mapped(Result<T>&& r) {
  if (!r) return std::unexpected(to_store_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}
}  // namespace

model::Result<std::vector<KeyValue>> StorageEngine::scan_from(BytesView prefix, BytesView start) {
  auto all = scan(prefix);
  if (!all) return all;
  std::erase_if(*all, [&](const KeyValue& kv) { return BytesView(kv.first) < start; });
  return all;
}

model::Result<std::optional<KeyValue>> StorageEngine::predecessor(BytesView prefix, BytesView bound) {
  auto all = scan(prefix);
  if (!all) return std::unexpected(std::move(all).error());
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    if (BytesView(it->first) <= bound) return std::optional<KeyValue>(std::move(*it));
  }
  return std::optional<KeyValue>();
}

model::Result<DbStats> ZelkorStorageEngineV2::storage_stats() { return db_->stats_snapshot(); }

model::Result<CompactionReport> ZelkorStorageEngineV2::storage_compact() { return mapped(db_->compact()); }

model::Result<uint64_t> ZelkorStorageEngineV2::storage_checkpoint() { return mapped(db_->checkpoint_now()); }

model::Result<SnapshotSummary> ZelkorStorageEngineV2::snapshot_to(const std::filesystem::path& target) {
  return mapped(db_->snapshot_to(target));
}

model::Result<RestoreSummary> ZelkorStorageEngineV2::restore_from(const std::filesystem::path& snapshot) {
  return mapped(db_->restore_from_dir(snapshot));
}

ZelkorStorageEngineV2::ZelkorStorageEngineV2(std::unique_ptr<Db> db) : db_(std::move(db)) {}
ZelkorStorageEngineV2::~ZelkorStorageEngineV2() = default;

model::Result<std::optional<Bytes>> ZelkorStorageEngineV2::get(BytesView key) {
  return mapped(db_->get(key));
}

model::Result<std::vector<std::optional<Bytes>>> ZelkorStorageEngineV2::get_many(std::span<const Bytes> keys) {
  return mapped(db_->get_many(keys));
}

model::Result<std::vector<KeyValue>> ZelkorStorageEngineV2::scan(BytesView prefix) {
  return mapped(db_->scan(prefix));
}

model::Result<std::vector<KeyValue>> ZelkorStorageEngineV2::scan_from(BytesView prefix, BytesView start) {
  return mapped(db_->scan_range(prefix, start, std::nullopt));
}

model::Result<std::optional<KeyValue>> ZelkorStorageEngineV2::predecessor(BytesView prefix, BytesView bound) {
  if (bound < prefix) return std::optional<KeyValue>();
  // The smallest key above the bound ends the range.
  Bytes end(bound);
  end.push_back('\0');
  auto in_range = db_->scan_range(prefix, prefix, BytesView(end));
  if (!in_range) return std::unexpected(to_store_error(in_range.error()));
  if (in_range->empty()) return std::optional<KeyValue>();
  return std::optional<KeyValue>(std::move(in_range->back()));
}

model::Result<void> ZelkorStorageEngineV2::write_batch(const WriteBatch& batch) {
  if (batch.empty()) return {};
  // One frame, one sequence number: within it the memtable keeps the later
  // of two operations on a key, so staging order decides.
  std::vector<Op> ops;
  ops.reserve(batch.size());
  for (const auto& op : batch.ops()) {
    ops.push_back(op.kind == WriteBatch::Kind::Put ? Op::put(op.key, op.value) : Op::del(op.key));
  }
  auto r = db_->write(std::move(ops));
  if (!r) return std::unexpected(to_store_error(r.error()));
  return {};
}

}  // namespace zelkor::storage
