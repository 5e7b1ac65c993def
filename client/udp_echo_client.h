// The interactive dialogue with the server: connect, ask for the version, send every typed line
// as one datagram while a receiver thread shows and logs every datagram that arrives, until
// "/exit" or the end of input. Start failures are fatal reports.
#pragma once

#include "config.h"
#include "line_reader.h"

// Runs the whole dialogue on the calling thread plus one receiver thread, reading lines from
// `input` (the process's one console reader) and writing console texts to `out`. Returns when
// the dialogue is over; the socket and the log are closed by then.
void udpEchoClient(const Config& config, LineReader& input, int out);
