#pragma once
// The input as the storage engine's file: the decoders that read through a
// storage::File (the log replay, segment files) read libFuzzer's buffer
// itself, so an input costs no file written and opened, and a read past its
// end lands outside the buffer, where ASan sees it. The input is read only;
// every other operation fails with EROFS.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/base/file.h"

namespace zelkor::fuzz {

class InputFile final : public storage::File {
 public:
  explicit InputFile(std::string_view bytes) : bytes_(bytes) {}
  storage::IoResult<size_t> read_at(uint64_t offset, char* buf, size_t n) const override {
    if (offset >= bytes_.size()) return 0;
    const size_t got = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, got);
    return got;
  }
  storage::IoResult<void> write_at(uint64_t, common::BytesView) override { return fail(); }
  storage::IoResult<void> sync() override { return {}; }
  storage::IoResult<void> truncate(uint64_t) override { return fail(); }
  storage::IoResult<uint64_t> size() const override { return bytes_.size(); }
  storage::IoResult<void> close() override { return {}; }

 private:
  static std::unexpected<storage::OsError> fail() { return std::unexpected(storage::OsError{EROFS}); }
  std::string_view bytes_;
};

// A file system of one file, `path`, holding the input of the moment;
// installed for the process on first use.
class InputFileSystem final : public storage::FileSystem {
 public:
  static InputFileSystem& installed() {
    static InputFileSystem* fs = [] {
      auto* made = new InputFileSystem;
      storage::install_file_system(made);
      return made;
    }();
    return *fs;
  }

  void serve(std::filesystem::path path, std::string_view bytes) {
    path_ = std::move(path);
    bytes_ = bytes;
  }

  storage::IoResult<std::unique_ptr<storage::File>> open(const std::filesystem::path& path,
                                                         storage::OpenMode mode) override {
    if (path != path_) return std::unexpected(storage::OsError{ENOENT});
    if (mode != storage::OpenMode::Read) return std::unexpected(storage::OsError{EROFS});
    return std::make_unique<InputFile>(bytes_);
  }
  storage::IoResult<void> rename(const std::filesystem::path&, const std::filesystem::path&) override { return fail(); }
  storage::IoResult<void> remove(const std::filesystem::path&) override { return fail(); }
  storage::IoResult<void> create_directory(const std::filesystem::path&) override { return fail(); }
  storage::IoResult<std::vector<storage::DirEntry>> list(const std::filesystem::path&) override {
    return std::vector<storage::DirEntry>{{path_.filename().string(), false, true}};
  }
  storage::IoResult<void> sync_directory(const std::filesystem::path&) override { return {}; }
  storage::IoResult<std::unique_ptr<storage::FileLock>> lock(const std::filesystem::path&) override { return fail(); }
  storage::IoResult<storage::FileInfo> status(const std::filesystem::path& path) override {
    if (path != path_) return std::unexpected(storage::OsError{ENOENT});
    return storage::FileInfo{false, true, bytes_.size()};
  }
  storage::IoResult<std::unique_ptr<storage::DirectoryHandle>> open_directory(const std::filesystem::path&) override {
    return fail();
  }

 private:
  static std::unexpected<storage::OsError> fail() { return std::unexpected(storage::OsError{EROFS}); }
  std::filesystem::path path_;
  std::string_view bytes_;
};

}  // namespace zelkor::fuzz
