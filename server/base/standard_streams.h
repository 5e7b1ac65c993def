// Keeps descriptors 0, 1 and 2 taken. A server started with one of them closed would hand that
// number to the first file or socket it opens: with stdout closed, log.txt became descriptor 1
// and got every line twice. Called by main before anything is opened.
#pragma once

namespace ledger {

// Opens /dev/null on each standard descriptor that is closed; it stays open as that stream for
// the life of the process.
void reserveStandardStreams();

}  // namespace ledger
