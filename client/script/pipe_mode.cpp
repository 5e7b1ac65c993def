// The loop of -pipe, on one thread: take the lines there is room for, send what the window says
// is due, print the replies that have come in line order, then wait in one poll(2) over the
// sockets and the input for a datagram, for input or for the window's next timer. Output is
// gathered and written when it grows large or before the loop waits, so that a large load costs
// few writes and no reply waits unseen.
#include "script/pipe_mode.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/console_output.h"
#include "core/escape.h"
#include "core/line_reader.h"
#include "core/poll_millis.h"
#include "core/server_connection.h"
#include "core/udp_conn.h"
#include "script/datagram_batch.h"
#include "script/line_unescape.h"
#include "script/pipe_window.h"

namespace {

using Clock = PipeWindow::Clock;

// The longest request the server takes.
constexpr std::size_t kMaxRequest = 4096;
// Gathered output is written once it holds this much.
constexpr std::size_t kOutputChunk = 64 * 1024;
// Bursts of received datagrams taken in one go before the loop looks at its timers and input.
constexpr int kReceiveBursts = 4;
// The socket's receive buffer asked for: the replies to a large window arrive together.
constexpr int kReceiveBuffer = 4 << 20;

class PipeRun {
 public:
  PipeRun(const Config& config, const PipeSettings& settings, const ClientLog& log, int in, int out)
      : settings_(settings),
        log_(log),
        out_(out),
        terminal_(::isatty(out) == 1),
        server_(config.ServerAddr + ":" + std::to_string(config.Port)),
        serverAddr_(resolveServerOrExit(config)),
        input_(in),
        in_(in),
        window_(settings.window, settings.timeout) {
    conns_.reserve(window_.sockets());
    for (std::size_t i = 0; i < window_.sockets(); ++i) {
      conns_.push_back(connectOrExit(serverAddr_));
      // Best effort: the system caps it at its limit, and a smaller buffer only costs resends.
      (void)::setsockopt(conns_.back().get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer,
                         sizeof kReceiveBuffer);
    }
  }

  int run();

 private:
  void takeLines();
  std::optional<std::string> requestOf(const std::string& line);
  bool sendDue();
  bool receiveWaiting(std::size_t socket);
  void gatherReplies();
  bool flush();
  bool wait();
  void failInput(std::string text);

