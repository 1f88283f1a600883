#pragma once
// An in-memory terminating writer that records what reaches it and can be
// told to fail, to accept only part of a write, or to be interrupted.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarlen/common/shared_bytes.h"
#include "quarlen/common/writer.h"

namespace zelkor::quarlen::qtest {

struct WriterLog {
  std::string bytes;
  int flushes = 0;
  int terminations = 0;
  int write_calls = 0;
};

class TestWriter final : public TerminatingWrite {
 public:
  explicit TestWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}

  size_t accept_at_most = SIZE_MAX;  // per write call
  int interrupts = 0;                // the next this many writes are interrupted
  bool fail_writes = false;
  bool fail_flush = false;
  bool fail_terminate = false;

  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    ++log_->write_calls;
    if (interrupts > 0) {
      --interrupts;
      return io_fail(IoErrorKind::Interrupted, "interrupted");
    }
    if (fail_writes) return io_fail(IoErrorKind::Other, "write failed");
    size_t n = std::min(buf.size(), accept_at_most);
    log_->bytes.append(reinterpret_cast<const char*>(buf.data()), n);
    return n;
  }
  IoResult<void> flush() override {
    if (fail_flush) return io_fail(IoErrorKind::Other, "flush failed");
    ++log_->flushes;
    return {};
  }
  IoResult<void> terminate_ref() override {
    if (fail_terminate) return io_fail(IoErrorKind::Other, "terminate failed");
    ++log_->terminations;
    return {};
  }

 private:
  std::shared_ptr<WriterLog> log_;
};

// A writer whose every write fails with "write failed".
inline std::unique_ptr<TestWriter> failing_writer(std::shared_ptr<WriterLog> log) {
  auto w = std::make_unique<TestWriter>(std::move(log));
  w->fail_writes = true;
  return w;
}

inline std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace zelkor::quarlen::qtest

namespace zelkor::quarlen::qtest {

// A byte source whose reads come back `missing` bytes short, as a faulty
// handle might: readers must notice rather than use what is not there.
class ShortReadHandle final : public FileHandle {
 public:
  ShortReadHandle(std::string bytes, size_t missing) : bytes_(std::move(bytes)), missing_(missing) {}
  size_t len() const override { return bytes_.len(); }
  std::string debug() const override { return "ShortReadHandle"; }
  IoResult<SharedBytes> read_bytes(ByteRange range) const override {
    range.end = std::max(range.start, range.end > missing_ ? range.end - missing_ : 0);
    return bytes_.slice(range);
  }

 private:
  SharedBytes bytes_;
  size_t missing_;
};

}  // namespace zelkor::quarlen::qtest
