// tessaline_ledger: a key-value store reached over UDP. main reads the command line; runServer
// opens the log, replays the journal if there is one, binds the socket and hands them to the
// request loop, which runs until the process is ended from outside or its journal fails (SIGUSR1
// only makes it reopen log.txt).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/memory_limit.h"
#include "app/size_option.h"
#include "base/keyed_hash.h"
#include "base/standard_streams.h"
#include "journal/journal_file.h"
#include "log/log_detail.h"
#include "log/log_sink.h"
#include "net/default_host.h"
#include "net/listen_address.h"
#include "net/udp_socket.h"
#include "ops/heartbeat.h"
#include "screen/allowed_networks.h"
#include "screen/datagram_screen.h"
#include "serve/client_registry.h"
#include "serve/reopen_signal.h"
#include "serve/request_loop.h"
#include "store/record_store.h"

namespace {

constexpr int kExitCannotListen = 1;
constexpr int kExitNoLog = 2;
constexpr int kExitNoSeed = 1;
constexpr int kExitBadOption = 2;
constexpr int kExitJournal = 1;

void writeConsole(int fd, std::string_view text) {
  while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

// The option values that must be checked before log.txt is touched, parsed.
struct Settings {
  std::size_t maxClients = ledger::kDefaultMaxClients;
  ledger::LogDetail logDetail = ledger::LogDetail::all;
  ledger::AllowedNetworks allowed = ledger::AllowedNetworks::local();
};

// Parses every option value that can be wrong; the error names the option and the value.
ledger::Result<Settings> checkOptions(const ledger::ServerOptions& options) {
  Settings settings;
  if (options.maxClients) {
    const auto parsed = ledger::parseMaxClients(*options.maxClients);
    if (!parsed) return std::unexpected(parsed.error());
    settings.maxClients = *parsed;
  }
  if (options.logDetail) {
    const auto parsed = ledger::parseLogDetail(*options.logDetail);
    if (!parsed) return std::unexpected(parsed.error());
    settings.logDetail = *parsed;
  }
  auto allowed = ledger::parseAllowedNetworks(options.allowedNetworks);
  if (!allowed) return std::unexpected(allowed.error());
  settings.allowed = std::move(*allowed);
  return settings;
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
    ledger::log_output(log, "Journal " + path + ": dropped " +
                                std::to_string(restored.droppedBytes) +
                                " bytes of an incomplete last batch");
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

// What the options -b, -r and -k ask for, checked before log.txt is touched.
struct Bounds {
  std::uint64_t storeBound = ledger::RecordStore::kNoBound;
  ledger::LogRotation logRotation;
};

// The bounds the options give (the store's default read from the machine and its cgroup), or
// the error naming the option and the value.
ledger::Result<Bounds> parseBounds(const ledger::ServerOptions& options) {
  Bounds bounds;
  // An empty -b is the default, so that the unit can always pass the environment file's value.
  if (options.storeBound && !options.storeBound->empty()) {
    const auto parsed = ledger::parseSize(*options.storeBound, "-b");
    if (!parsed) return std::unexpected(parsed.error());
    if (*parsed != 0) bounds.storeBound = *parsed;
  } else {
    bounds.storeBound = ledger::defaultStoreBound(ledger::usableMemory());
  }
  if (options.logRotate) {
    const auto parsed = ledger::parseSize(*options.logRotate, "-r");
    if (!parsed) return std::unexpected(parsed.error());
    bounds.logRotation.size = *parsed;
  }
  bounds.logRotation.keep = ledger::kDefaultLogKeep;
  if (options.logKeep) {
    const auto parsed = ledger::parseLogKeep(*options.logKeep);
    if (!parsed) return std::unexpected(parsed.error());
    bounds.logRotation.keep = *parsed;
  }
  return bounds;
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
int runServer(const ledger::ServerOptions& options, Settings settings, const Bounds& bounds) {
  const std::string& hostname = options.hostname;
  const std::string& port = options.port;
  auto log = ledger::LogSink::create("log.txt", STDOUT_FILENO, bounds.logRotation);
  if (!log) {
    writeConsole(STDERR_FILENO, log.error().text + "\n");
    return kExitNoLog;
  }
  // The tables' hash seed: without a secret one, any sender could pile keys into one slot.
  const auto seed = ledger::drawHashSeed();
  if (!seed) {
    ledger::log_output(*log, "Failed to draw the hash seed: " + seed.error().text);
    return kExitNoSeed;
  }
  ledger::installReopenSignal();
  // The whole store is back before the socket is bound: no client sees it half loaded.
  ledger::RecordStore messages(*seed);
  messages.setBound(bounds.storeBound);
  const bool journaled = !options.journal.empty();
  std::optional<ledger::Journal> journal =
      journaled ? openJournal(*log, options.journal, messages) : std::nullopt;
  if (journaled && !journal) return kExitJournal;
  const auto udpAddr = ledger::resolveUdpAddress(ledger::listeningText(hostname, port));
  if (!udpAddr) {
    ledger::log_output(*log, "Failed to resolve UDP address: " + udpAddr.error().text);
    return kExitCannotListen;
  }
  // Declared after the log, so the socket is closed first.
  auto conn = ledger::UdpSocket::bindTo(*udpAddr);
  if (!conn) {
    ledger::log_output(*log, "Failed to listen on UDP address: " + conn.error().text);
    return kExitCannotListen;
  }
  ledger::log_output(*log, "UDP Server listening on " + hostname + ":" + port);
  std::optional<ledger::Heartbeat> heartbeat = makeHeartbeat(*log, options.metrics);
  if (heartbeat) {
    if (auto set = conn->setReceiveTimeout(heartbeat->wakeInterval()); !set) {
      ledger::log_output(*log, "Failed to listen on UDP address: " + set.error().text);
      return kExitCannotListen;
    }
    // The store is replayed and the socket bound: units ordered after the service may send.
    heartbeat->ready([&](std::string_view line) { ledger::log_output(*log, line); });
  }

  ledger::ClientRegistry clients(*seed, settings.maxClients);
  std::mutex mutex;
  const ledger::DatagramScreen screen(std::move(settings.allowed), ownAddress(*conn));
  // Everything lent to the loop lives in this frame, which outlives the loop.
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
  const auto options = ledger::parseCommandLine(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), ledger::defaultHost());
  auto settings = checkOptions(options);
  if (!settings) {
    writeConsole(STDERR_FILENO, "tessaline_ledger: " + settings.error().text + "\n");
    return kExitBadOption;
  }
  const auto bounds = parseBounds(options);
  if (!bounds) {
    writeConsole(STDERR_FILENO, "tessaline_ledger: " + bounds.error().text + "\n");
    return kExitBadOption;
  }
  if (options.noArguments) {
    writeConsole(STDOUT_FILENO, "No arguments provided, using default host and port...\n");
    writeConsole(STDOUT_FILENO, "usage: name -h HOSTNAME -p PORT\n");
  }
  return runServer(options, std::move(*settings), *bounds);
}
