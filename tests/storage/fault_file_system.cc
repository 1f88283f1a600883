/*
 * Wraps the operating system's file system so that a test can fail chosen writes, truncates and
 * syncs, or run its own code at a chosen removal, sync or status query. One wrapper is installed
 * during static initialization, and the files and directories opened through it come back wrapped
 * as well, so calls on a handle meet the hooks too. Writes and truncates ask PowerLoss first and
 * the armed faults second; syncs ask in the opposite order. Sync faults live in atomics, while
 * one-shot faults and actions sit behind mutexes that are released before an action runs. Open
 * files are registered so that a rename updates the name their later calls are matched by.
 */
#include "storage/fault_file_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/power_loss.h"

namespace zelkor::testing {
namespace {

namespace fs = std::filesystem;
using storage::File;
using storage::FileSystem;
using storage::IoResult;
using storage::OsError;

std::atomic<FsyncFault> g_which{FsyncFault::None};
std::atomic<int> g_err{EIO};
// Raised by every one-shot fault taken, of whichever kind, as well as by every sync failed through
// g_which. Nothing resets it.
std::atomic<uint64_t> g_injected{0};
std::atomic<uint64_t> g_skip{0};

std::mutex g_faults_mu;
// The same pair may stand here more than once; each entry fails one operation.
std::vector<std::pair<std::string, FileFault>> g_faults;  // guarded by g_faults_mu

// Whether an armed one-shot fault matches, consuming it.
bool take_fault(const fs::path& path, FileFault fault) {
  std::lock_guard g(g_faults_mu);
  // Only the last path component is compared, so files of one name in different directories share
  // an entry, and the first to ask takes it.
  auto it = std::find(g_faults.begin(), g_faults.end(), std::pair{path.filename().string(), fault});
  if (it == g_faults.end()) return false;
  g_faults.erase(it);
  g_injected.fetch_add(1);
  return true;
}

// Whether an armed sync fault fails this sync.
bool sync_fault(bool directory) {
  const FsyncFault which = g_which.load();
  const bool hit = which == FsyncFault::All || (which == FsyncFault::Directories && directory) ||
                   (which == FsyncFault::RegularFiles && !directory);
  if (!hit) return false;
  // A failed exchange reloads `left`, so concurrent syncs each use up one skip and none is counted
  // twice. With a skip of 2, the first two matching syncs return false here and the third falls
  // through to fail.
  for (uint64_t left = g_skip.load(); left > 0;) {
    if (g_skip.compare_exchange_weak(left, left - 1)) return false;
  }
  g_injected.fetch_add(1);
  return true;
}

// An action armed for one file name, run once by the first step whose
// name `matches` it, outside the lock.
class ArmedAction {
 public:
  // An empty action disarms, because run_if returns early when there is nothing to call.
  void arm(const std::string& name, std::function<void()> action) {
    std::lock_guard g(mu_);
    name_ = name;
    action_ = std::move(action);
  }
  template <class Matches>
  void run_if(Matches matches) {
    std::function<void()> action;
    {
      std::lock_guard g(mu_);
      if (!action_ || !matches(std::string_view(name_))) return;
      // Taking the action out under the lock makes it run once even when two threads match
      // together. It is called after the lock is released because it may arm another action or
      // touch files that lead back here, which would deadlock on this mutex.
      action = std::exchange(action_, nullptr);
    }
    action();
  }

