// Keeps descriptors 0, 1 and 2 taken. A client started with one of them closed would hand that
// number to the first file or socket it opens: with stdout closed, client_log.log became
// descriptor 1 and got the console texts. Called by main before anything is opened.
#pragma once

// Opens /dev/null on each standard descriptor that is closed; it stays open as that stream for
// the life of the process.
void reserveStandardStreams();
