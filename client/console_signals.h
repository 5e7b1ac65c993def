// The signals that a terminal sends the client (Ctrl-C, Ctrl-\, Ctrl-Z, hang-up, resize), SIGTERM
// and every other signal sent to end a process. On a terminal the main thread takes them through
// a descriptor in its wait, so that the line editor puts the terminal back before the client ends
// or stops; the receiver thread keeps them blocked for its whole life.
#pragma once

#include <signal.h>

#include "error.h"
#include "unique_fd.h"

// SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP and SIGWINCH; SIGALRM, SIGUSR1, SIGUSR2, SIGPROF,
// SIGVTALRM, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGABRT and the real-time signals.
// Not the signals of faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) nor SIGPIPE.
[[nodiscard]] sigset_t consoleSignals();

// Those of consoleSignals() that are not ignored now: a signal ignored since the start (as
// nohup does with SIGHUP) stays ignored.
[[nodiscard]] sigset_t consoleSignalsNotIgnored();

// Blocks a set of signals on the calling thread for its lifetime, then restores the previous
// mask; a signal that arrived meanwhile is delivered then.
class SignalBlock {
 public:
  explicit SignalBlock(const sigset_t& signals);
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous_;
};

// A descriptor that becomes readable when one of `signals` (blocked by the caller) is pending.
[[nodiscard]] Result<UniqueFd> openSignalFd(const sigset_t& signals);

// The signal taken from `signalFd`, or 0 when none was pending.
[[nodiscard]] int takeSignal(int signalFd);

// Ends the process by `signal` with its default action, as if it had never been caught, so
// that the parent sees how the client ended. The caller has restored the terminal.
[[noreturn]] void endBySignal(int signal);

// Stops the process by SIGTSTP with its default action and returns once it is continued.
void stopUntilContinued();
