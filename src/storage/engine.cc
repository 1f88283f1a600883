/*
 * Connects the storage interface to Db and supplies slower defaults for engines that offer only
 * the basic reads. The defaults build ranges and predecessor lookups out of a full prefix scan,
 * and ordered reads out of get_many. ZelkorStorageEngineV2 overrides them with direct Db calls,
 * whose results pass through one helper that converts format errors into store errors.
 */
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
  // A void result has no value to move out, so that case must be split off at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}
}  // namespace

model::Result<void> StorageEngine::scan_each(BytesView prefix,
                                             const std::function<void(BytesView key, BytesView value)>& visit) {
  auto all = scan(prefix);
  if (!all) return std::unexpected(std::move(all).error());
  // The pairs stay owned by the local result for the whole loop, which keeps the views valid
  // during each visit. The visitor first runs after the complete scan has succeeded, so a failed
  // scan delivers nothing.
  for (const auto& [key, value] : *all) visit(key, value);
  return {};
}

namespace {

// Over get_many, for engines without a walk of their own.
class ManyReads final : public OrderedReads {
 public:
  // Holds a plain reference, so the engine must outlive the reader.
  explicit ManyReads(StorageEngine& store) : store_(store) {}
  model::Result<std::span<const std::optional<BytesView>>> get(std::span<const BytesView> keys) override {
    // get_many wants owned keys, so the caller's views are copied; the member vector lets its
    // storage be reused between batches.
    keys_.assign(keys.begin(), keys.end());
    values_ = ZK_TRY(store_.get_many(keys_));
    // Every slot starts as absent, which also clears the answers of the previous call. A stored
    // empty value still becomes a present, empty view, distinct from a missing key.
    views_.assign(values_.size(), std::nullopt);
    for (size_t i = 0; i < values_.size(); ++i) {
      // The view points into values_, which is why the answers last only until the next call
      // replaces that vector.
      if (values_[i]) views_[i].emplace(*values_[i]);
    }
    return std::span<const std::optional<BytesView>>(views_);
  }

 private:
  StorageEngine& store_;
  std::vector<Bytes> keys_;
  std::vector<std::optional<Bytes>> values_;
  std::vector<std::optional<BytesView>> views_;
};

// Over the engine's own reader.
class DbReads final : public OrderedReads {
 public:
  explicit DbReads(Db::OrderedReader reader) : reader_(std::move(reader)) {}
  model::Result<std::span<const std::optional<BytesView>>> get(std::span<const BytesView> keys) override {
    return mapped(reader_.get(keys));
  }

 private:
  Db::OrderedReader reader_;
};

}  // namespace

std::unique_ptr<OrderedReads> StorageEngine::ordered_reads() { return std::make_unique<ManyReads>(*this); }

model::Result<std::vector<KeyValue>> StorageEngine::scan_from(BytesView prefix, BytesView start) {
  auto all = scan(prefix);
  if (!all) return all;
  std::erase_if(*all, [&](const KeyValue& kv) { return BytesView(kv.first) < start; });
  return all;
}

model::Result<std::vector<KeyValue>> StorageEngine::scan_first(BytesView prefix, BytesView start, size_t limit) {
  auto rows = scan_from(prefix, start);
  // The size test matters because resize would otherwise pad a short result with empty pairs: 5
  // rows with limit 3 become 3, while 2 rows stay 2. An error skips the test and is returned as it
  // is.
  if (rows && rows->size() > limit) rows->resize(limit);
  return rows;
}

model::Result<std::optional<KeyValue>> StorageEngine::predecessor(BytesView prefix, BytesView bound) {
  auto all = scan(prefix);
  if (!all) return std::unexpected(std::move(all).error());
  // The scan is ascending, so walking from the back makes the first key not above the bound the
  // greatest one. With keys a1, a3, a5 and bound a4, a5 is passed over and a3 is returned.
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
// Defined here, where db.h makes Db complete; the header only forward-declares it, and unique_ptr
// cannot delete an incomplete type.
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

model::Result<void> ZelkorStorageEngineV2::scan_each(
    BytesView prefix, const std::function<void(BytesView key, BytesView value)>& visit) {
  return mapped(db_->scan_each(prefix, visit));
}

std::unique_ptr<OrderedReads> ZelkorStorageEngineV2::ordered_reads() {
  return std::make_unique<DbReads>(db_->ordered_reader());
}

model::Result<std::vector<KeyValue>> ZelkorStorageEngineV2::scan_from(BytesView prefix, BytesView start) {
  // No explicit upper end is given, so the prefix alone closes the range.
  return mapped(db_->scan_range(prefix, start, std::nullopt));
}

model::Result<std::vector<KeyValue>> ZelkorStorageEngineV2::scan_first(BytesView prefix, BytesView start,
                                                                       size_t limit) {
  return mapped(db_->scan_first(prefix, start, limit));
}

model::Result<std::optional<KeyValue>> ZelkorStorageEngineV2::predecessor(BytesView prefix, BytesView bound) {
  return mapped(db_->predecessor(prefix, bound));
}

model::Result<void> ZelkorStorageEngineV2::write_batch(const WriteBatch& batch) {
  if (batch.empty()) return {};
  // One frame, one sequence number: within it the memtable keeps the later
  // of two operations on a key, so staging order decides.
  std::vector<Op> ops;
  ops.reserve(batch.size());
  for (const auto& op : batch.ops()) {
    // Keys and values are copied because the batch is const, so the caller still holds it intact
    // after a failure. The unqualified Op is the engine's own type, not WriteBatch::Op.
    ops.push_back(op.kind == WriteBatch::Kind::Put ? Op::put(op.key, op.value) : Op::del(op.key));
  }
  auto r = db_->write(std::move(ops));
  if (!r) return std::unexpected(to_store_error(r.error()));
  return {};
}

}  // namespace zelkor::storage
