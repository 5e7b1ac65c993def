// The default actions of signals, taken on purpose.
#include "terminal/terminal_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Raises `signal` with its default action while it is blocked, then lets it through.
void raiseWithDefaultAction(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
  ::raise(signal);  // stays pending on this thread until the line below
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
}

}  // namespace

void endBySignal(int signal) {
  raiseWithDefaultAction(signal);
  ::_exit(128 + signal);  // not reached: the default action of every console signal but
                          // SIGTSTP and SIGWINCH ends the process
}

void stopUntilContinued() { raiseWithDefaultAction(SIGTSTP); }
