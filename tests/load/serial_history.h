// A server's log.txt read back as one serial history: its lines replayed in order through the
// protocol model (reply_model.h) and a table of the clients known at each line, which gives the
// reply line each request must have and the datagrams each client must receive, in the order the
// server queued them. Pure (a log in, faults and queues out), so that its own test can feed it
// logs written by hand; the threaded history tests feed it a real server's log.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ledger::load {

// A log text with each "\xNN" turned back into its byte. The log escapes control bytes only,
// not the backslash, so this is exact for network texts that hold no backslash (the tests'
// requests never do).
std::string unescapeLogText(std::string_view text);

// The IP of a client's address text, as a set notice names it: "127.0.0.1:40000" gives
// "127.0.0.1", "[fe80::1%eth0]:40000" gives "fe80::1" (no port, brackets or zone).
std::string noticeIp(std::string_view addressText);

struct LoggedRequest {
  std::string sender;    // the address text, e.g. "127.0.0.1:40000"
  std::string text;      // unescaped
  std::size_t line = 0;  // 1-based line number in the log
};

// Every "Received message from ADDR: TEXT" line, in the log's order.
std::vector<LoggedRequest> loggedRequests(std::string_view log);

// What the replay found. A client's queue holds its replies and the set notices owed to it, in
// the order the log's history puts them.
struct History {
  std::vector<std::string> faults;  // the first faults, each naming its line
  std::size_t faultCount = 0;       // all of them, also those past the first
  std::map<std::string, std::vector<std::string>> datagrams;  // by client address text
  std::size_t requests = 0;
  std::size_t insertions = 0;
  std::size_t notices = 0;
};

// Replays `log`: start-up lines up to "UDP Server listening on ...", then every line must be
// one of the history: a client's join ("New client connected: ADDR", before any request of it)
// or departure ("Client disconnected: ADDR (...)"), a request ("Received message from ADDR:
// TEXT") followed by exactly the line its reply asks for (none for a stored insertion), or a
// journal's compaction report. Anything else, a reply line that differs from the model's, or a
// log that does not end with a whole line is a fault.
History replayHistory(std::string_view log);

// Empty when `received` is exactly `expected`; otherwise the first difference, and whether the
// same datagrams came in another order (an ordering fault) or different ones (a content fault).
std::string compareDatagrams(const std::vector<std::string>& expected,
                             const std::vector<std::string>& received);

}  // namespace ledger::load
