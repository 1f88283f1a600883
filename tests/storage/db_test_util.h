#pragma once
// Helpers shared by the database, engine, recovery and crash tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/db.h"

namespace zelkor::storage {

// The tests' view of an open database's state: read `state(db)` only with
// `mutex(db)` held shared.
class DbTestAccess {
 public:
  static std::shared_mutex& mutex(Db& db) { return db.state_mu_; }
  static const State& state(Db& db) { return db.state_; }
};

}  // namespace zelkor::storage

namespace zelkor::storage::testing {

// A configuration for tests: small memtables flush often, no compaction.
inline Config test_config(const std::filesystem::path& dir, uint64_t memtable_bytes = 1 << 20) {
  Config c;
  c.path = dir;
  c.memtable_flush_bytes = memtable_bytes;
  c.target_block_size = 512;
  c.block_cache_bytes = 64 << 10;
  c.background_compaction = false;
  c.compaction_trigger = 0;
  return c;
}

inline std::unique_ptr<Db> must_open(const Config& c) {
  auto db = Db::open(c);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
  return db ? std::move(*db) : nullptr;
}

inline uint64_t must_write(Db& db, const std::vector<Op>& ops) {
  auto seq = db.write(ops);
  EXPECT_TRUE(seq.has_value()) << (seq ? "" : seq.error().display());
  return seq ? *seq : 0;
}

inline std::vector<std::pair<Bytes, Bytes>> model_pairs(const std::map<Bytes, Bytes>& m,
                                                       const Bytes& prefix = {}) {
  std::vector<std::pair<Bytes, Bytes>> out;
  for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix); ++it) {
    out.emplace_back(*it);
  }
  return out;
}

// Every pair the database holds, from a scan of all its keys.
inline std::map<Bytes, Bytes> contents(Db& db) {
  auto all = db.scan("");
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().display());
  std::map<Bytes, Bytes> out;
  if (all) out.insert(all->begin(), all->end());
  return out;
}

inline uint64_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace zelkor::storage::testing
