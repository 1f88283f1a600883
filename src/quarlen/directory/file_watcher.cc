/*
 * Polls one file on a background thread and broadcasts to the subscribed callbacks when the
 * checksum of its lines changes. The first watch moves the state from not started to running and
 * spawns the loop; the destructor moves it to stopped, wakes the loop and joins or detaches it.
 * Both sides work on one shared block, which the thread co-owns, so the loop may outlive the
 * watcher object.
 */
#include "quarlen/directory/file_watcher.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string>

#include "quarlen/common/named_thread.h"
#include "quarlen/common/utf8.h"

namespace zelkor::quarlen {
namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::optional<uint32_t> meta_lines_crc(std::string_view content) {
  // Terminators are ASCII, so the lines are UTF-8 exactly when the whole is.
  if (!is_valid_utf8(content)) return std::nullopt;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string_view::npos ? content.size() : nl;
    size_t line_end = end;
    // The length test keeps an empty line from looking at the byte before it. A carriage return
    // that ends the content with no line feed after it is kept and counted.
    if (nl != std::string_view::npos && line_end > start && content[line_end - 1] == '\r') --line_end;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(content.data() + start), static_cast<uInt>(line_end - start));
    start = nl == std::string_view::npos ? content.size() : nl + 1;
  }
  return static_cast<uint32_t>(crc);
}

FileWatcher::FileWatcher(std::filesystem::path path, FileWatcherOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->options = std::move(options);
}

FileWatcher::~FileWatcher() {
  {
    // Without the lock the stop could fall between the loop's check of the state and its sleep,
    // and the wake-up would be lost for a whole poll interval.
    std::lock_guard lock(shared_->mu);
    shared_->state.exchange(kStopped);
  }
  shared_->wake.notify_all();
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id() || shared_->callbacks.on_broadcast_thread()) {
    // The watcher waits on this thread: joining it here would never end.
    thread_.detach();
  } else {
    thread_.join();
  }
}

Result<WatchHandle> FileWatcher::watch(WatchCallback callback) {
  // Subscribed before the start, so the first poll already sees it.
  WatchHandle handle = shared_->callbacks.subscribe(std::move(callback));
  int expected = kNotStarted;
  // Only the caller that makes this change spawns the thread; later ones have just added their
  // callback.
  if (!shared_->state.compare_exchange_strong(expected, kRunning)) return handle;
  std::lock_guard lock(thread_mu_);
  auto thread = spawn_named_thread(kMetaWatcherThreadName, [shared = shared_] { run(shared); });
  if (!thread) {
    expected = kRunning;
    shared_->state.compare_exchange_strong(expected, kNotStarted);
    return std::unexpected(QuarlenError::system_error("Failed to spawn meta file watcher thread"));
  }
  thread_ = std::move(*thread);
  return handle;
}

void FileWatcher::run(const std::shared_ptr<Shared>& shared) {
  // Empty at first, which differs from any checksum, even the 0 of an empty file.
  std::optional<uint32_t> remembered;
  while (shared->state.load() == kRunning) {
    if (auto content = read_file(shared->path)) {
      auto crc = meta_lines_crc(*content);
      if (crc && crc != remembered) {
        // Stored before the broadcast, so a callback that fails is not run again for the same
        // content.
        remembered = crc;
        // A failed callback does not stop the watching.
        (void)shared->callbacks.broadcast().wait();
      }
    }
    if (shared->options.after_poll) shared->options.after_poll();
    std::unique_lock lock(shared->mu);
    shared->wake.wait_for(lock, shared->options.poll_interval,
                          [&] { return shared->state.load() != kRunning; });
  }
}

}  // namespace zelkor::quarlen
