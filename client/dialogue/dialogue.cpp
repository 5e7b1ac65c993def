// The dialogue: start-up, the input loop on the main thread and the receiver thread. The two
// threads share the socket (one sends, one receives), the log and the console; `done` is their
// only synchronisation and is handed over once, when the dialogue ends. How texts reach the
// screen is the console's business (core/console.h).
#include "dialogue/dialogue.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "core/client_log.h"
#include "core/console_output.h"
#include "core/datagram_receive.h"
#include "core/escape.h"
#include "core/exit_command.h"
#include "core/server_connection.h"
#include "core/signal_set.h"
#include "core/udp_conn.h"
#include "core/white_space.h"
#include "dialogue/stop_signal.h"

namespace {

constexpr std::size_t kMaxDatagram = 4096;
constexpr suseconds_t kReadDeadlineMicros = 50'000;

void setReadDeadline(int conn) {
  timeval deadline{0, kReadDeadlineMicros};
  (void)::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
}

// Receiver thread: looks at `done` between receives, each of which lasts at most one read
// deadline, so the main thread never waits long for it to take the signal.
void receive(int conn, const ClientLog& log, StopSignal& done, Console& console) {
  std::vector<char> buffer(kMaxDatagram);
  while (!done.tryTake()) {
    setReadDeadline(conn);
    const auto received = receiveDatagram(conn, buffer, ReceiveWait::upToTimeout);
    if (!received) {
      console.showReceiveFailure(received.error().text);
      log.logToFile("Error receiving: " + received.error().text);
      continue;
    }
    if (!*received) continue;  // the deadline, or the server's port unreachable: keep waiting
    log.logToFile("Received: " + escapeForLog(**received));
    console.showReceived(**received);
  }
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

void runDialogue(const Config& config, Console& console, int out, const char* logPath) {
  auto log = ClientLog::create(logPath);
  if (!log) fatal("Error creating log file:" + log.error().text);
  auto conn = connectOrExit(resolveServerOrExit(config));

  const std::string connected =
      "Connected to UDP server at " + config.ServerAddr + ":" + std::to_string(config.Port);
  log->logToFile(connected);
  writeText(out, connected + "\n");

  StopSignal done;
  std::thread receiver = startReceiver(conn.get(), *log, done, console);
  if (auto sent = sendVersionRequest(conn.get(), *log); !sent) {
    writeText(out, sent.error().text + "\n");
  }
  console.beginDialogue();
  readAndSend(console, conn.get(), *log, done, out);

  receiver.join();  // it has taken `done` and is ending
  conn.reset();
  log->close();
}
