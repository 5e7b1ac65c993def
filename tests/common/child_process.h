// Ending and reaping the programs a test starts, by their pid. Shared by the server, client and
// load test programs (header-only: they are separate targets); never by the server's or the
// client's sources.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace test_common {

// Kills `pid` with SIGKILL and waits until it is reaped: what a harness's destructor does with a
// child the test left running, so that no process outlives its test.
inline void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reaps `pid` if it ends within `timeout`, looking every `interval`: its raw wait status, or
// nullopt when it is still running (it is left so, for the caller to kill).
inline std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds interval = std::chrono::milliseconds{
                                         10}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(static_cast<useconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(interval).count()));
  }
}

// A wait status as a shell shows it: the exit code, or 128 plus the signal that ended it.
inline int shellStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace test_common
