#pragma once
// Records the engine's log records of one level while it lives: how a test
// sees a warning or a debug record that the engine otherwise discards.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "quarlen/common/log.h"

namespace zelkor::quarlen::qtest {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::Warn) {
    set_log_sink([this, level](const LogRecord& r) {
      if (r.level != level) return;
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(const std::string& message) const {
    std::lock_guard lock(mu_);
    return std::ranges::any_of(records_, [&](const LogRecord& r) { return r.message == message; });
  }
  // The messages of the records of `target`, in the order they came.
  std::vector<std::string> messages(const std::string& target) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const LogRecord& r : records_) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace zelkor::quarlen::qtest