  PipeSettings settings_;
  const ClientLog& log_;
  int out_;
  bool terminal_;
  std::string server_;
  Endpoint serverAddr_;
  std::vector<UniqueFd> conns_;  // window_.sockets() of them, each connected to serverAddr_
  LineReader input_;
  int in_;
  PipeWindow window_;
  std::size_t lines_ = 0;
  bool inputOpen_ = true;
  int inputStatus_ = 0;  // 2 after a line that cannot be a request, 1 after a failed read
  std::string output_;
  ReceiveBatch batch_;
  std::vector<pollfd> waits_;  // the sockets, then the input
};

void PipeRun::failInput(std::string text) {
  log_.logToFile(text);
  reportTimeStamped(text);
  inputOpen_ = false;
}

// The request of `line`, or nullopt when it cannot be one (reported; the input is then closed).
std::optional<std::string> PipeRun::requestOf(const std::string& line) {
  std::string request = line;
  if (settings_.escaped) {
    auto unescaped = unescapeLine(line);
    if (!unescaped) {
      inputStatus_ = 2;
      failInput("Line " + std::to_string(lines_) + ": " + unescaped.error().text);
      return std::nullopt;
    }
    request = std::move(*unescaped);
  }
  if (request.size() > kMaxRequest) {
    inputStatus_ = 2;
    failInput("Line " + std::to_string(lines_) + ": a request of " +
              std::to_string(request.size()) + " bytes, longer than " +
              std::to_string(kMaxRequest));
    return std::nullopt;
  }
  return request;
}

void PipeRun::takeLines() {
  while (inputOpen_ && window_.hasRoom()) {
    auto line = input_.bufferedLine();
    if (!line) {
      switch (input_.end()) {
        case LineReader::End::none:
          return;  // more must be read first
        case LineReader::End::input:
          inputOpen_ = false;
          return;
        case LineReader::End::failure:
          inputStatus_ = 1;
          failInput("Error reading input");
          return;
        case LineReader::End::tooLong:
          inputStatus_ = 2;
          failInput("Line " + std::to_string(lines_ + 1) + ": longer than " +
                    std::to_string(LineReader::kMaxLine - 1) + " bytes");
          return;
      }
    }
    ++lines_;
    auto request = requestOf(*line);
    if (!request) return;
    window_.push(std::move(*request), lines_);
  }
}

// Sends what is due, each socket's share in its order; false when the run ends (a timeout or a
// failed send, reported).
bool PipeRun::sendDue() {
  auto due = window_.due(Clock::now());
  std::vector<std::vector<std::string_view>> payloads(conns_.size());
  for (const auto& send : due.sends) {
    log_.logToFile("Sent: " + escapeForLog(*send.request));
    payloads[send.socket].emplace_back(*send.request);
  }
  for (std::size_t socket = 0; socket < conns_.size(); ++socket) {
    if (payloads[socket].empty()) continue;
    if (auto sent = sendDatagrams(conns_[socket].get(), payloads[socket]); !sent) {
      const std::string text = "Error sending message: " + sent.error().text;
      log_.logToFile(text);
      reportTimeStamped(text);
      return false;
    }
  }
  if (due.expired) {
    const std::string text = "No reply from " + server_ + " to line " +
                             std::to_string(due.expired->line) + ": '" +
                             escapeForLog(due.expired->request) + "'";
    log_.logToFile(text);
    reportTimeStamped(text);
    return false;
  }
  return true;
}

// Takes the datagrams waiting on `socket` (a few bursts, so that no socket keeps the others
// waiting); false after a failed receive (reported).
bool PipeRun::receiveWaiting(std::size_t socket) {
  for (int i = 0; i < kReceiveBursts; ++i) {
    const auto received = batch_.receive(conns_[socket].get());
    if (!received) {
      const std::string text = "Error receiving: " + received.error().text;
      log_.logToFile(text);
      reportTimeStamped(text);
      return false;
    }
    for (const auto datagram : *received) {
      log_.logToFile("Received: " + escapeForLog(datagram));
      (void)window_.take(datagram, socket);  // set notices and anything unawaited are skipped
    }
    if (received->size() < ReceiveBatch::kDatagrams) return true;
  }
  return true;
}

void PipeRun::gatherReplies() {
  while (auto reply = window_.nextReply()) {
    // To a pipe or a file the reply's bytes are exact; on a terminal no stored value may drive it.
    output_ += terminal_ ? escapeForConsole(*reply) : *reply;
    output_ += '\n';
  }
}

bool PipeRun::flush() {
  if (output_.empty()) return true;
  if (auto written = writeAll(out_, output_); !written) {
    reportTimeStamped("Error writing output: " + written.error().text);
    return false;
  }
  output_.clear();
  return true;
}

// Waits for a datagram, for input when there is room for it, or for the window's next timer;
// false after a failed receive, poll or write (reported). The output gathered is written
// before a wait that would block, and not before one that returns at once.
bool PipeRun::wait() {
  const bool wantInput = inputOpen_ && window_.hasRoom();
  waits_.clear();
  for (const auto& conn : conns_) waits_.push_back(pollfd{conn.get(), POLLIN, 0});
  waits_.push_back(pollfd{wantInput ? in_ : -1, POLLIN, 0});
  int n = ::poll(waits_.data(), waits_.size(), 0);
  if (n == 0) {
    if (!flush()) return false;
    int timeout = -1;
    if (const auto wake = window_.nextWake()) timeout = pollMillis(*wake - Clock::now());
    n = ::poll(waits_.data(), waits_.size(), timeout);
  }
  if (n < 0 && errno == EINTR) return true;
  if (n < 0) {
    reportTimeStamped("Error receiving: " + sysError("poll", errno).text);
    return false;
  }
  for (std::size_t socket = 0; socket < conns_.size(); ++socket) {
    if (waits_[socket].revents != 0 && !receiveWaiting(socket)) return false;
  }
  if (waits_.back().revents != 0) input_.readOnce();  // POLLHUP and POLLERR too: the read tells
  return true;
}

// Room is made only by the replies printed, so they are gathered before the lines are taken:
// every wait then finds the window as full as the input allows.
int PipeRun::run() {
  for (;;) {
    gatherReplies();
    takeLines();
    if (!inputOpen_ && window_.empty()) return flush() ? inputStatus_ : 1;
    if (!sendDue()) {
      gatherReplies();
      (void)flush();  // the replies of the lines before the one that ended the run
      return 1;
    }
    if (output_.size() >= kOutputChunk && !flush()) return 1;
    if (!wait()) return 1;
  }
}

}  // namespace

int runPipe(const Config& config, const PipeSettings& settings, const ClientLog& log, int in,
            int out) {
  PipeRun run(config, settings, log, in, out);
  return run.run();
}
