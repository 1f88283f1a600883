#pragma once
// Shared helpers of the directory tests: byte conversions, whole-file writes
// and reads through a directory, a FileOps that records every call and can
// fail chosen ones, a directory wrapper that counts saves and syncs, and
// counters that tests wait on instead of sleeping.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarlen/directory/directory.h"
#include "quarlen/directory/file_ops.h"

namespace zelkor::quarlen::dtest {

namespace fs = std::filesystem;

inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Writes `content` through open_write and terminates the writer.
inline void write_file(const Directory& dir, const fs::path& path, const std::string& content) {
  auto writer = dir.open_write(path);
  ASSERT_TRUE(writer) << writer.error().debug();
  ASSERT_TRUE((*writer)->write_all(bytes_of(content)));
  ASSERT_TRUE((*writer)->terminate_ref());
}

// The whole file through open_read, or "<error debug text>".
inline std::string read_file(const Directory& dir, const fs::path& path) {
  auto slice = dir.open_read(path);
  if (!slice) return "<" + slice.error().debug() + ">";
  auto bytes = slice->read_all_bytes();
  if (!bytes) return "<" + bytes.error().debug() + ">";
  return std::string(bytes->as_string_view());
}

inline std::string read_disk(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A count that other threads raise and tests wait on.
class Counter {
 public:
  void bump() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  int get() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // Waits until the count reaches `n`; the limit only keeps a broken build
  // from hanging.
  bool wait_for(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int n_ = 0;
};

// A gate that callbacks wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Threads of this process whose name is `name` (as the system keeps it).
inline int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    // A thread that ends between the listing and this read is simply gone.
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

// Waits until no thread has `name` (threads that end on their own).
inline bool no_thread_named(const std::string& name) {
  for (int i = 0; i < 60000; ++i) {
    if (threads_named(name) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Records every call as "op name" (the file name of the path, or of the
// descriptor's path) and fails a call when `inject` returns an errno.
class FaultOps final : public FileOps {
 public:
  std::function<int(const std::string& op, const std::string& name)> inject;

  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int count(const std::string& entry) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(log_.begin(), log_.end(), entry));
  }
  // Position of the first entry starting with `prefix`, or -1.
  int find(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < log_.size(); ++i) {
      if (log_[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }

  IoResult<int> open(const fs::path& path, int flags, mode_t mode) const override {
    std::string name = path.filename().string();
    if (name.empty()) name = path.parent_path().filename().string();
    ZK_CHECK(record("open", name));
    int fd = ZK_TRY(FileOps::open(path, flags, mode));
    std::lock_guard lock(mu_);
    fd_names_[fd] = name;
    return fd;
  }
  IoResult<size_t> write(int fd, std::span<const uint8_t> buf) const override {
    ZK_CHECK(record("write", fd_name(fd)));
    return FileOps::write(fd, buf);
  }
  IoResult<size_t> read(int fd, std::span<uint8_t> buf) const override {
    ZK_CHECK(record("read", fd_name(fd)));
    return FileOps::read(fd, buf);
  }
  IoResult<void> fdatasync(int fd) const override {
    ZK_CHECK(record("fdatasync", fd_name(fd)));
    return FileOps::fdatasync(fd);
  }
  IoResult<void> rename(const fs::path& from, const fs::path& to) const override {
    ZK_CHECK(record("rename", from.filename().string() + " " + to.filename().string()));
    return FileOps::rename(from, to);
  }
  IoResult<void> unlink(const fs::path& path) const override {
    ZK_CHECK(record("unlink", path.filename().string()));
    return FileOps::unlink(path);
  }
  IoResult<struct stat> stat(const fs::path& path) const override {
    ZK_CHECK(record("stat", path.filename().string()));
    return FileOps::stat(path);
  }
  IoResult<void> flock(int fd, int operation) const override {
    ZK_CHECK(record("flock", fd_name(fd)));
    return FileOps::flock(fd, operation);
  }
  void close(int fd) const override {
    (void)record("close", fd_name(fd));
    FileOps::close(fd);
  }

 private:
  IoResult<void> record(const std::string& op, const std::string& name) const {
    {
      std::lock_guard lock(mu_);
      log_.push_back(op + " " + name);
    }
    if (inject) {
      if (int err = inject(op, name); err != 0) return std::unexpected(IoError::from_errno(err));
    }
    return {};
  }
  std::string fd_name(int fd) const {
    std::lock_guard lock(mu_);
    auto it = fd_names_.find(fd);
    return it == fd_names_.end() ? "?" : it->second;
  }

  mutable std::mutex mu_;
  mutable std::vector<std::string> log_;
  mutable std::map<int, std::string> fd_names_;
};

// Passes everything to an inner directory, counting atomic_writes per path
// and directory syncs, and failing chosen operations.
class CountingDirectory final : public Directory {
 public:
  struct Counts {
    std::mutex mu;
    std::map<std::string, int> atomic_writes;
    int syncs = 0;
    bool fail_atomic_write = false;
    bool fail_atomic_read = false;
    bool fail_open_write = false;
    std::set<std::string> fail_delete;  // file names whose deletion fails
  };

  explicit CountingDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<Counts> counts = std::make_shared<Counts>())
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  const std::shared_ptr<Counts>& counts() const { return counts_; }

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<CountingDirectory>(inner_->box_clone(), counts_);
  }
  std::string fmt() const override { return "CountingDirectory"; }
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(const fs::path& p) const override {
    return inner_->get_file_handle(p);
  }
  std::expected<FileSlice, OpenReadError> open_read(const fs::path& p) const override { return inner_->open_read(p); }
  std::expected<void, DeleteError> delete_file(const fs::path& p) const override {
    {
      std::lock_guard lock(counts_->mu);
      if (counts_->fail_delete.contains(p.string())) {
        return std::unexpected(DeleteError::IoError{IoError(IoErrorKind::Other, "injected delete failure"), p});
      }
    }
    return inner_->delete_file(p);
  }
  std::expected<bool, OpenReadError> exists(const fs::path& p) const override { return inner_->exists(p); }
  std::expected<WritePtr, OpenWriteError> open_write(const fs::path& p) const override {
    if (counts_->fail_open_write) {
      return std::unexpected(OpenWriteError::IoError{IoError(IoErrorKind::Other, "injected open failure"), p});
    }
    return inner_->open_write(p);
  }
  std::expected<std::vector<uint8_t>, OpenReadError> atomic_read(const fs::path& p) const override {
    if (counts_->fail_atomic_read) {
      return std::unexpected(OpenReadError::IoError{IoError(IoErrorKind::Other, "injected read failure"), p});
    }
    return inner_->atomic_read(p);
  }
  IoResult<void> atomic_write(const fs::path& p, std::span<const uint8_t> data) const override {
    {
      std::lock_guard lock(counts_->mu);
      if (counts_->fail_atomic_write) return io_fail(IoErrorKind::Other, "injected write failure");
      ++counts_->atomic_writes[p.string()];
    }
    return inner_->atomic_write(p, data);
  }
  IoResult<void> sync_directory() const override {
    {
      std::lock_guard lock(counts_->mu);
      ++counts_->syncs;
    }
    return inner_->sync_directory();
  }
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override {
    return inner_->acquire_lock(lock);
  }
  Result<WatchHandle> watch(WatchCallback cb) const override { return inner_->watch(std::move(cb)); }
  IoResult<void> remove_temporary_files() const override { return inner_->remove_temporary_files(); }

 private:
  std::unique_ptr<Directory> inner_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace zelkor::quarlen::dtest
