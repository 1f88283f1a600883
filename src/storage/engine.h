#pragma once
// The kernel's storage interface: reads and atomic batch writes over
// byte-string keys (at most 65535 bytes) and values. The kernel knows only
// this header; ZelkorStorageEngineV2 implements it over the storage engine
// and turns every engine error into a STORE KError "zelkor-v2: {display}".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "model/error.h"
#include "storage/admin.h"

namespace zelkor::storage {

class Db;
struct FormatError;

using common::Bytes;
using common::BytesView;
using KeyValue = std::pair<Bytes, Bytes>;

// The unit of atomic writing: every operation of one batch is logged under
// one sequence number and becomes visible together.
//
// Operations apply in the order they were staged, and for one key the last
// staged operation wins: put(k) then remove(k) leaves k absent, remove(k)
// then put(k, v) leaves k = v. (Applying all puts before all deletes would
// silently drop a put staged after a delete of the same key.)
class WriteBatch {
 public:
  enum class Kind : uint8_t { Put, Delete };
  struct Op {
    Kind kind = Kind::Put;
    Bytes key;
    Bytes value;  // empty for Delete
    bool operator==(const Op&) const = default;
  };

  void put(Bytes key, Bytes value) { ops_.push_back({Kind::Put, std::move(key), std::move(value)}); }
  void remove(Bytes key) { ops_.push_back({Kind::Delete, std::move(key), {}}); }

  // In staging order.
  const std::vector<Op>& ops() const { return ops_; }
  bool empty() const { return ops_.empty(); }
  size_t size() const { return ops_.size(); }
  void clear() { ops_.clear(); }

 private:
  std::vector<Op> ops_;
};

// Which constraint checks the store performs itself; the kernel runs every
// check whose flag is false.
struct ConstraintCapabilities {
  bool uniqueness = false;
  bool schema_constraints = false;
  bool required_properties = false;
  bool operator==(const ConstraintCapabilities&) const = default;
};

// Point reads of many keys, answered as StorageEngine::get_many answers
// them; keys asked in ascending order, each batch above the one before (a
// type's heads, then separately its versions), are the case it serves
// fastest. One reader serves one thread.
class OrderedReads {
 public:
  virtual ~OrderedReads() = default;
  // One answer per key in request order, as views valid until the next call.
  // The keys may lie in one buffer of the caller's: a scan then builds a
  // batch's keys without a string each.
  virtual model::Result<std::span<const std::optional<BytesView>>> get(std::span<const BytesView> keys) = 0;
  model::Result<std::span<const std::optional<BytesView>>> get(std::span<const Bytes> keys) {
    views_.assign(keys.begin(), keys.end());
    return get(std::span<const BytesView>(views_));
  }

 private:
  std::vector<BytesView> views_;  // the keys of the call at hand
};

// Safe to call from any number of threads at once. Keys compare as unsigned
// bytes, a key before every longer key it prefixes. Reads are not snapshots:
// a read sees each committed batch whole or not at all, but a batch
// committed while a read runs may or may not be seen.
class StorageEngine {
 public:
  virtual ~StorageEngine() = default;

  // The newest value of `key`; nullopt when never written or deleted.
  virtual model::Result<std::optional<Bytes>> get(BytesView key) = 0;
  // One answer per requested key, in request order.
  virtual model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) = 0;
  // Every live pair whose key starts with `prefix`, ascending by key.
  virtual model::Result<std::vector<KeyValue>> scan(BytesView prefix) = 0;
  // The pairs of scan(prefix) handed to `visit` in order, as views valid
  // during the call.
  virtual model::Result<void> scan_each(BytesView prefix,
                                        const std::function<void(BytesView key, BytesView value)>& visit);
  // A reader for many point reads in ascending key order (OrderedReads).
  virtual std::unique_ptr<OrderedReads> ordered_reads();
  // scan(prefix) without the pairs whose key is below `start`.
  virtual model::Result<std::vector<KeyValue>> scan_from(BytesView prefix, BytesView start);
  // The first `limit` pairs of scan_from(prefix, start).
  virtual model::Result<std::vector<KeyValue>> scan_first(BytesView prefix, BytesView start, size_t limit);
  // The live pair with the greatest key that starts with `prefix` and is not
  // above `bound` (a key equal to the bound qualifies), or nullopt.
  virtual model::Result<std::optional<KeyValue>> predecessor(BytesView prefix, BytesView bound);
  // Durable when it returns success. On failure the batch is not applied. An
  // empty batch succeeds without touching the store.
  virtual model::Result<void> write_batch(const WriteBatch& batch) = 0;
  virtual ConstraintCapabilities constraint_capabilities() const { return {}; }
};

// "zelkor-v2: {error display}" as a STORE error.
model::KError to_store_error(const FormatError& e);

// The StorageEngine and StorageAdminApi over one open Db, which it owns:
// dropping the adapter shuts the engine down and releases the directory lock.
class ZelkorStorageEngineV2 final : public StorageEngine, public StorageAdminApi {
 public:
  explicit ZelkorStorageEngineV2(std::unique_ptr<Db> db);
  ~ZelkorStorageEngineV2() override;

  model::Result<std::optional<Bytes>> get(BytesView key) override;
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override;
  model::Result<std::vector<KeyValue>> scan(BytesView prefix) override;
  // Each segment is read without copying, and walked forward by one cursor
  // per reader rather than probed per key.
  model::Result<void> scan_each(BytesView prefix,
                                const std::function<void(BytesView key, BytesView value)>& visit) override;
  std::unique_ptr<OrderedReads> ordered_reads() override;
  // Both enter the memtables and segments at the range's first key and read
  // no further than its end.
  model::Result<std::vector<KeyValue>> scan_from(BytesView prefix, BytesView start) override;
  // Reads about as far as the pairs it returns.
  model::Result<std::vector<KeyValue>> scan_first(BytesView prefix, BytesView start, size_t limit) override;
  // Enters the memtables and segments at the bound and reads one value,
  // whatever the prefix holds below it (the versions of an object with a
  // long history).
  model::Result<std::optional<KeyValue>> predecessor(BytesView prefix, BytesView bound) override;
  model::Result<void> write_batch(const WriteBatch& batch) override;

  model::Result<DbStats> storage_stats() override;
  model::Result<CompactionReport> storage_compact() override;
  model::Result<uint64_t> storage_checkpoint() override;
  model::Result<SnapshotSummary> snapshot_to(const std::filesystem::path& target) override;
  model::Result<RestoreSummary> restore_from(const std::filesystem::path& snapshot) override;

  Db& db() { return *db_; }

 private:
  std::unique_ptr<Db> db_;
};

}  // namespace zelkor::storage
