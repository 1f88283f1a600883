#pragma once
// Stores for the kernel tests: a real engine in a temporary directory, and a
// wrapper around one that fails the reads or the writes on request, so a
// test can see a store failure reach the caller unchanged.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "model/koid.h"
#include "storage/db.h"
#include "storage/engine.h"
#include "support/temp_dir.h"

namespace zelkor::kernel::testing {

using common::Bytes;
using common::BytesView;
using storage::KeyValue;

// A small engine: memtables flush every few kilobytes, no background
// compaction.
inline std::shared_ptr<storage::ZelkorStorageEngineV2> open_test_store(const std::filesystem::path& dir,
                                                                       uint64_t memtable_bytes = 4096,
                                                                       uint64_t block_bytes = 512) {
  storage::Config c;
  c.path = dir;
  c.memtable_flush_bytes = memtable_bytes;
  c.target_block_size = block_bytes;
  c.block_cache_bytes = 64 << 10;
  c.background_compaction = false;
  c.compaction_trigger = 0;
  auto db = storage::Db::open(c);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
  if (!db) return nullptr;
  return std::make_shared<storage::ZelkorStorageEngineV2>(std::move(*db));
}

// Passes everything to `inner` unless told to fail: then every read, or
// every write_batch, returns `error` and touches nothing.
class FaultyStore final : public storage::StorageEngine {
 public:
  explicit FaultyStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}

  model::KError error = model::KError::store("zelkor-v2: io: injected read failure");
  bool fail_reads = false;
  bool fail_writes = false;
  int batches_written = 0;

  model::Result<std::optional<Bytes>> get(BytesView key) override {
    if (fail_reads) return std::unexpected(error);
    return inner_->get(key);
  }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    if (fail_reads) return std::unexpected(error);
    return inner_->get_many(keys);
  }
  model::Result<std::vector<KeyValue>> scan(BytesView prefix) override {
    if (fail_reads) return std::unexpected(error);
    return inner_->scan(prefix);
  }
  model::Result<std::vector<KeyValue>> scan_from(BytesView prefix, BytesView start) override {
    if (fail_reads) return std::unexpected(error);
    return inner_->scan_from(prefix, start);
  }
  model::Result<std::optional<KeyValue>> predecessor(BytesView prefix, BytesView bound) override {
    if (fail_reads) return std::unexpected(error);
    return inner_->predecessor(prefix, bound);
  }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override {
    if (fail_writes) return std::unexpected(error);
    ++batches_written;
    return inner_->write_batch(batch);
  }

 private:
  std::shared_ptr<storage::StorageEngine> inner_;
};

// Passes everything to `inner`, but fails the writes made by a thread while
// its `failing` is set: before the batch reaches the store (`Before`), or
// after (`After`), as a write that failed once written.
class WriteFailingStore final : public storage::StorageEngine {
 public:
  enum class Fail { No, Before, After };
  explicit WriteFailingStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}
  static inline thread_local Fail failing = Fail::No;

  model::Result<std::optional<Bytes>> get(BytesView key) override { return inner_->get(key); }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    return inner_->get_many(keys);
  }
  model::Result<std::vector<KeyValue>> scan(BytesView prefix) override { return inner_->scan(prefix); }
  model::Result<void> scan_each(BytesView prefix,
                                const std::function<void(BytesView key, BytesView value)>& visit) override {
    return inner_->scan_each(prefix, visit);
  }
  std::unique_ptr<storage::OrderedReads> ordered_reads() override { return inner_->ordered_reads(); }
  model::Result<std::vector<KeyValue>> scan_from(BytesView prefix, BytesView start) override {
    return inner_->scan_from(prefix, start);
  }
  model::Result<std::optional<KeyValue>> predecessor(BytesView prefix, BytesView bound) override {
    return inner_->predecessor(prefix, bound);
  }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override {
    const model::KError error = model::KError::store("zelkor-v2: io: injected write failure");
    if (failing == Fail::Before) return std::unexpected(error);
    ZK_CHECK(inner_->write_batch(batch));
    if (failing == Fail::After) return std::unexpected(error);
    return {};
  }

 private:
  std::shared_ptr<storage::StorageEngine> inner_;
};

