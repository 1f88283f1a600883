#include "quarlen/common/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace zelkor::quarlen {
namespace {

std::mutex sink_mu;
std::shared_ptr<const LogSink> sink;  // guarded by sink_mu
std::atomic<bool> enabled{false};

}  // namespace

void set_log_sink(LogSink new_sink) {
  std::lock_guard lock(sink_mu);
  enabled.store(static_cast<bool>(new_sink), std::memory_order_release);
  sink = new_sink ? std::make_shared<const LogSink>(std::move(new_sink)) : nullptr;
}

bool log_enabled() { return enabled.load(std::memory_order_acquire); }

void log_record(LogLevel level, std::string_view target, std::string message) {
  std::shared_ptr<const LogSink> current;
  {
    std::lock_guard lock(sink_mu);
    current = sink;
  }
  // Called outside the lock, so a sink may log or swap sinks itself.
  if (current) (*current)(LogRecord{level, std::string(target), std::move(message)});
}

}  // namespace zelkor::quarlen
