// The dialogue: start-up, the input loop on the main thread and the receiver thread. The two
// threads share the socket (one sends, one receives), the log and the console; `done` is their
// only synchronisation and is handed over once, when the dialogue ends. How texts reach the
// screen is the console's business (console.h).
#include "udp_echo_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <cerrno>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "client_log.h"
#include "console_signals.h"
#include "escape.h"
#include "exit_command.h"
#include "report.h"
#include "stop_signal.h"
#include "udp_conn.h"
#include "white_space.h"

namespace {

constexpr std::size_t kMaxDatagram = 4096;
constexpr suseconds_t kReadDeadlineMicros = 50'000;

void setReadDeadline(int conn) {
  timeval deadline{0, kReadDeadlineMicros};
  (void)::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
}

void reportReceiveFailure(const ClientLog& log, Console& console, const std::string& error) {
  console.showReceiveFailure(error);
  log.logToFile("Error receiving: " + error);
}

// Receiver thread: looks at `done` between receives, each of which lasts at most one read
// deadline, so the main thread never waits long for it to take the signal.
void receive(int conn, const ClientLog& log, StopSignal& done, Console& console) {
  std::vector<char> buffer(kMaxDatagram);
  while (!done.tryTake()) {
    setReadDeadline(conn);
    // MSG_TRUNC makes recv return the datagram's real length, so an oversized one is noticed.
    const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;  // deadline
      if (errno == ECONNREFUSED) continue;  // the server's port is unreachable: keep waiting
      reportReceiveFailure(log, console, sysError("recv", errno).text);
      continue;
    }
    const auto size = static_cast<std::size_t>(n);
    if (size > kMaxDatagram) {
      reportReceiveFailure(
          log, console, sysError("recv", EMSGSIZE).text + " (" + std::to_string(size) + " bytes)");
      continue;
    }
    const std::string_view receivedMessage(buffer.data(), size);
    log.logToFile("Received: " + escapeForLog(receivedMessage));
    console.showReceived(receivedMessage);
  }
}

void sendVersionRequest(int conn, const ClientLog& log, int out) {
  if (auto sent = sendDatagram(conn, kVersionRequest); !sent) {
    writeText(out, "Error sending version request: " + sent.error().text + "\n");
    log.logToFile("Error sending version request: " + sent.error().text);
    return;
  }
  log.logToFile("Sent: " + std::string(kVersionRequest));
}

// Input loop: "/exit" and the end of input both hand `done` to the receiver (and wait until it
// is taken); blank lines only bring the prompt back; every other line is sent exactly as read.
void readAndSend(Console& console, int conn, const ClientLog& log, StopSignal& done, int out) {
  while (const auto line = console.readLine()) {
    if (isExitCommand(*line)) {
      log.logToFile("Exiting client.");
      done.hand();
      console.endDialogue();
      writeText(out, "Closing connection.\n");
      return;
    }
    if (isBlank(*line)) {
      console.showPrompt();
      continue;
    }
    log.logToFile("Sent: " + escapeForLog(*line));
    if (auto sent = sendDatagram(conn, *line); !sent) {
      console.showSendFailure(sent.error().text);
      log.logToFile("Error sending message: " + sent.error().text);
    }
    // After a successful send the prompt comes back with the reply (on a terminal at once).
  }
  done.hand();
  console.endDialogue();
}

// The receiver never takes the console signals: on a terminal the main thread waits for them,
// and elsewhere their default action ends the process wherever they are delivered.
std::thread startReceiver(int conn, const ClientLog& log, StopSignal& done, Console& console) {
  const SignalBlock blocked(consoleSignals());  // inherited by the new thread
  return std::thread(receive, conn, std::cref(log), std::ref(done), std::ref(console));
}

}  // namespace

void udpEchoClient(const Config& config, Console& console, int out, const char* logPath) {
  auto log = ClientLog::create(logPath);
  if (!log) fatal("Error creating log file:" + log.error().text);
  const auto serverAddr = resolveServer(config.ServerAddr, config.Port);
  if (!serverAddr) fatal("Error resolving address:" + serverAddr.error().text);
  auto conn = connectUdp(*serverAddr);
  if (!conn) fatal("Error connecting:" + conn.error().text);

  const std::string connected =
      "Connected to UDP server at " + config.ServerAddr + ":" + std::to_string(config.Port);
  log->logToFile(connected);
  writeText(out, connected + "\n");

  StopSignal done;
  std::thread receiver = startReceiver(conn->get(), *log, done, console);
  sendVersionRequest(conn->get(), *log, out);
  console.beginDialogue();
  readAndSend(console, conn->get(), *log, done, out);

  receiver.join();  // it has taken `done` and is ending
  conn->reset();
  log->close();
}