// Passes everything to `inner`, but once armed holds the next write_batch,
// before it reaches the store, until released: a commit stopped between
// taking its stamp and writing its rows.
class HeldWriteStore final : public storage::StorageEngine {
 public:
  explicit HeldWriteStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}

  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // Returns once the armed write is held.
  void wait_held() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

  model::Result<std::optional<Bytes>> get(BytesView key) override { return inner_->get(key); }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    return inner_->get_many(keys);
  }
  model::Result<std::vector<KeyValue>> scan(BytesView prefix) override { return inner_->scan(prefix); }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override {
    {
      std::unique_lock lock(mu_);
      if (armed_) {
        armed_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return inner_->write_batch(batch);
  }

 private:
  std::shared_ptr<storage::StorageEngine> inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;     // GUARDED_BY(mu_)
  bool held_ = false;      // GUARDED_BY(mu_)
  bool released_ = false;  // GUARDED_BY(mu_)
};

// Fails scans on request; point reads and writes go through, so a commit
// succeeds while a listing of every head (a roles reload, a uniqueness
// check) fails.
class ScanFailingStore final : public storage::StorageEngine {
 public:
  explicit ScanFailingStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> fail_scans{false};
  std::atomic<bool> fail_writes{false};  // a batch fails unwritten
  // While set, a read of any row keyed by this KOID fails (set it while no
  // other thread reads).
  std::optional<model::KOID> fail_reads_of;

  model::Result<std::optional<Bytes>> get(BytesView key) override {
    if (failing(key)) return std::unexpected(model::KError::store("zelkor-v2: io: injected read failure"));
    return inner_->get(key);
  }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    for (const auto& key : keys) {
      if (failing(key)) return std::unexpected(model::KError::store("zelkor-v2: io: injected read failure"));
    }
    return inner_->get_many(keys);
  }
  model::Result<std::vector<KeyValue>> scan(BytesView prefix) override {
    if (fail_scans) return std::unexpected(model::KError::store("zelkor-v2: io: injected scan failure"));
    return inner_->scan(prefix);
  }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override {
    if (fail_writes) return std::unexpected(model::KError::store("zelkor-v2: io: injected write failure"));
    return inner_->write_batch(batch);
  }

 private:
  bool failing(BytesView key) const {
    if (!fail_reads_of) return false;
    const std::string_view id(reinterpret_cast<const char*>(fail_reads_of->bytes.data()),
                              fail_reads_of->bytes.size());
    return std::string_view(key.data(), key.size()).find(id) != std::string_view::npos;
  }

  std::shared_ptr<storage::StorageEngine> inner_;
};

// Passes everything to `inner` and counts the reads of version rows (keys
// under "ko/"): what a search pays per object it reads; and the head rows
// that scans hand out.
class CountingStore final : public storage::StorageEngine {
 public:
  explicit CountingStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}
  std::atomic<uint64_t> version_reads{0};
  std::atomic<uint64_t> heads_scanned{0};

  model::Result<std::optional<Bytes>> get(BytesView key) override {
    count(key);
    return inner_->get(key);
  }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    for (const auto& k : keys) count(k);
    return inner_->get_many(keys);
  }
  model::Result<std::vector<KeyValue>> scan(BytesView prefix) override {
    count(prefix);
    return counted(prefix, inner_->scan(prefix));
  }
  model::Result<std::vector<KeyValue>> scan_from(BytesView prefix, BytesView start) override {
    count(prefix);
    return counted(prefix, inner_->scan_from(prefix, start));
  }
  model::Result<std::vector<KeyValue>> scan_first(BytesView prefix, BytesView start, size_t limit) override {
    count(prefix);
    return counted(prefix, inner_->scan_first(prefix, start, limit));
  }
  model::Result<std::optional<KeyValue>> predecessor(BytesView prefix, BytesView bound) override {
    count(prefix);
    return inner_->predecessor(prefix, bound);
  }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override { return inner_->write_batch(batch); }

 private:
  void count(BytesView key) {
    if (key.starts_with(BytesView("ko/"))) ++version_reads;
  }
  model::Result<std::vector<KeyValue>> counted(BytesView prefix, model::Result<std::vector<KeyValue>> rows) {
    if (rows && BytesView("head/").starts_with(prefix)) {
      for (const auto& [key, value] : *rows) heads_scanned += BytesView(key).starts_with("head/") ? 1 : 0;
    }
    return rows;
  }
  std::shared_ptr<storage::StorageEngine> inner_;
};

inline Bytes be64(uint64_t v) {
  Bytes out;
  common::put_u64_be(out, v);
  return out;
}

// Writes raw rows, as damage or as a hand-made layout would leave them.
inline void put_rows(storage::StorageEngine& store, const std::vector<KeyValue>& rows) {
  storage::WriteBatch b;
  for (const auto& [k, v] : rows) b.put(k, v);
  auto r = store.write_batch(b);
  ASSERT_TRUE(r) << r.error().to_string();
}

// Passes everything to `inner`, counting the reads of head rows, a listing
// of all of them or one at a time (what a catalog lookup costs).
class HeadCountingStore : public storage::StorageEngine {
 public:
  explicit HeadCountingStore(std::shared_ptr<storage::StorageEngine> inner) : inner_(std::move(inner)) {}
  std::atomic<int> head_reads{0};

  model::Result<std::optional<Bytes>> get(BytesView key) override {
    if (key.starts_with("head/")) ++head_reads;
    return inner_->get(key);
  }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    return inner_->get_many(keys);
  }
  model::Result<std::vector<KeyValue>> scan(BytesView prefix) override {
    if (prefix == "head/") ++head_reads;
    return inner_->scan(prefix);
  }
  model::Result<std::optional<KeyValue>> predecessor(BytesView prefix, BytesView bound) override {
    return inner_->predecessor(prefix, bound);
  }
  model::Result<std::vector<KeyValue>> scan_from(BytesView prefix, BytesView start) override {
    return inner_->scan_from(prefix, start);
  }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override { return inner_->write_batch(batch); }

 private:
  std::shared_ptr<storage::StorageEngine> inner_;
};

}  // namespace zelkor::kernel::testing
