#pragma once
// FileWatcher: notices changes of one file (an index's meta.json) by
// polling it, and runs the callbacks registered through `watch` after each
// change. The first watch starts the thread "thread-quarlen-meta-file-watcher";
// every poll reads the file and compares a CRC-32 of its lines, ignoring line
// terminators, with the last one seen: the first readable poll always
// broadcasts, an unreadable or non-UTF-8 file broadcasts nothing.
//
// Ownership: the FileWatcher owns the thread. Destroying it stops the thread
// and joins it, waking it from its pause: the join waits for at most the
// poll under way (with the broadcast it waits for). When the destruction runs
// on a thread that the watcher itself waits on (a callback dropped the last
// owner), the watcher thread is left to finish on its own instead; it holds
// shared ownership of everything it touches.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "quarlen/common/error.h"
#include "quarlen/directory/watch.h"

namespace zelkor::quarlen {

inline constexpr std::string_view kMetaWatcherThreadName = "thread-quarlen-meta-file-watcher";

struct FileWatcherOptions {
  std::chrono::milliseconds poll_interval{500};
  // Called on the watcher thread after every poll; a test's way to know
  // that a poll has happened.
  std::function<void()> after_poll;
};

// The CRC-32 (zlib's) of `content` without its line terminators (a line
// feed, and a carriage return right before one), or nothing when the
// content is not UTF-8. Moving a line break therefore changes nothing.
std::optional<uint32_t> meta_lines_crc(std::string_view content);

class FileWatcher {
 public:
  enum State : int { kNotStarted = 0, kRunning = 1, kStopped = 2 };

  explicit FileWatcher(std::filesystem::path path, FileWatcherOptions options = {});
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  ~FileWatcher();

  // Subscribes `callback`, then starts the thread if this is the first
  // watch. Fails only when the thread cannot start; a later watch tries
  // again.
  Result<WatchHandle> watch(WatchCallback callback);

 private:
  struct Shared {
    std::filesystem::path path;
    WatchCallbackList callbacks;
    std::atomic<int> state{kNotStarted};
    std::mutex mu;  // pairs with `wake` for the pause between polls
    std::condition_variable wake;
    FileWatcherOptions options;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::mutex thread_mu_;  // guards thread_
  std::thread thread_;
};

}  // namespace zelkor::quarlen