 private:
  std::mutex mu_;
  std::string name_;               // guarded by mu_
  std::function<void()> action_;  // guarded by mu_
};

ArmedAction g_before_removal;  // armed with a prefix of the name
ArmedAction g_before_sync;     // armed with the whole name

void run_before_removal(std::string_view name) {
  g_before_removal.run_if([&](std::string_view prefix) { return name.starts_with(prefix); });
}

void run_before_sync(std::string_view name) {
  g_before_sync.run_if([&](std::string_view armed) { return name == armed; });
}

std::mutex g_status_mu;
fs::path g_status_path;                 // guarded by g_status_mu
uint64_t g_status_left = 0;             // guarded by g_status_mu
std::function<void()> g_status_action;  // guarded by g_status_mu

// Counts a status query of `path` and runs the armed action, consuming it,
// at the one it waits for.
void run_after_status(const fs::path& path) {
  std::function<void()> action;
  {
    std::lock_guard g(g_status_mu);
    // The order of the tests matters: the count drops only for a query of the armed path while an
    // action is armed. Armed with 3, the count goes to 2, then 1, and the third query brings it to
    // 0 and runs the action. A start of 0 would wrap around to a huge count, so counting begins at
    // 1.
    if (!g_status_action || path != g_status_path || --g_status_left > 0) return;
    action = std::exchange(g_status_action, nullptr);
  }
  action();
}

class FaultFile;

// Open files by path, so that a rename carries their names along: a sync
// is recorded under the name the file has then.
std::mutex g_open_mu;
// Holds plain pointers without owning them. The constructor inserts and the destructor erases
// under the mutex, so a pointer found here while holding it refers to a file whose members still
// exist.
std::set<FaultFile*> g_open;  // guarded by g_open_mu

class FaultFile final : public File {
 public:
  FaultFile(fs::path path, std::unique_ptr<File> inner) : path_(std::move(path)), inner_(std::move(inner)) {
    std::lock_guard g(g_open_mu);
    g_open.insert(this);
  }
  ~FaultFile() override {
    std::lock_guard g(g_open_mu);
    g_open.erase(this);
  }

  IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) const override {
    return inner_->read_at(offset, buf, n);
  }
  IoResult<void> write_at(uint64_t offset, common::BytesView data) override {
    // Noted before the write, while the old bytes are still in the file to be kept. A false answer
    // means the simulated process is dead, and nothing may reach the disk.
    if (!PowerLoss::note_change(path(), offset, data.size())) return common::fail(OsError{EIO});
    // Half is rounded down: of 101 bytes 50 are written, of 1 byte none. The outcome of that
    // partial write is ignored, since the caller gets EIO either way.
    if (take_fault(path(), FileFault::ShortWrite)) {
      (void)inner_->write_at(offset, data.substr(0, data.size() / 2));
      return common::fail(OsError{EIO});
    }
    return inner_->write_at(offset, data);
  }
  IoResult<void> sync() override {
    // Runs ahead of the fault checks, so the action can still arm a fault for this very sync. The
    // path is read again afterwards, so a rename made by the action counts too.
    run_before_sync(path().filename().string());
    // A one-shot fault is taken first, and then sync_fault is not asked, so its skip count stays
    // as it was.
    if (take_fault(path(), FileFault::FailSync) || sync_fault(false)) return common::fail(OsError{g_err.load()});
    switch (PowerLoss::note_sync(path(), false)) {
      case PowerLoss::Sync::Unwatched: return inner_->sync();
      case PowerLoss::Sync::Recorded: return {};
      case PowerLoss::Sync::Dead: return common::fail(OsError{EIO});
    }
    // Each case above returns; this answers a value that none of them names.
    return inner_->sync();
  }
  void start_writeback(uint64_t offset, uint64_t length) override { inner_->start_writeback(offset, length); }
  IoResult<void> truncate(uint64_t length) override {
    // No size is given, because a truncate affects everything from `length` to the end of the
    // file.
    if (!PowerLoss::note_change(path(), length, std::nullopt)) return common::fail(OsError{EIO});
    if (take_fault(path(), FileFault::FailTruncate)) return common::fail(OsError{EIO});
    return inner_->truncate(length);
  }
  IoResult<uint64_t> size() const override { return inner_->size(); }
  IoResult<void> close() override { return inner_->close(); }

  // Returns a copy, since another thread may rename the file once the lock is dropped. It takes
  // g_open_mu itself and so must not be called with that mutex held.
  fs::path path() const {
    std::lock_guard g(g_open_mu);
    return path_;
  }
  // REQUIRES: g_open_mu held.
  void renamed(const fs::path& from, const fs::path& to) {
    // Only an exact match moves. Renaming a directory leaves the recorded paths of the files open
    // beneath it unchanged.
    if (path_ == from) path_ = to;
  }

