#pragma once
// The storage engine's settings, chosen by whoever opens a database.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace zelkor::storage {

enum class DurabilityMode : uint8_t {
  PerWrite = 0,     // each write appends and fsyncs the log on its own thread
  GroupCommit = 1,  // writes are logged by a commit writer thread
};

// Every field is the caller's choice; the initializers are the values the
// storage opener passes.
struct Config {
  std::filesystem::path path;
  std::chrono::nanoseconds group_commit_window{0};
  uint64_t memtable_flush_bytes = 64ull << 20;
  uint64_t target_block_size = 16384;
  uint64_t group_commit_max_ops = 4096;
  uint64_t group_commit_max_bytes = 16ull << 20;
  uint64_t block_cache_bytes = 8ull << 20;  // 0: no block cache
  uint64_t compaction_trigger = 4;          // 0: no compaction
  uint64_t compaction_ratio = 1;
  uint64_t compaction_backpressure_bytes = 256ull << 20;
  uint64_t compaction_target_bytes = 64ull << 20;
  uint64_t checkpoint_log_bytes = 16ull << 20;
  uint64_t read_trace_period = 0;
  bool background_compaction = true;
  // Test switch: the next append fails once with Io "injected WAL append
  // failure (wal_fail_next)".
  bool wal_fail_next = false;
  DurabilityMode durability = DurabilityMode::PerWrite;
};

}  // namespace zelkor::storage
