// Ending and reaping the programs a test starts, by their pid. Shared by the server, client and
// load test programs (header-only: they are separate targets); never by the server's or the
// client's sources.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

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

// Writes all of `bytes` to `fd`, the write end of a pipe to a child, without the SIGPIPE that
// would end the whole test program when the child has already closed its end (a child that ends
// early, by design or by a fault, must fail a check, not kill every test after it). SIGPIPE is
// blocked in this thread for the write and one it raised is taken before unblocking; the calling
// thread's signal mask is as before afterwards. False when not all of it was written (EPIPE).
inline bool writeToChild(int fd, std::string_view bytes) {
  if (fd < 0) return false;
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  sigset_t pendingBefore;
  ::sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  bool whole = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!whole && !wasPending) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return whole;
}

// A wait status as a shell shows it: the exit code, or 128 plus the signal that ended it.
inline int shellStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace test_common
