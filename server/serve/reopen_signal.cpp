// The SIGUSR1 flag and its handler.
#include "serve/reopen_signal.h"

#include <signal.h>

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
  ::sigaction(SIGUSR1, &action, nullptr);
}

bool takeReopenRequest() {
  if (reopenRequested == 0) return false;
  reopenRequested = 0;
  return true;
}

}  // namespace ledger
