// Test harness for the real server binary.
#include "common/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/child_process.h"

namespace ledger::testing {
namespace {

// Reads what `fd` has within `timeout`; stops early at end of file.
std::string drain(int fd, std::chrono::milliseconds timeout) {
  // Appends whatever arrives until the deadline passes, poll reports nothing (or fails), or read
  // gives end of file or an error; a timeout of 0 or less returns "" without reading.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // After closeStdout the descriptor is -1, so the loop never runs and nothing is read.
  while (fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read of 0 is end of file: every write end of the pipe is closed.
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

int freeUdpPort(int family) {
  // Port 0 lets the system pick; the socket closes on return, so the port stays free only until
  // something else binds it.
  return test_common::UdpPeer(test_common::SocketAddress::loopback(family, 0)).port();
}

ServerProcess::ServerProcess(const TempDir& dir, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment, bool consoleFull)
    : ServerProcess(dir, args, environment, consoleFull, [] { return true; }) {}

ServerProcess::ServerProcess(const TempDir& dir, const std::vector<std::string>& args,
                             const std::function<bool()>& inChild)
    : ServerProcess(dir, args, {}, false, inChild) {}

ServerProcess::ServerProcess(const TempDir& dir, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment, bool consoleFull,
                             const std::function<bool()>& inChild) {
  std::vector<std::string> variables = environment;
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the pipe ends out of the executed server; only the copies dup2 puts on
  // descriptors 1 and 2 survive execv.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> argvStrings{TESSALINE_LEDGER_PATH};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (consoleFull) {
    // Non-blocking only while filling: the flag belongs to the pipe end the server gets.
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    // Whole pages first (at most 1024 of them), then single bytes until the non-blocking write is
    // refused, so the pipe ends up completely full.
    const std::string filler(4096, '.');
    for (int i = 0; i < 1024 && ::write(out[1], filler.data(), filler.size()) > 0; ++i) {
    }
    while (::write(out[1], ".", 1) == 1) {
    }
    ::fcntl(out[1], F_SETFL, 0);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (!inChild()) ::_exit(127);
    // inChild runs before chdir, so a namespace it sets up already applies when the child enters
    // `dir`.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    // The service manager's variables are removed first, so entries in `environment` can still set
    // them.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
    for (std::string& variable : variables) ::putenv(variable.data());
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent closed its write ends just above, so reading these gives end of file once the
  // server closes its own.
  out_ = out[0];
  err_ = err[0];
}

ServerProcess::~ServerProcess() {
  // An already-reaped pid is not signalled again.
  if (!reaped_) test_common::killAndReap(pid_);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Returns complete lines already held in pending_ before reading more; e.g. pending_ "a\nb" gives
// "a" and keeps "b" for the next call.
std::optional<std::string> ServerProcess::nextLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    // Reads in slices of at most 50 ms, so the loop checks for a complete line, and the deadline,
    // after each slice.
    const std::string more = drain(out_, std::min(left, std::chrono::milliseconds(50)));
    pending_ += more;
  }
}

std::string ServerProcess::drainStdout(std::chrono::milliseconds timeout) {
  // Bytes that nextLine read but has not returned come first, so none are lost.
  std::string out = std::move(pending_);
  pending_.clear();
  return out + drain(out_, timeout);
}

std::string ServerProcess::drainStderr(std::chrono::milliseconds timeout) {
  return drain(err_, timeout);
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    const auto status = test_common::reapWithin(pid_, timeout);
    if (!status) return std::nullopt;
    // The status is kept, so later calls return it at once without waiting again.
    reaped_ = true;
    status_ = test_common::shellStatus(*status);
  }
  return status_;
}

void ServerProcess::closeStdout() {
  ::close(out_);
  out_ = -1;
}

std::string ServerProcess::fillStdout() {
  // This opens a second write end of the same pipe the server writes its console to.
  const std::string path = "/proc/" + std::to_string(pid_) + "/fd/1";
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  // Page-sized writes while they fit whole, then single bytes into what is left of the last page.
  std::string written;
  // Each size is written until a write no longer fits whole; every loop is capped at 1 << 20
  // writes.
  for (const std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
    const std::string filler(size, '.');
    for (int i = 0; i < (1 << 20) && ::write(fd, filler.data(), size) == static_cast<ssize_t>(size);
         ++i) {
      written += filler;
    }
  }
  ::close(fd);
  return written;
}

bool ServerProcess::waitUntilBlockedIn(std::initializer_list<long> numbers) {
  // This file starts with the number of the system call the process is blocked in, or with
  // "running".
  const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
  // Up to 500 reads, 10 ms apart: about five seconds.
  for (int i = 0; i < 500; ++i) {
    // The number of the system call the process is blocked in, or "running".
    const std::string call = readFile(path);
    if (!call.empty() && call[0] >= '0' && call[0] <= '9') {
      const long number = std::strtol(call.c_str(), nullptr, 10);
      for (const long n : numbers) {
        if (n == number) return true;
      }
    }
    ::usleep(10'000);
  }
  return false;
}

// Once the process has been reaped, this stays false.
bool ServerProcess::running() { return !waitExit(0ms).has_value(); }

bool ServerProcess::pause() {
  ::kill(pid_, SIGSTOP);
  // /proc/<pid>/stat reads "pid (command) state ..."; rfind finds the last ')', so a ')' inside
  // the command name does no harm, and state T means stopped.
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  // Up to 300 reads, 10 ms apart: about three seconds.
  for (int i = 0; i < 300; ++i) {
    // The state is the field after the parenthesised command name.
    const std::string fields = readFile(stat);
    const auto close = fields.rfind(')');
    if (close != std::string::npos && fields.compare(close, 3, ") T") == 0) return true;
    ::usleep(10'000);
  }
  return false;
}

void ServerProcess::resume() { ::kill(pid_, SIGCONT); }

std::optional<int> ServerProcess::crash() {
  ::kill(pid_, SIGKILL);
  // This waits with waitExit's default timeout of five seconds.
  return waitExit();
}

std::optional<std::string> askOnce(int family, int serverPort, const std::string& request) {
  // Each call uses a new peer on a port the system picks and waits its default two seconds for the
  // reply.
  UdpPeer peer(family, serverPort);
  peer.send(request);
  return peer.receive();
}

}  // namespace ledger::testing
