#pragma once
// A fresh directory for one test, removed with everything in it when the
// object goes away. Lives under $ZELKOR_TEST_TMPDIR when set (CTest sets it
// to the build tree), else the system temporary directory.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zelkor::testing {

class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    const char* base = std::getenv("ZELKOR_TEST_TMPDIR");
    fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    static std::atomic<int> counter{0};
    for (;;) {
      path_ = root / ("zk-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
      if (fs::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the process's working directory for one scope (as a program
// that moves does); the one before comes back at its end.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace zelkor::testing
