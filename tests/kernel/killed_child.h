#pragma once
// A writer killed mid-work: a forked child writes one line per acknowledged
// write to a pipe until the parent kills it with SIGKILL after a number of
// lines, most likely inside its next write. Lines printed before the death
// count as acknowledged too.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "support/child_process.h"

namespace zelkor::kernel::testing {

// Runs `child(fd)` (which must never return) in a forked process, passes
// every line it writes to `take`, and kills it after `kill_after` lines.
// Returns false (with a test failure) if the child ended by itself.
inline bool run_and_kill(const std::function<void(int fd)>& child, uint64_t kill_after,
                         const std::function<void(const std::string& line)>& take) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    ::_exit(99);
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  char line[256];
  for (uint64_t n = 0; n < kill_after && std::fgets(line, sizeof line, in); ++n) take(line);
  const int status = zelkor::testing::kill_and_reap(pid);
  while (std::fgets(line, sizeof line, in)) take(line);
  std::fclose(in);
  if (!WIFSIGNALED(status)) {
    ADD_FAILURE() << "child ended by itself with " << WEXITSTATUS(status);
    return false;
  }
  return true;
}

}  // namespace zelkor::kernel::testing
