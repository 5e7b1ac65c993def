// Signal masks and the signal descriptor.
#include "core/signal_set.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>

namespace {

// Those a terminal sends, and every other signal whose default action ends the process and
// that is not raised by a fault of the process itself (a fault must end it where it happens).
// SIGPIPE is ignored by the client.
constexpr int kConsoleSignals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGTSTP,   SIGWINCH,
                                   SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU,
                                   SIGXFSZ, SIGIO,   SIGPWR,  SIGABRT};

void addConsoleSignals(sigset_t& signals, bool skipIgnored) {
  auto add = [&](int signal) {
    struct sigaction current {};
    if (skipIgnored && ::sigaction(signal, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      return;
    }
    ::sigaddset(&signals, signal);
  };
  for (int signal : kConsoleSignals) add(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) add(signal);
}

}  // namespace

sigset_t consoleSignals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  addConsoleSignals(signals, false);
  return signals;
}

sigset_t consoleSignalsNotIgnored() {
  sigset_t signals;
  ::sigemptyset(&signals);
  addConsoleSignals(signals, true);
  return signals;
}

SignalBlock::SignalBlock(const sigset_t& signals) {
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous_);
}

SignalBlock::~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

Result<UniqueFd> openSignalFd(const sigset_t& signals) {
  UniqueFd fd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) return std::unexpected(sysError("signalfd", errno));
  return fd;
}

int takeSignal(int signalFd) {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(signalFd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }
}
