// Harness of the load and fault tests.
#include "load_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "common/child_process.h"

namespace ledger::load {
namespace {

// In the child, between fork and exec: console, file size limit, working directory.
[[noreturn]] void execServer(const TempDir& dir, const LaunchOptions& options, int consoleFd,
                             int port) {
  if (options.console == Console::closed) {
    ::close(STDOUT_FILENO);
  } else {
    if (options.console != Console::pipe) {
      consoleFd = ::open(options.console == Console::full ? "/dev/full" : "/dev/null", O_WRONLY);
    }
    ::dup2(consoleFd, STDOUT_FILENO);
  }
  if (options.fileSizeLimit != 0) {
    const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
  const std::string portText = std::to_string(port);
  ::execl(TESSALINE_LEDGER_PATH, TESSALINE_LEDGER_PATH, "-h", "127.0.0.1", "-p", portText.c_str(),
          static_cast<char*>(nullptr));
  ::_exit(127);
}

}  // namespace

LoadServer::LoadServer(const TempDir& dir, LaunchOptions options) {
  port_ = options.port != 0 ? options.port : testing::freeUdpPort(AF_INET);
  // A log left by an earlier server in this directory must not pass for this one's.
  ::unlink(dir.file("log.txt").c_str());
  int pipeFds[2] = {-1, -1};
  if (options.console == Console::pipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) execServer(dir, options, pipeFds[1], port_);
  if (options.console == Console::pipe) {
    ::close(pipeFds[1]);
    console_ = pipeFds[0];
  }
  const std::string listening = "UDP Server listening on 127.0.0.1:" + std::to_string(port_) + "\n";
  const std::string log = dir.file("log.txt");
  // A sanitized server starts slowly; allow it ten seconds.
  for (int i = 0; i < 1000 && !ready_ && running(); ++i) {
    ready_ = testing::readFile(log).rfind(listening, 0) == 0;
    if (!ready_) ::usleep(10'000);
  }
}

LoadServer::~LoadServer() {
  if (!reaped_) test_common::killAndReap(pid_);
  if (console_ >= 0) ::close(console_);
}

std::optional<int> LoadServer::exitStatus() {
  if (!reaped_) {
    if (const auto status = test_common::reapWithin(pid_, std::chrono::milliseconds{0})) {
      reaped_ = true;
      status_ = test_common::shellStatus(*status);
    }
  }
  if (!reaped_) return std::nullopt;
  return status_;
}

bool LoadServer::running() { return !exitStatus().has_value(); }

long LoadServer::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string LoadServer::readConsole(std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (console_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{console_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[65536];
    const ssize_t n = ::read(console_, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

void LoadServer::closeConsole() {
  if (console_ >= 0) ::close(console_);
  console_ = -1;
}

Client::Client(int serverPort) : buffer_(65536) {
  socket_.connect(test_common::SocketAddress::loopback(AF_INET, serverPort));
  // Room for the set notices that arrive while this client waits for its reply: the default
  // queue of a few hundred datagrams overflows when the thread is not scheduled for a while, and
  // a reply dropped here would be the test's loss, not the server's.
  socket_.widenReceiveBuffer(4 << 20);
}

void Client::send(std::string_view payload) {
  // A refusal reported by an earlier datagram (ICMP) is not this send's failure: send again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (socket_.send(payload)) return;
  }
}

std::optional<std::string_view> Client::receive(std::chrono::milliseconds timeout) {
  return socket_.receiveInto(buffer_, timeout);
}

std::string Client::addressText() const { return socket_.addressText(); }

bool fullRun() {
  const char* mode = std::getenv("TESSALINE_LOAD");
  return mode != nullptr && std::string_view(mode) == "full";
}

std::size_t runSize(std::size_t quick, std::size_t full) { return fullRun() ? full : quick; }

void reportFigure(const std::string& name, const std::string& text) {
  std::cout << "[ FIGURE   ] " << name << ": " << text << std::endl;
  if (const char* path = std::getenv("TESSALINE_FIGURES")) {
    std::ofstream(path, std::ios::app) << name << ": " << text << "\n";
  }
}

std::size_t countOf(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string waitForLogLines(const TempDir& dir, std::size_t lines) {
  std::string log;
  for (int i = 0; i < 500; ++i) {
    log = testing::readFile(dir.file("log.txt"));
    if (countOf(log, "\n") >= lines) break;
    ::usleep(10'000);
  }
  return log;
}

std::optional<std::size_t> firstRawControlByte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
  }
  return std::nullopt;
}

}  // namespace ledger::load
