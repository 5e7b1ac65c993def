// The reopen flag and its handler, for SIGUSR1 and SIGHUP.
#include "serve/reopen_signal.h"

#include <signal.h>

#include <initializer_list>

namespace ledger {
namespace {

volatile sig_atomic_t reopenRequested = 0;

extern "C" void onReopenSignal(int) { reopenRequested = 1; }

}  // namespace

void installReopenSignal() {
  struct sigaction action {};
  action.sa_handler = onReopenSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (const int signal : {SIGUSR1, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool takeReopenRequest() {
  if (reopenRequested == 0) return false;
  reopenRequested = 0;
  return true;
}

}  // namespace ledger
