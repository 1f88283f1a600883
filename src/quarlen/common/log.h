#pragma once
// The engine's log records: a level, a target (the module that wrote it,
// e.g. "quarlen::indexer::segment_updater") and a message. No sink is
// installed by default, so records are discarded and their messages are
// never even formatted; a test installs a sink to watch for a warning.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelkor::quarlen {

enum class LogLevel { Error, Warn, Info, Debug };

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs `sink` for every later record, from any thread (an empty sink
// discards them again). The sink may run on any engine thread, at once.
void set_log_sink(LogSink sink);
bool log_enabled();
void log_record(LogLevel level, std::string_view target, std::string message);

template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled()) return;
  log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zelkor::quarlen
