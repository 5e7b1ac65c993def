// What the terminal console does with a console signal it has taken: once the line editor has
// put the terminal back, the client ends or stops as the signal's default action would have
// made it, so that the parent (a shell, a job control) sees the client end or stop by it.
#pragma once

// Ends the process by `signal` with its default action, as if it had never been caught, so
// that the parent sees how the client ended. The caller has restored the terminal.
[[noreturn]] void endBySignal(int signal);

// Stops the process by SIGTSTP with its default action and returns once it is continued.
void stopUntilContinued();
