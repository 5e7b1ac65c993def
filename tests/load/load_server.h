// Harness of the load and fault tests: the real server binary started in a scratch directory with
// its console on a chosen sink, a lean loopback client socket, the quick or full size of a run,
// and the figures a test reports. Every wait is bounded; the server is stopped by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/server_process.h"
#include "common/udp_peer.h"

namespace ledger::load {

using namespace std::chrono_literals;
using testing::TempDir;

enum class Console {
  discard,  // /dev/null
  full,     // /dev/full: every console write fails with ENOSPC
  pipe,     // a pipe the test may read or close
  closed,   // no descriptor 1 at all
};

struct LaunchOptions {
  Console console = Console::discard;
  // A limit on the size of files the server writes (RLIMIT_FSIZE), 0 for none.
  std::size_t fileSizeLimit = 0;
  // The port to listen on; 0 picks a free one.
  int port = 0;
};

class LoadServer {
 public:
  // Starts the server on 127.0.0.1 and a free port; waits until its listening line is in log.txt.
  LoadServer(const TempDir& dir, LaunchOptions options = {});
  ~LoadServer();
  LoadServer(const LoadServer&) = delete;
  LoadServer& operator=(const LoadServer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running();
  // The exit status, or 128 + signal, once the process has ended.
  std::optional<int> exitStatus();
  // VmRSS of the server, in KiB.
  long residentKiB() const;

  // Console::pipe only: everything written so far (bounded by `timeout`), or closing the read end.
  std::string readConsole(std::chrono::milliseconds timeout);
  void closeConsole();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int console_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

// A UDP peer (common/udp_peer.h) on 127.0.0.1 connected to the server: only the server's
// datagrams arrive, read into one buffer of its own.
class Client {
 public:
  explicit Client(int serverPort);

  void send(std::string_view payload);
  // The next datagram within `timeout`; the view lives until the next receive.
  std::optional<std::string_view> receive(std::chrono::milliseconds timeout = 5s);
  // "127.0.0.1:PORT", as the server writes this client.
  std::string addressText() const;

 private:
  test_common::UdpPeer socket_;
  std::vector<char> buffer_;
};

// The requests of a quick run (the default, for CI) or of a full run (TESSALINE_LOAD=full).
bool fullRun();
std::size_t runSize(std::size_t quick, std::size_t full);

// Prints "[ FIGURE ] name: text" and appends "name: text" to the file named by
// TESSALINE_FIGURES, if set, for the reliability document.
void reportFigure(const std::string& name, const std::string& text);

// Occurrences of `needle` in `haystack`.
std::size_t countOf(std::string_view haystack, std::string_view needle);

// log.txt once it holds `lines` lines, or as it is after five seconds. A request's lines are in
// the file before its reply is sent, so after the last reply this returns at once; the wait only
// bounds how long a test looks at a server that lost lines before its count reports them.
std::string waitForLogLines(const TempDir& dir, std::size_t lines);

// The byte offset of the first byte below 0x20 other than LF, or 0x7F; nullopt when none.
std::optional<std::size_t> firstRawControlByte(std::string_view text);

// Whether this program was built with AddressSanitizer (so was the server): its quarantine
// holds freed memory back, and resident memory says nothing about the server's own use.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

}  // namespace ledger::load
