// tessaline_ledger: a key-value store reached over UDP. main answers "--help" and "--version",
// warns of every argument it ignores, turns the command line into the settings
// (app/server_settings.h) and refuses a bad value before anything else; runServer locks the
// log's directory against a second server, opens the log, replays the journal if there is one,
// binds one socket for each worker and hands them all to the workers, which run until the process
// is ended from outside or its journal fails (SIGUSR1 and SIGHUP only make them reopen log.txt).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/cpu_count.h"
#include "app/memory_limit.h"
#include "app/server_settings.h"
#include "base/file_writing.h"
#include "base/keyed_hash.h"
#include "base/standard_streams.h"
#include "journal/journal_file.h"
#include "log/log_detail.h"
#include "log/log_lock.h"
#include "log/log_sink.h"
#include "net/default_host.h"
#include "net/listen_address.h"
#include "net/udp_socket.h"
#include "ops/heartbeat.h"
#include "protocol/protocol.h"
#include "screen/allowed_networks.h"
#include "screen/datagram_screen.h"
#include "serve/client_registry.h"
#include "serve/reopen_signal.h"
#include "serve/request_loop.h"
#include "store/record_store.h"

namespace {

constexpr int kExitCannotListen = 1;
constexpr int kExitNoLog = 2;
constexpr int kExitLogInUse = 1;
constexpr int kExitNoSeed = 1;
constexpr int kExitBadOption = 2;
constexpr int kExitJournal = 1;
constexpr int kExitInfo = 0;
constexpr int kExitInfoUnwritten = 1;

// Best effort: a console that cannot take the text has nobody to tell.
void writeConsole(int fd, std::string_view text) { (void)ledger::writeAll(fd, text); }

// Prints what "--help" or "--version" asks for; the exit status: 0, or 1 when standard output
// could not take it (a script reading it must not take a cut text for the whole).
int answerInfoRequest(ledger::InfoRequest info) {
  const std::string text = info == ledger::InfoRequest::usage
                               ? std::string(ledger::kUsageText)
                               : std::string(ledger::kVersionReply) + "\n";
  return ledger::writeAll(STDOUT_FILENO, text) ? kExitInfo : kExitInfoUnwritten;
}

// Opens and replays the journal at `path` into `messages`, logging what it found; nullopt (with
// the reason logged) when the server must not start on it.
std::optional<ledger::Journal> openJournal(ledger::LogSink& log, const std::string& path,
                                           ledger::RecordStore& messages) {
  ledger::Journal::Restored restored;
  auto journal = ledger::Journal::open(path, messages, restored);
  if (!journal) {
    ledger::log_output(log, journal.error().text);
    return std::nullopt;
  }
  if (restored.droppedBytes > 0) {
    ledger::log_output(log,
                       "Journal " + path + ": dropped " + std::to_string(restored.droppedBytes) +
                           " bytes of an incomplete last batch, copied to " + restored.tornCopy);
  }
  if (restored.created) {
    ledger::log_output(log, "Created journal " + path);
  } else {
    ledger::log_output(log,
                       "Restored " + std::to_string(restored.records) + " records from " + path);
  }
  if (restored.upgraded) {
    ledger::log_output(log, "Journal " + path + ": rewritten in format version " +
                                std::to_string(ledger::journal::kFormatVersion));
  }
  if (!restored.noReservation.empty()) ledger::log_output(log, restored.noReservation);
  if (!restored.full.empty()) {
    ledger::log_output(log, "Journal " + path + " full, refusing insertions: " + restored.full);
  }
  return std::move(*journal);
}

// The heartbeat for NOTIFY_SOCKET and "-s", or nullopt when neither asks for one. A notify
// socket that cannot be used is logged, and the server goes on without it.
std::optional<ledger::Heartbeat> makeHeartbeat(ledger::LogSink& log,
                                               const std::string& metricsPath) {
  auto notifier = ledger::ServiceNotifier::fromEnvironment();
  if (!notifier) {
    ledger::log_output(log, "Failed to notify the service manager: " + notifier.error().text);
  }
  std::optional<ledger::ServiceNotifier> usable =
      notifier ? std::move(*notifier) : std::optional<ledger::ServiceNotifier>();
  if (!usable && metricsPath.empty()) return std::nullopt;
  std::optional<ledger::MetricsFile> metrics;
  if (!metricsPath.empty()) metrics.emplace(metricsPath);
  return std::optional<ledger::Heartbeat>(std::in_place, std::move(usable), std::move(metrics),
                                          ledger::monotonicNow());
}

// Where the server sends from, as the screen must know it to never answer itself.
ledger::OwnAddress ownAddress(const ledger::UdpSocket& conn) {
  if (!conn.onEveryAddress()) return ledger::OwnAddress::boundTo(conn.local());
  return ledger::OwnAddress::everyAddress(ledger::portOf(conn.local()));
}

// Returns only when the server cannot start or its journal failed; the status to exit with.
int runServer(ledger::ServerSettings settings) {
  const std::string& hostname = settings.hostname;
  const std::string& port = settings.port;
  // Before log.txt is opened, truncated or rotated: a live server's log is left as it is. A
  // directory that cannot be locked (no read permission on it, a file system without flock) is
  // told in the log, and the server starts as it did before there was a lock.
  auto logLock = ledger::LogLock::take(".");
  if (!logLock && logLock.error().errnum == EWOULDBLOCK) {
    writeConsole(STDERR_FILENO, logLock.error().text + "\n");
    return kExitLogInUse;
  }
  auto log = ledger::LogSink::create("log.txt", STDOUT_FILENO, settings.logRotation);
  if (!log) {
    writeConsole(STDERR_FILENO, log.error().text + "\n");
    return kExitNoLog;
  }
  if (!logLock) ledger::log_output(*log, logLock.error().text);
  // The tables' hash seed: without a secret one, any sender could pile keys into one slot.
  const auto seed = ledger::drawHashSeed();
  if (!seed) {
    ledger::log_output(*log, "Failed to draw the hash seed: " + seed.error().text);
    return kExitNoSeed;
  }
  ledger::installReopenSignal();
  // The whole store is back before the socket is bound: no client sees it half loaded.
  ledger::RecordStore messages(*seed);
  messages.setBound(settings.storeBound);
  const bool journaled = !settings.journal.empty();
  std::optional<ledger::Journal> journal =
      journaled ? openJournal(*log, settings.journal, messages) : std::nullopt;
  if (journaled && !journal) return kExitJournal;
  const auto udpAddr = ledger::resolveUdpAddress(ledger::listeningText(hostname, port));
  if (!udpAddr) {
    ledger::log_output(*log, "Failed to resolve UDP address: " + udpAddr.error().text);
    return kExitCannotListen;
  }
  // Declared after the log, so the sockets are closed first. One for each worker, bound before
  // any of them receives.
  auto conn = ledger::UdpSocket::bindGroup(*udpAddr, settings.threads);
  if (!conn) {
    ledger::log_output(*log, "Failed to listen on UDP address: " + conn.error().text);
    return kExitCannotListen;
  }
  ledger::log_output(*log, "UDP Server listening on " + hostname + ":" + port);
  std::optional<ledger::Heartbeat> heartbeat = makeHeartbeat(*log, settings.metrics);
  if (heartbeat) {
    // The first worker beats: its receive must end in time while it is idle.
    if (auto set = conn->front().setReceiveTimeout(heartbeat->wakeInterval()); !set) {
      ledger::log_output(*log, "Failed to listen on UDP address: " + set.error().text);
      return kExitCannotListen;
    }
    // The store is replayed and the socket bound: units ordered after the service may send.
    heartbeat->ready([&](std::string_view line) { ledger::log_output(*log, line); });
  }

  ledger::ClientRegistry clients(*seed, settings.maxClients);
  std::mutex mutex;
  // The sockets of one group share their address, so one screen serves them all.
  const ledger::DatagramScreen screen(std::move(settings.allowed), ownAddress(conn->front()));
  // Everything lent to the workers lives in this frame, which outlives them.
  return ledger::runRequestLoop(
      ledger::BorrowedState{*log, *conn, messages, clients, mutex, journal ? &*journal : nullptr,
                            heartbeat ? &*heartbeat : nullptr, settings.logDetail, &screen});
}

}  // namespace

