#pragma once
// A kernel over an in-memory store on a manual clock, reopened as a restart
// opens it, and the indexes started over it as opening a store starts them:
// what the maintainer's and the checkpoint's tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "index/checkpoint_load.h"
#include "index/index_maintainer.h"
#include "kernel/kernel_fixture.h"
#include "support/temp_dir.h"

namespace zelkor::index::testing {

// The sequence of the last event in `k`'s journal.
inline uint64_t head(const kernel::Kernel& k) { return *k.repository().current_seq(); }

class IndexFixture : public ::testing::Test {
 protected:
  // A second kernel on the same store, as a restart opens it: its property
  // indexes are declared but hold nothing until a maintainer starts.
  kernel::Kernel reopen() const { return kernel::testing::open_kernel(store_, clock_); }

  // The maintainer over `k` started as opening a store starts it: from the
  // checkpoint in `dir` (by default `ckpt_`) when it can be used, else from
  // new indexes and the whole journal. Null, with a failure recorded, when
  // that start fails.
  std::shared_ptr<IndexMaintainer> open_indexes(const kernel::Kernel& k, const std::filesystem::path& dir) const {
    CheckpointLoad load(dir);
    auto m = start_indexes(k, dir, load);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? *m : nullptr;
  }
  std::shared_ptr<IndexMaintainer> open_indexes(const kernel::Kernel& k) const { return open_indexes(k, ckpt_); }

  std::shared_ptr<kernel::testing::MemoryStore> store_ = std::make_shared<kernel::testing::MemoryStore>();
  std::shared_ptr<kernel::testing::ManualClock> clock_ = std::make_shared<kernel::testing::ManualClock>();
  kernel::Kernel k_ = kernel::testing::open_kernel(store_, clock_);
  zelkor::testing::TempDir dir_;
  std::filesystem::path ckpt_ = dir_ / "db.ckpt";  // the index checkpoint beside the store
};

}  // namespace zelkor::index::testing
