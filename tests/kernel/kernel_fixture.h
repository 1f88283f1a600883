#pragma once
// Kernels for the tests: over an in-memory store (fast, for everything that
// does not need the real engine) or a real engine in a temporary directory,
// always on a clock the test drives.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/index_layer.h"
#include "kernel/kernel.h"
#include "kernel/store_doubles.h"
#include "support/manual_clock.h"

namespace zelkor::kernel::testing {

using zelkor::testing::ManualClock;

// A StorageEngine over a std::map: the same ordering, atomic batches
// applied in staging order. Thread-safe.
class MemoryStore final : public storage::StorageEngine {
 public:
  model::Result<std::optional<Bytes>> get(BytesView key) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(Bytes(key));
    if (it == rows_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  model::Result<std::vector<std::optional<Bytes>>> get_many(std::span<const Bytes> keys) override {
    std::vector<std::optional<Bytes>> out;
    for (const auto& k : keys) out.push_back(*get(k));
    return out;
  }
  model::Result<std::vector<KeyValue>> scan(BytesView prefix) override {
    std::lock_guard lock(mu_);
    std::vector<KeyValue> out;
    for (auto it = rows_.lower_bound(Bytes(prefix)); it != rows_.end() && it->first.starts_with(prefix); ++it) {
      out.push_back(*it);
    }
    return out;
  }
  model::Result<void> write_batch(const storage::WriteBatch& batch) override {
    std::lock_guard lock(mu_);
    for (const auto& op : batch.ops()) {
      if (op.kind == storage::WriteBatch::Kind::Put) {
        rows_[op.key] = op.value;
      } else {
        rows_.erase(op.key);
      }
    }
    return {};
  }

  std::map<Bytes, Bytes> rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  mutable std::mutex mu_;
  std::map<Bytes, Bytes> rows_;
};

// With `tuning`, the kernel shares it with the test (and with the other
// kernels opened with it).
inline Kernel open_kernel(std::shared_ptr<storage::StorageEngine> store, std::shared_ptr<ManualClock> clock,
                          uint64_t salt = 0x5A17, std::shared_ptr<index::SearchTuning> tuning = nullptr) {
  auto k = Kernel::open(std::move(store), std::move(clock), salt, index::index_layer(), std::move(tuning));
  if (!k) {
    ADD_FAILURE() << "open: " << k.error().to_string();
    std::abort();
  }
  return std::move(*k);
}

// A valid object of `type` owned by "alice", version 1, not yet committed.
inline model::KnowledgeObject make_object(const model::KOID& koid, std::string type = "note") {
  model::KnowledgeObject ko;
  ko.koid = koid;
  ko.version = 1;
  ko.metadata.type_name = std::move(type);
  ko.metadata.schema_version = 1;
  ko.security.owner = "alice";
  ko.properties["title"] = model::Value::text("t");
  return ko;
}

inline VersionCommit version_commit(model::KnowledgeObject ko,
                                    model::EventKind kind = model::EventKind::Created,
                                    model::Origin origin = model::Origin::human(), std::string principal = "alice") {
  VersionCommit c;
  c.object = std::move(ko);
  c.kind = kind;
  c.origin = std::move(origin);
  c.principal = std::move(principal);
  return c;
}

// Commits `ko` under the pipeline lock; fails the test on an error.
inline Committed commit(const Kernel& k, model::KnowledgeObject ko,
                        model::EventKind kind = model::EventKind::Created,
                        std::optional<std::vector<model::RelationshipRef>> previous = std::nullopt,
                        std::optional<std::string> note = std::nullopt) {
  VersionCommit c = version_commit(std::move(ko), kind);
  c.note = std::move(note);
  c.previous_relationships = std::move(previous);
  auto lock = k.lock_pipeline();
  auto r = k.commit_version(lock, std::move(c));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(Committed{});
}

// Every row under `prefix`, keys and values.
inline std::map<Bytes, Bytes> rows_under(storage::StorageEngine& store, BytesView prefix) {
  auto rows = store.scan(prefix);
  EXPECT_TRUE(rows.has_value());
  std::map<Bytes, Bytes> out;
  if (rows) {
    for (auto& [k, v] : *rows) out.emplace(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace zelkor::kernel::testing