int main(int argc, char** argv) {
  ledger::reserveStandardStreams();
  // Console and log writes report their failures as values: neither a vanished pipe reader nor
  // a log file at the process's file size limit may end the server.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  // Asked for the usage or the version: answered, and nothing else is looked at or made.
  if (const auto info = ledger::findInfoRequest(args)) {
    return answerInfoRequest(*info);
  }
  // A mistyped option must not pass in silence ("-J FILE" would run without a journal); the
  // server goes on all the same, as it always has.
  for (const auto& ignored : ledger::findIgnoredArguments(args)) {
    writeConsole(STDERR_FILENO, ledger::ignoredWarning(ignored) + "\n");
  }
  // Every option value is checked here, before log.txt is touched.
  auto settings = ledger::parseServerSettings(
      args, {ledger::defaultHost(), ledger::usableMemory, ledger::affinityCpuCount});
  if (!settings) {
    writeConsole(STDERR_FILENO, "tessaline_ledger: " + settings.error().text + "\n");
    return kExitBadOption;
  }
  if (settings->noArguments) {
    writeConsole(STDOUT_FILENO, "No arguments provided, using default host and port...\n");
    writeConsole(STDOUT_FILENO, "usage: name -h HOSTNAME -p PORT\n");
  }
  return runServer(std::move(*settings));
}
