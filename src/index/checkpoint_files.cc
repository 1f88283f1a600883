#include "index/checkpoint_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "annforge/error.h"

namespace zelkor::index {

std::string os_text(int err) { return annforge::Error::os(err).message; }

std::optional<int> write_file(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const char* p = content.data();
  size_t n = content.size();
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  if (::close(fd) != 0) return errno;
  return std::nullopt;
}

common::Result<std::string, int> read_file(const std::filesystem::path& path) {
  std::string out;
  if (auto err = read_pieces(path, [&out](std::string_view piece) { out.append(piece); })) return common::fail(*err);
  return out;
}

std::optional<int> read_pieces(const std::filesystem::path& path, const std::function<void(std::string_view)>& take) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (r == 0) break;
    take(std::string_view(buf.data(), static_cast<size_t>(r)));
  }
  ::close(fd);
  return std::nullopt;
}

model::Result<void> checkpoint_park(std::string_view phase) {
  const char* at = std::getenv("CHECKPOINT_PARK_AT");
  if (!at || phase != at) return {};
  if (const char* ack = std::getenv("CHECKPOINT_PARK_ACK")) {
    int fd = ::open(ack, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::string line = fmt::format("parked {}\n", phase);
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  const char* release = std::getenv("CHECKPOINT_PARK_RELEASE");
  if (!release)
    return common::fail(model::KError::store("CHECKPOINT_PARK_RELEASE required with CHECKPOINT_PARK_AT"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (!std::filesystem::exists(release, ec) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return {};
}

}  // namespace zelkor::index