 private:
  fs::path path_;  // guarded by g_open_mu
  std::unique_ptr<File> inner_;
};

// Renames carry the names of the files open under them along.
void note_renamed(const fs::path& from, const fs::path& to) {
  std::lock_guard g(g_open_mu);
  for (FaultFile* f : g_open) f->renamed(from, to);
}

// A directory held open, under the same faults as the paths: the changes
// made through it are noted under the path it was opened by (tests do not
// move a tree PowerLoss watches).
class FaultDirectory final : public storage::DirectoryHandle {
 public:
  explicit FaultDirectory(std::unique_ptr<storage::DirectoryHandle> inner) : inner_(std::move(inner)) {}

  const fs::path& path() const override { return inner_->path(); }
  IoResult<storage::FileInfo> status() const override { return inner_->status(); }
  IoResult<storage::FileInfo> status(std::string_view name) const override { return inner_->status(name); }

  IoResult<std::unique_ptr<File>> open(std::string_view name, storage::OpenMode mode) const override {
    const fs::path path = at(name);
    // A new file has no old contents to keep, so being alive is enough. Truncating an existing one
    // discards its contents and is therefore noted as a change from offset 0. Other modes ask
    // nothing at this point.
    if (mode == storage::OpenMode::CreateNew && !PowerLoss::alive(path)) return common::fail(OsError{EIO});
    if (mode == storage::OpenMode::CreateTruncate && !PowerLoss::note_change(path, 0, std::nullopt)) {
      return common::fail(OsError{EIO});
    }
    auto file = inner_->open(name, mode);
    if (!file) return common::fail(file.error());
    return std::unique_ptr<File>(new FaultFile(path, std::move(*file)));
  }
  IoResult<std::unique_ptr<storage::DirectoryHandle>> open_directory(std::string_view name) const override {
    auto dir = inner_->open_directory(name);
    if (!dir) return common::fail(dir.error());
    // Wrapped again, so that directories reached step by step from this handle stay under the same
    // faults.
    return std::unique_ptr<storage::DirectoryHandle>(new FaultDirectory(std::move(*dir)));
  }
  IoResult<void> create_directory(std::string_view name) const override {
    if (!PowerLoss::alive(at(name))) return common::fail(OsError{EIO});
    return inner_->create_directory(name);
  }
  IoResult<void> rename(std::string_view from, std::string_view to) const override {
    // Both names are asked, and before anything moves, so that a dead process changes neither.
    if (!PowerLoss::alive(at(from)) || !PowerLoss::alive(at(to))) return common::fail(OsError{EIO});
    auto moved = inner_->rename(from, to);
    // Open files take the new name only after the rename has succeeded; after a failure they still
    // stand under the old one.
    if (moved) note_renamed(at(from), at(to));
    return moved;
  }
  IoResult<void> remove(std::string_view name) const override {
    if (!PowerLoss::alive(at(name))) return common::fail(OsError{EIO});
    // Comes after the liveness check, so a removal refused as dead does not use up the action. A
    // removal that fails afterwards has already spent it.
    run_before_removal(name);
    return inner_->remove(name);
  }
  IoResult<std::vector<storage::DirEntry>> list() const override { return inner_->list(); }
  IoResult<void> sync() const override {
    // Directory syncs meet only the fault armed by kind: neither the one-shot faults nor the
    // before_sync action is consulted here.
    if (sync_fault(true)) return common::fail(OsError{g_err.load()});
    switch (PowerLoss::note_sync(path(), true)) {
      case PowerLoss::Sync::Unwatched: return inner_->sync();
      case PowerLoss::Sync::Recorded: return {};
      case PowerLoss::Sync::Dead: return common::fail(OsError{EIO});
    }
    return inner_->sync();
  }
  fs::path reaching_path() const override { return inner_->reaching_path(); }

 private:
  fs::path at(std::string_view name) const { return path() / name; }

  std::unique_ptr<storage::DirectoryHandle> inner_;
};

class FaultFileSystem final : public FileSystem {
 public:
  // Bound to the POSIX file system itself rather than to the installed one, which is this object
  // and would call itself without end.
  FaultFileSystem() : os_(storage::posix_file_system()) {}

