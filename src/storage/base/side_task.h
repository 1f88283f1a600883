#pragma once
// Work that runs beside the caller on a thread of its own, for the
// sequential passes of writing a segment (hashing, encoding, writing) that
// can overlap. Joined by `join` or the destructor, so what the work borrows
// must outlive the task. When no thread can be started, the work runs
// inline at construction: slower, never lost.

#include <system_error>
#include <thread>
#include <utility>

namespace zelkor::storage {

class SideTask {
 public:
  template <typename Fn>
  explicit SideTask(Fn fn) {
    try {
      thread_ = std::thread(fn);  // a copy: `fn` stays whole for the inline fallback
    } catch (const std::system_error&) {
      fn();
    }
  }
  ~SideTask() { join(); }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace zelkor::storage
