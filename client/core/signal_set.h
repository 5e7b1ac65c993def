// Sets of signals and the ways the client takes them as events: blocked on a thread for a scope
// and read from a descriptor in a wait. The console signals are those a terminal sends the
// client (Ctrl-C, Ctrl-\, Ctrl-Z, hang-up, resize), SIGTERM and every other signal sent to end a
// process: the dialogue's receiver thread keeps them blocked for its whole life, so that on a
// terminal the main thread takes them; the watcher takes SIGINT and SIGTERM the same way.
#pragma once

#include <signal.h>

#include "core/error.h"
#include "core/unique_fd.h"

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
