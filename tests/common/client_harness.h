// Test doubles for running the real client: ClientProcess starts tes_lg_cl in a directory with
// its standard streams on pipes; FakeServer plays the server on a UDP socket at 127.0.0.1.
// Every wait is bounded in time; a client still running at the end is killed and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/udp_peer.h"

namespace harness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough never to be reached by a working client; only a fault waits this long.
constexpr milliseconds kPatience{5000};

inline int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The argument vector for execv: `program`, then `args`; the pointers point into `storage`.
inline std::vector<char*> argumentVector(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::vector<std::string>& storage) {
  storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Calls `pump(deadline)` (read what the process wrote; false when nothing came in time) until
// `done()` holds; false when the deadline passed first.
template <class Pump, class Done>
bool readUntil(Clock::time_point deadline, Pump&& pump, Done&& done) {
  while (!done()) {
    if (!pump(deadline)) return done();
  }
  return true;
}

// The server's stand-in: a UDP peer (common/udp_peer.h) on 127.0.0.1 that takes the client's
// datagrams and answers whoever sent the last one.
class FakeServer {
 public:
  // Binds 127.0.0.1 at `port`, or at a free port when 0.
  explicit FakeServer(std::uint16_t port = 0)
      : socket_(test_common::SocketAddress::loopback(AF_INET, port)) {
    // Room for a paste's worth of small datagrams while the test is busy with the screen.
    socket_.widenReceiveBuffer(4 << 20);
  }

  [[nodiscard]] std::uint16_t port() const { return static_cast<std::uint16_t>(socket_.port()); }
  [[nodiscard]] std::string portText() const { return std::to_string(port()); }

  void close() { socket_.close(); }

  // The next datagram, or nullopt when none arrives within `timeout`. Its sender becomes the
  // peer of reply().
  std::optional<std::string> receive(milliseconds timeout = kPatience) {
    return socket_.receive(timeout, &peer_);
  }

  // Every datagram already waiting, without blocking.
  std::vector<std::string> drain() {
    std::vector<std::string> rest;
    while (auto datagram = receive(milliseconds{0})) rest.push_back(*datagram);
    return rest;
  }

  bool reply(std::string_view payload) { return sendTo(peer(), payload); }

  // The sender of the last datagram received, for a later sendTo.
  using Peer = test_common::SocketAddress;
  [[nodiscard]] Peer peer() const { return peer_; }

  bool sendTo(const Peer& to, std::string_view payload) { return socket_.sendTo(to, payload); }

 private:
  test_common::UdpPeer socket_;
  Peer peer_;
};

class ClientProcess {
 public:
  // Starts `program` with `args` (argv[0] is `program`) in the directory `cwd`.
  ClientProcess(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& cwd) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<std::string> argvText;
    const auto argv = argumentVector(program, args, argvText);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (::chdir(cwd.c_str()) == 0) ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~ClientProcess() {
    if (!status_) test_common::killAndReap(pid_);
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && in_ >= 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes `text` to the client's standard input; false when the client no longer reads it
  // (it has ended or closed it), never the SIGPIPE that would end the test program.
  bool type(std::string_view text) { return test_common::writeToChild(in_, text); }

  void closeInput() { closeFd(in_); }

  // Stops reading standard output: the client's next console write finds no reader.
  void closeOutput() { closeFd(out_); }

  // Reads standard output until it holds `expected`; false after the timeout.
  bool waitForOutput(std::string_view expected, milliseconds timeout = kPatience) {
    return readUntil(
        Clock::now() + timeout, [this](Clock::time_point d) { return pump(d); },
        [&] { return out.find(expected) != std::string::npos; });
  }

  // Reads both streams to their end and reaps the client: its exit status, or nullopt when it
  // did not end by itself in time (it is then killed) or ended by a signal.
  std::optional<int> waitForExit(milliseconds timeout = kPatience) {
    const auto deadline = Clock::now() + timeout;
    while (pump(deadline)) {
    }
    const auto status =
        test_common::reapWithin(pid_, milliseconds{remainingMs(deadline)}, milliseconds{5});
    if (!status) return std::nullopt;
    status_ = *status;
    return WIFEXITED(*status) ? std::optional<int>(WEXITSTATUS(*status)) : std::nullopt;
  }

  std::string out;  // everything read from standard output so far
  std::string err;  // everything read from standard error so far

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Reads what is there on stdout and stderr, waiting until the deadline for something.
  // False when both streams have ended or the deadline has passed.
  bool pump(Clock::time_point deadline) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    const int ready = ::poll(p, 2, remainingMs(deadline));
    if (ready <= 0) return false;
    readInto(p[0], out_, out);
    readInto(p[1], err_, err);
    return true;
  }

  static void readInto(const pollfd& p, int& fd, std::string& text) {
    if (fd < 0 || p.revents == 0) return;
    char buffer[8192];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      closeFd(fd);
      return;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

}  // namespace harness
