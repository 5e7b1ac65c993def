// Test harness for the real server binary: a scratch working directory, the server started in it
// with its console on pipes, and loopback UDP peers. Every wait is bounded, and the destructor
// stops the process by its pid, so no test leaves a server behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/file_bytes.h"
#include "common/temp_dir.h"
#include "common/udp_peer.h"

namespace ledger::testing {

using namespace std::chrono_literals;
using test_common::readFile;
using test_common::TempDir;
using test_common::writeFile;

// A UDP port on the loopback address of `family` that was free a moment ago.
int freeUdpPort(int family);

class ServerProcess {
 public:
  // Starts the server binary in `dir` with `args` (after the program name). The service
  // manager's variables (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID) are never inherited from the
  // test's environment; `environment` ("NAME=VALUE" each) is added to what is.
  // With `consoleFull` the console pipe is filled before the server starts, so that its first
  // console write blocks until the test reads (drainStdout gives the filler first).
  ServerProcess(const TempDir& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& environment = {}, bool consoleFull = false);
  // The same, with `inChild` run in the child before it enters `dir` and executes the server
  // (a mount namespace of its own, a cgroup): after fork, so system calls only; false ends the
  // child with status 127.
  ServerProcess(const TempDir& dir, const std::vector<std::string>& args,
                const std::function<bool()>& inChild);
  ServerProcess(const TempDir& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& environment, bool consoleFull,
                const std::function<bool()>& inChild);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The next console line (without LF), or nullopt when none comes in `timeout`.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 3s);
  // Everything written to stdout until now or until it closes, within `timeout`.
  std::string drainStdout(std::chrono::milliseconds timeout);
  std::string drainStderr(std::chrono::milliseconds timeout);
  // The exit status when the process ends within `timeout`, else nullopt.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
  void closeStdout();
  // Fills the console pipe to the brim through a second, non-blocking opening of it, so that the
  // server's next console write blocks until the test reads; gives the bytes written.
  std::string fillStdout();
  // Waits, bounded, until the server is blocked in one of the system calls `numbers` (SYS_...);
  // true if it is.
  bool waitUntilBlockedIn(std::initializer_list<long> numbers);
  bool running();
  // Stops the process (SIGSTOP) and waits, bounded, until the system shows it stopped; true if
  // it does. Datagrams sent meanwhile queue up in its socket.
  bool pause();
  void resume();
  // SIGKILL, as a crash ends it; the exit status as waitExit gives it (128 + SIGKILL).
  std::optional<int> crash();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = 0;
};

// A UDP peer (common/udp_peer.h) on the loopback address of its family, on a port the system
// picks, sending to one server port and waiting two seconds for a datagram unless told otherwise.
class UdpPeer {
 public:
  UdpPeer(int family, int serverPort)
      : socket_(test_common::SocketAddress::loopback(family, 0)),
        server_(test_common::SocketAddress::loopback(family, serverPort)) {
    socket_.sendsTo(server_);
  }

  // From now on only the server's datagrams arrive (the socket is connected to it). Without
  // this, whoever sends to the peer's port is heard: a server of another test that still counts
  // an earlier socket on this port among its clients sends it that server's set notices.
  void hearOnlyTheServer() { socket_.connect(server_); }

  void send(const std::string& payload) { (void)socket_.send(payload); }
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 2s) {
    return socket_.receive(timeout);
  }
  // The address text the server writes for this peer, e.g. "127.0.0.1:40000".
  std::string addressText() const { return socket_.addressText(); }
  void close() { socket_.close(); }
  // A new socket on the same port, after close(): another program that took the port.
  void reopen() { socket_.reopen(); }

 private:
  test_common::UdpPeer socket_;
  test_common::SocketAddress server_;
};

// One request from a fresh peer of `family` to `serverPort`; the reply, if one comes.
std::optional<std::string> askOnce(int family, int serverPort, const std::string& request);

}  // namespace ledger::testing
