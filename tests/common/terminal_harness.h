// The real client on a pseudo-terminal: its standard input and output (and, unless asked
// otherwise, nothing else) on the terminal's far side, the bytes it draws fed into a
// ScreenModel. The test keeps the terminal open on its side too, so that it can read the
// terminal's attributes before and after the client. Every wait is bounded; a client still
// running at the end is killed by its pid and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/client_harness.h"
#include "common/screen_model.h"

namespace harness {

constexpr int kRows = 24;
constexpr int kColumns = 80;

class TerminalClient {
 public:
  // Where standard output goes: the terminal, or a pipe (read into `piped`).
  enum class Output { terminal, pipe };

  // Starts `program` with `args` in `cwd`, with `environment` (nullopt values unset) on top of
  // the test's own. Standard error is always a pipe, read into `err`.
  TerminalClient(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd,
                 const std::map<std::string, std::optional<std::string>>& environment,
                 Output output = Output::terminal)
      : screen(kRows, kColumns) {
    winsize size{kRows, kColumns, 0, 0};
    int err[2], out[2] = {-1, -1};
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    found_ = attributes();  // before the client runs: it may set its own mode at once
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    if (output == Output::pipe && ::pipe2(out, O_CLOEXEC) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argvText;
    const auto argv = argumentVector(program, args, argvText);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : environment) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        if (!value) ::unsetenv(name.c_str());
      }
      // The signals as a shell starts a command in the foreground, whatever the test inherited
      // (a test run in the background may ignore Ctrl-C).
      for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP}) ::signal(signal, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      const rlimit noCore{0, 0};  // a signal that dumps core leaves no file behind
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::login_tty(slave_) != 0) ::_exit(126);  // the terminal on 0, 1 and 2
      if (out[1] >= 0) ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (::chdir(cwd.c_str()) == 0) ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
    if (out[1] >= 0) ::close(out[1]);
    out_ = out[0];
  }
  ~TerminalClient() {
    if (!status_) test_common::killAndReap(pid_);
    for (int fd : {master_, slave_, err_, out_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  TerminalClient(const TerminalClient&) = delete;
  TerminalClient& operator=(const TerminalClient&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && master_ >= 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Keys, as the terminal would send them.
  bool type(std::string_view keys) {
    return ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // Keys typed one at a time, as a person types them: each is read by the client, and a
  // printable one drawn, before the next is typed, so that none comes as type-ahead (readline
  // takes type-ahead behind a printable key in one go). A key of more bytes (C-x e) is not
  // waited for to be drawn. False when one is not taken in time.
  bool typeOneByOne(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      const std::size_t drawnBefore = drawn.size();
      if (!type(key)) return false;
      const bool printable =
          key.size() == 1 && static_cast<unsigned char>(key[0]) >= 0x20 && key[0] != 0x7F;
      const auto deadline = Clock::now() + kPatience;
      int waiting = 1;
      while ((::ioctl(slave_, FIONREAD, &waiting) == 0 && waiting > 0) ||
             (printable && drawn.find(key, drawnBefore) == std::string::npos)) {
        if (remainingMs(deadline) == 0) return false;
        pump(Clock::now() + milliseconds{1});
      }
    }
    return true;
  }

  // Types the first of `keys` that the terminal takes now without waiting, reading what the
  // client draws meanwhile, and drops them from `keys`; waits at most `timeout` for the
  // terminal to take or give anything. For long pastes, which the terminal takes in parts.
  void typeSome(std::string_view& keys, milliseconds timeout = milliseconds{20}) {
    pollfd p{master_, static_cast<short>(keys.empty() ? POLLIN : POLLIN | POLLOUT), 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLOUT) != 0) {
      const int flags = ::fcntl(master_, F_GETFL);
      ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
      const ssize_t n = ::write(master_, keys.data(), std::min<std::size_t>(keys.size(), 512));
      ::fcntl(master_, F_SETFL, flags);
      if (n > 0) keys.remove_prefix(static_cast<std::size_t>(n));
    }
    while (pump(Clock::now())) {
    }
  }

  // The terminal's attributes as the client found them, read before it started.
  [[nodiscard]] std::optional<termios> foundAttributes() const { return found_; }

  // The terminal's attributes as the client has left them (or set them) right now.
  [[nodiscard]] std::optional<termios> attributes() const {
    termios now{};
    if (::tcgetattr(slave_, &now) != 0) return std::nullopt;
    return now;
  }

  // Reads what the client draws until `seen` holds for the screen; false after the timeout.
  bool waitFor(const std::function<bool(const ScreenModel&)>& seen,
               milliseconds timeout = kPatience) {
    return readUntil(
        Clock::now() + timeout, [this](Clock::time_point d) { return pump(d); },
        [&] { return seen(screen); });
  }

  // Waits for the cursor's line to read `text` with the cursor at its end (just after a
  // trailing blank of `text`, as after a prompt).
  bool waitForCursorLine(const std::string& text) {
    const std::string shown = text.substr(0, text.find_last_not_of(' ') + 1);
    return waitFor([&](const ScreenModel& s) {
      return s.cursorLine() == shown && s.cursorColumn() == static_cast<int>(text.size());
    });
  }

  // Reads on until standard output, on a pipe, holds `expected`; false after the timeout.
  bool waitForPiped(std::string_view expected) {
    return readUntil(
        Clock::now() + kPatience, [this](Clock::time_point d) { return pump(d); },
        [&] { return piped.find(expected) != std::string::npos; });
  }

  // Reaps the client, reading on meanwhile: its raw wait status, or nullopt when it did not
  // end in time (it is then killed).
  std::optional<int> waitForExit(milliseconds timeout = kPatience) {
    const auto deadline = Clock::now() + timeout;
    while (remainingMs(deadline) > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        while (pump(Clock::now() + milliseconds{50})) {
        }
        return status;
      }
      pump(Clock::now() + milliseconds{5});
    }
    return std::nullopt;
  }

  ScreenModel screen;
  std::string err;    // everything read from standard error so far
  std::string piped;  // standard output, when it is a pipe
  std::string drawn;  // every byte the client wrote to the terminal

 private:
  // Reads what is ready on the terminal and the pipes, waiting until the deadline for
  // something. False when nothing came before the deadline.
  bool pump(Clock::time_point deadline) {
    pollfd p[3] = {{master_, POLLIN, 0}, {err_, POLLIN, 0}, {out_, POLLIN, 0}};
    if (::poll(p, 3, remainingMs(deadline)) <= 0) return false;
    char buffer[8192];
    bool got = false;
    for (int i = 0; i < 3; ++i) {
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (i > 0) {  // a pipe at its end; the terminal stays ours
          ::close(p[i].fd);
          (i == 1 ? err_ : out_) = -1;
        }
        continue;
      }
      got = true;
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (i == 0) {
        drawn += bytes;
        screen.feed(bytes);
      }
      if (i == 1) err += bytes;
      if (i == 2) piped += bytes;
    }
    return got;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  std::optional<termios> found_;
  int err_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

}  // namespace harness