  IoResult<std::unique_ptr<File>> open(const fs::path& path, storage::OpenMode mode) override {
    if (mode == storage::OpenMode::CreateNew && !PowerLoss::alive(path)) return common::fail(OsError{EIO});
    if (mode == storage::OpenMode::CreateTruncate && !PowerLoss::note_change(path, 0, std::nullopt)) {
      return common::fail(OsError{EIO});
    }
    auto inner = os_.open(path, mode);
    if (!inner) return common::fail(inner.error());
    return std::unique_ptr<File>(new FaultFile(path, std::move(*inner)));
  }
  IoResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (!PowerLoss::alive(from) || !PowerLoss::alive(to)) return common::fail(OsError{EIO});
    auto moved = os_.rename(from, to);
    if (moved) note_renamed(from, to);
    return moved;
  }
  IoResult<void> remove(const fs::path& path) override {
    if (!PowerLoss::alive(path)) return common::fail(OsError{EIO});
    run_before_removal(path.filename().string());
    return os_.remove(path);
  }
  IoResult<void> create_directory(const fs::path& path) override {
    if (!PowerLoss::alive(path)) return common::fail(OsError{EIO});
    return os_.create_directory(path);
  }
  IoResult<std::vector<storage::DirEntry>> list(const fs::path& dir) override { return os_.list(dir); }
  IoResult<void> sync_directory(const fs::path& dir) override {
    // Keeps the order of FaultDirectory::sync: an injected failure returns before PowerLoss can
    // record the sync as made.
    if (sync_fault(true)) return common::fail(OsError{g_err.load()});
    switch (PowerLoss::note_sync(dir, true)) {
      case PowerLoss::Sync::Unwatched: return os_.sync_directory(dir);
      case PowerLoss::Sync::Recorded: return {};
      case PowerLoss::Sync::Dead: return common::fail(OsError{EIO});
    }
    return os_.sync_directory(dir);
  }
  IoResult<std::unique_ptr<storage::FileLock>> lock(const fs::path& path) override { return os_.lock(path); }
  IoResult<storage::FileInfo> status(const fs::path& path) override {
    // Queried before the action runs, so the caller receives the state from before whatever the
    // action changes. Failed queries count as well. Status calls on a FaultDirectory do not pass
    // through here and are not counted.
    auto found = os_.status(path);
    run_after_status(path);
    return found;
  }
  IoResult<std::unique_ptr<storage::DirectoryHandle>> open_directory(const fs::path& path) override {
    auto dir = os_.open_directory(path);
    if (!dir) return common::fail(dir.error());
    return std::unique_ptr<storage::DirectoryHandle>(new FaultDirectory(std::move(*dir)));
  }

 private:
  FileSystem& os_;
};

// Installed before any test runs and never removed.
[[maybe_unused]] const bool g_installed = [] {
  // Static, because the file system is installed by address and must outlive this lambda.
  static FaultFileSystem faults;
  storage::install_file_system(&faults);
  return true;
}();

}  // namespace

void arm_fsync_fault(FsyncFault which, int err, uint64_t skip) {
  g_err.store(err);
  g_skip.store(skip);
  // Stored last, so that a sync which sees the new kind also sees the error and skip count that
  // belong to it.
  g_which.store(which);
}

uint64_t fsync_faults_injected() { return g_injected.load(); }

void fail_next(const std::string& name, FileFault fault) {
  std::lock_guard g(g_faults_mu);
  // Appended rather than replaced: arming the same fault twice fails two operations.
  g_faults.emplace_back(name, fault);
}

void clear_file_faults() {
  std::lock_guard g(g_faults_mu);
  g_faults.clear();
}

void before_removal(const std::string& prefix, std::function<void()> action) {
  g_before_removal.arm(prefix, std::move(action));
}

void before_sync(const std::string& name, std::function<void()> action) { g_before_sync.arm(name, std::move(action)); }

void after_status(const fs::path& path, uint64_t nth, std::function<void()> action) {
  std::lock_guard g(g_status_mu);
  // All three are replaced under one lock, so a query never counts against a mixture of two
  // armings, and the count starts afresh.
  g_status_path = path;
  g_status_left = nth;
  g_status_action = std::move(action);
}

}  // namespace zelkor::testing
