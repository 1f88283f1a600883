#pragma once
// Helpers shared by the database, engine, recovery and crash tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storage/base/format.h"
#include "storage/db.h"
#include "storage/fault_file_system.h"
#include "support/park.h"
#include "support/temp_dir.h"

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

// Every entry under `dir` by relative name: a file's size and the hash of
// its bytes, nothing for a folder.
inline std::map<std::string, std::optional<std::pair<size_t, size_t>>> sizes_of(const std::filesystem::path& dir) {
  std::map<std::string, std::optional<std::pair<size_t, size_t>>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    auto& entry = out[std::filesystem::relative(e.path(), dir).string()];
    if (!e.is_regular_file()) continue;
    const Bytes bytes = read_own_file(e.path(), kNoReadLimit).value();
    entry = std::pair{bytes.size(), std::hash<Bytes>{}(bytes)};
  }
  return out;
}

// Renames the store at `store` to `moved` and puts a copy of it at the old
// name, as another store standing there; returns what the copy holds.
inline std::map<std::string, std::optional<std::pair<size_t, size_t>>> move_and_copy(
    const std::filesystem::path& store, const std::filesystem::path& moved) {
  std::filesystem::rename(store, moved);
  std::filesystem::copy(moved, store, std::filesystem::copy_options::recursive);
  return sizes_of(store);
}

// Runs `work`; at its first removal of an entry whose name starts with
// `prefix` (the engine has checked that the store stands at its name and
// is about to unlink), move_and_copy. The copy must come out of `work` with
// every entry it was put there with.
inline void move_store_at_removal(const std::filesystem::path& store, const std::filesystem::path& moved,
                                  const std::string& prefix, const std::function<void()>& work) {
  std::optional<std::map<std::string, std::optional<std::pair<size_t, size_t>>>> put;
  zelkor::testing::before_removal(prefix, [&] { put = move_and_copy(store, moved); });
  work();
  zelkor::testing::before_removal("", nullptr);
  ASSERT_TRUE(put) << "nothing named " << prefix << "* was removed";
  EXPECT_EQ(sizes_of(store), *put);
}

// Runs `work` on a thread parked at `point` (named through the variable
// `var`), and while it is parked renames `store` to `moved` and puts a copy
// at the old name; once `work` is done, the copy holds the entries it held
// when the thread went on.
inline void move_store_while_parked(const char* var, const char* point, const std::filesystem::path& store,
                                    const std::filesystem::path& moved, const std::function<void()>& work) {
  zelkor::testing::ScopedEnv env(var, point);
  std::thread thread(work);
  ASSERT_TRUE(zelkor::testing::wait_for_file(store / point));
  std::filesystem::rename(store, moved);
  std::filesystem::copy(moved, store, std::filesystem::copy_options::recursive);
  std::filesystem::remove(store / point);
  const auto at_old_name = sizes_of(store);
  std::filesystem::remove(moved / point);
  thread.join();
  EXPECT_EQ(sizes_of(store), at_old_name);
}

// Closes `db`, whose store was moved from `store` to `moved` while open
// (what it says of the refused work is dropped), then opens each of the
// two with the settings of `config` and expects `model` in both.
inline void close_and_reopen_both(std::unique_ptr<Db>& db, const std::filesystem::path& moved,
                                  const std::filesystem::path& store, const std::map<Bytes, Bytes>& model,
                                  Config config) {
  ::testing::internal::CaptureStderr();
  db.reset();
  (void)::testing::internal::GetCapturedStderr();
  for (const std::filesystem::path& at : {moved, store}) {
    SCOPED_TRACE(at.filename().string());
    config.path = at;
    auto reopened = must_open(config);
    ASSERT_TRUE(reopened);
    auto all = reopened->scan("");
    ASSERT_TRUE(all.has_value()) << all.error().display();
    EXPECT_EQ(*all, model_pairs(model));
  }
}

// For nth = 1, 2, ... until `work` makes fewer checks: a fresh store with
// the settings of `config`, made by `fill` (which records its pairs in the
// model), runs `work`, and right after its nth check that it still stands
// at its name, move_and_copy. The copy must come out of `work` with every
// entry it was put there with, and both stores reopen with the model.
// Returns the number of checks.
inline uint64_t move_after_each_check(Config config,
                                      const std::function<void(Db&, std::map<Bytes, Bytes>&)>& fill,
                                      const std::function<void(Db&)>& work) {
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    zelkor::testing::TempDir dir;
    const std::filesystem::path store = dir / "s";
    const std::filesystem::path moved = dir / "s2";
    config.path = store;
    auto db = must_open(config);
    if (!db) return 0;
    std::map<Bytes, Bytes> model;
    fill(*db, model);
    std::optional<std::map<std::string, std::optional<std::pair<size_t, size_t>>>> put;
    zelkor::testing::after_status(std::filesystem::canonical(store), nth, [&] { put = move_and_copy(store, moved); });
    work(*db);
    zelkor::testing::after_status({}, 1, nullptr);
    if (!put) return nth - 1;
    EXPECT_EQ(sizes_of(store), *put);
    close_and_reopen_both(db, moved, store, model, config);
  }
}

inline uint64_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace zelkor::storage::testing
