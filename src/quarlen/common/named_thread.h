#pragma once
// Starts the engine's threads under a name that tools such as top and gdb
// show. Linux keeps at most 15 bytes of a thread name, so longer names are
// cut there (never inside a UTF-8 sequence); a name the system refuses is
// ignored, since a thread without a name works all the same. Every thread of
// the full-text engine is started through spawn_named_thread.

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "quarlen/common/io_error.h"

namespace zelkor::quarlen {

inline constexpr size_t kMaxThreadNameBytes = 15;

// The part of `name` that the system keeps.
std::string_view thread_name_prefix(std::string_view name);
// Names the calling thread; failures are ignored.
void set_current_thread_name(const std::string& name);
// Names `thread` (started, not yet joined); failures are ignored.
void set_thread_name(std::thread& thread, const std::string& name);
// The current thread's name as the system reports it ("" when unknown).
std::string current_thread_name();
IoError thread_start_error(const std::system_error& e);

// Runs `body` (any callable, move-only ones included) on a new thread named
// `name`. Only the start itself can fail, when the system has no resources
// for a thread; `body` is then destroyed unrun. The caller owns the
// returned thread and must join or detach it.
template <class F>
IoResult<std::thread> spawn_named_thread(std::string_view name, F&& body) {
  std::string short_name(thread_name_prefix(name));
  try {
    std::thread thread([short_name, body = std::forward<F>(body)]() mutable {
      set_current_thread_name(short_name);
      body();
    });
    // Named from both sides: the body sees its name from its first line, and
    // the caller sees it on return even when the thread has not run yet.
    set_thread_name(thread, short_name);
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(thread_start_error(e));
  }
}

}  // namespace zelkor::quarlen
