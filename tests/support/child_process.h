#pragma once
// Child processes of a test: this test binary started again to run one of
// its tests, or a forked copy running a function; and how they end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern "C" char** environ;

namespace zelkor::testing {

struct Child {
  pid_t pid = -1;   // -1 when it could not be started
  int out_fd = -1;  // the read end of its standard output, when piped
};

enum class ChildOutput { Discard, Pipe };

// Starts this test binary again to run the tests `filter` names (disabled
// ones too), with `env` ("NAME=value") set over the inherited environment.
// Inherited GTEST_ variables are left out, since the child runs its test
// whatever share of the tests this process runs, and so is every inherited
// variable starting with one of `drop`.
inline Child spawn_self(const std::string& filter, const std::vector<std::string>& env, ChildOutput output,
                        const std::vector<std::string_view>& drop = {}) {
  std::vector<std::string> vars = env;
  auto left_out = [&](std::string_view var) {
    if (var.starts_with("GTEST_")) return true;
    for (std::string_view prefix : drop) {
      if (var.starts_with(prefix)) return true;
    }
    const std::string_view name = var.substr(0, var.find('=') + 1);
    for (const std::string& e : env) {
      if (std::string_view(e).starts_with(name)) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!left_out(*e)) vars.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string only = "--gtest_filter=" + filter, disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), only.data(), disabled.data(), nullptr};

  int fds[2] = {-1, -1};
  if (output == ChildOutput::Pipe && ::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == ChildOutput::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (output == ChildOutput::Pipe) ::close(fds[1]);
  if (spawned != 0) {
    if (output == ChildOutput::Pipe) ::close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

// Waits for `pid` to end: its exit code, or -1 when a signal ended it (or
// there was no such child).
inline int exit_code(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Kills `pid` with SIGKILL and reaps it; its wait status, which tells
// whether the kill ended it or it had ended by itself.
inline int kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

struct ChildRun {
  int exit_code = -1;  // -1 when a signal ended it
  std::string output;  // what it wrote to the captured descriptor
};

// Runs `body` in a forked child that exits with what `body` returns, and
// waits for it. With `capture_fd` (e.g. STDERR_FILENO), what the child
// writes there is collected.
inline ChildRun run_forked(const std::function<int()>& body, int capture_fd = -1) {
  int fds[2] = {-1, -1};
  if (capture_fd >= 0 && ::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (capture_fd >= 0) {
      ::close(fds[0]);
      ::dup2(fds[1], capture_fd);
    }
    ::_exit(body());
  }
  ChildRun run;
  if (capture_fd >= 0) {
    ::close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  run.exit_code = exit_code(pid);
  return run;
}

}  // namespace zelkor::testing
