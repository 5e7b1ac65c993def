// The interactive dialogue with the server, on either console (a terminal's or a plain
// stream's): connect, ask for the version, send every typed line as one datagram while a
// receiver thread shows and logs every datagram that arrives, until "/exit" or the end of input.
// Start failures are fatal reports.
#pragma once

#include "core/config.h"
#include "core/console.h"

// Runs the whole dialogue on the calling thread plus one receiver thread, reading lines from
// `console` and writing the texts around the dialogue (connected, closing) to `out`, and logging
// to the file `logPath`. Returns when the dialogue is over; the socket and the log are closed by
// then.
void runDialogue(const Config& config, Console& console, int out, const char* logPath);
