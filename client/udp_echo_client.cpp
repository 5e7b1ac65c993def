// The dialogue: start-up, the input loop on the main thread and the receiver thread. The two
// threads share the socket (one sends, one receives), the log and the console; `done` is their
// only synchronisation and is handed over once, when the dialogue ends.
#include "udp_echo_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <cerrno>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "client_log.h"
#include "escape.h"
#include "exit_command.h"
#include "report.h"
#include "stop_signal.h"
#include "udp_conn.h"
#include "white_space.h"

namespace {

constexpr std::size_t kMaxDatagram = 4096;
constexpr std::string_view kPrompt = "tes_lg> ";
constexpr std::string_view versionRequest = "version";
constexpr suseconds_t kReadDeadlineMicros = 50'000;

void setReadDeadline(int conn) {
  timeval deadline{0, kReadDeadlineMicros};
  (void)::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
}

void reportReceiveFailure(const ClientLog& log, const std::string& error) {
  reportTimeStamped("Error receiving: " + error);
  log.logToFile("Error receiving: " + error);
}

// Receiver thread: looks at `done` between receives, each of which lasts at most one read
// deadline, so the main thread never waits long for it to take the signal.
void receive(int conn, const ClientLog& log, StopSignal& done, int out) {
  std::vector<char> buffer(kMaxDatagram);
  while (!done.tryTake()) {
    setReadDeadline(conn);
    // MSG_TRUNC makes recv return the datagram's real length, so an oversized one is noticed.
    const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;  // deadline
      if (errno == ECONNREFUSED) continue;  // the server's port is unreachable: keep waiting
      reportReceiveFailure(log, sysError("recv", errno).text);
      continue;
    }
    const auto size = static_cast<std::size_t>(n);
    if (size > kMaxDatagram) {
      reportReceiveFailure(
          log, sysError("recv", EMSGSIZE).text + " (" + std::to_string(size) + " bytes)");
      continue;
    }
    const std::string_view receivedMessage(buffer.data(), size);
    log.logToFile("Received: " + escapeForLog(receivedMessage));
    writeText(out,
              "\rReceived: " + escapeForConsole(receivedMessage) + "\n" + std::string(kPrompt));
  }
}

void sendVersionRequest(int conn, const ClientLog& log, int out) {
  if (auto sent = sendDatagram(conn, versionRequest); !sent) {
    writeText(out, "Error sending version request: " + sent.error().text + "\n");
    log.logToFile("Error sending version request: " + sent.error().text);
    return;
  }
  log.logToFile("Sent: " + std::string(versionRequest));
}

// Input loop: "/exit" and the end of input both hand `done` to the receiver (and wait until it
// is taken); blank lines only bring the prompt back; every other line is sent exactly as read.
void readAndSend(LineReader& input, int conn, const ClientLog& log, StopSignal& done, int out) {
  while (const auto line = input.readLine()) {
    if (isExitCommand(*line)) {
      log.logToFile("Exiting client.");
      done.hand();
      writeText(out, "Closing connection.\n");
      return;
    }
    if (isBlank(*line)) {
      writeText(out, kPrompt);
      continue;
    }
    log.logToFile("Sent: " + escapeForLog(*line));
    if (auto sent = sendDatagram(conn, *line); !sent) {
      writeText(out, "\nError sending message: " + sent.error().text + "\n" + std::string(kPrompt));
      log.logToFile("Error sending message: " + sent.error().text);
    }
    // After a successful send the receiver prints the prompt, with the reply.
  }
  done.hand();
}

}  // namespace

void udpEchoClient(const Config& config, LineReader& input, int out) {
  auto log = ClientLog::create("client_log.log");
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
  std::thread receiver(receive, conn->get(), std::cref(*log), std::ref(done), out);
  sendVersionRequest(conn->get(), *log, out);
  writeText(out, kPrompt);
  readAndSend(input, conn->get(), *log, done, out);

  receiver.join();  // it has taken `done` and is ending
  conn->reset();
  log->close();
}
