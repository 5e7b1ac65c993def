// tes_lg_journal: checks, dumps and salvages a record journal without a server. `check` and
// `dump` only read: the file is opened read-only and never locked, so a server goes on appending
// to it meanwhile. `salvage` writes a new journal and leaves the old one as it is. The logic is
// in journal_check; this file holds the command line and the system calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_opening.h"
#include "base/file_writing.h"
#include "base/keyed_hash.h"
#include "base/random_draw.h"
#include "base/standard_streams.h"
#include "base/unique_fd.h"
#include "base/version_text.h"
#include "journal/journal_check.h"
#include "store/record_store.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: tes_lg_journal check PATH\n"
    "       tes_lg_journal dump PATH\n"
    "       tes_lg_journal salvage PATH OUT\n";

// What "--help" prints: the usage above and what each command does.
constexpr std::string_view kHelp =
    "       tes_lg_journal --help | --version\n"
    "Reads a tessaline_ledger journal with the server's own reader; starts no\n"
    "server and opens no socket.\n"
    "  check PATH          replay PATH as a server's start would and print what\n"
    "                      it holds and whether it is whole; reads only\n"
    "  dump PATH           print every record as an escaped key=value line;\n"
    "                      reads only\n"
    "  salvage PATH OUT    write every good entry of PATH to the new journal OUT;\n"
    "                      PATH is left as it is\n"
    "See tes_lg_journal(1).\n";

// "--help" or "-help", "--version" or "-version", anywhere after the program's name: answered
// before any command, so that none runs and no file is made (salvage would create OUT). nullopt
// for none; else the exit status.
std::optional<int> answerInfoRequest(std::span<char*> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::string text;
    if (arg == "--help" || arg == "-help") text = std::string(kUsage) + std::string(kHelp);
    if (arg == "--version" || arg == "-version") text = std::string(ledger::kVersionText) + "\n";
    if (text.empty()) continue;
    return ledger::writeAll(STDOUT_FILENO, text) ? kExitOk : kExitFault;
  }
  return std::nullopt;
}

void say(int fd, const std::string& line) { (void)ledger::writeAll(fd, line + "\n"); }

// A journal's bytes as they were when it was opened: a regular file up to the size it had then
// (a server may be appending), anything else up to its end. Read, not mapped: a server that
// starts on the file meanwhile may cut its tail, which would fault a mapping.
class JournalBytes {
 public:
  [[nodiscard]] static ledger::Result<JournalBytes> read(const std::string& path) {
    const auto failed = [&](std::string_view what, int errnum) {
      return std::unexpected(
          ledger::Error{std::string(what) + " journal " + path + ": " + std::strerror(errnum)});
    };
    // O_NOATIME where the file is ours, so that a check leaves even the access time alone. A
    // FIFO or a device is refused at once (base/file_opening.h), not read until memory runs out.
    auto opened = ledger::openForReading(path, O_NOATIME);
    if (!opened && opened.error().errnum == EPERM) opened = ledger::openForReading(path);
    if (!opened) {
      return std::unexpected(
          ledger::Error{"Failed to open journal " + path + ": " + opened.error().text});
    }
    const ledger::UniqueFd fd = std::move(*opened);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failed("Failed to read", errno);
    const bool regular = S_ISREG(info.st_mode);
    JournalBytes bytes;
    std::size_t capacity = regular ? static_cast<std::size_t>(info.st_size) : std::size_t{1} << 16;
    bytes.data_ = std::make_unique_for_overwrite<char[]>(capacity);
    while (!regular || bytes.size_ < capacity) {
      if (bytes.size_ == capacity) bytes.grow(capacity *= 2);
      const ssize_t n = ::read(fd.get(), bytes.data_.get() + bytes.size_, capacity - bytes.size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("Failed to read", errno);
      if (n == 0) break;
      bytes.size_ += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(std::size_t capacity) {
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// A sink that writes each piece to `fd` and keeps the first failure.
struct FdSink {
  int fd;
  std::string failure;

  ledger::journal::Sink sink() {
    return [this](std::string_view bytes) {
      auto written = ledger::writeAll(fd, bytes);
      if (!written) failure = written.error().text;
      return written.has_value();
    };
  }
};

// The store a journal's records are replayed into, under a secret seed as in the server: the
// keys come from a file anyone may have written.
ledger::Result<ledger::RecordStore> emptyStore() {
  const auto seed = ledger::drawHashSeed();
  if (!seed)
    return std::unexpected(ledger::Error{"Failed to draw the hash seed: " + seed.error().text});
  return ledger::RecordStore(*seed);
}

// A journal read and replayed: its bytes, its records and what was found.
struct Loaded {
  JournalBytes bytes;
  ledger::RecordStore store;
  ledger::journal::Report report;
};

// An Error's text is the whole line for stderr: the file unreadable, or refused as the server
// refuses it.
ledger::Result<Loaded> load(const std::string& path) {
  auto bytes = JournalBytes::read(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto store = emptyStore();
  if (!store) return std::unexpected(store.error());
  Loaded loaded{std::move(*bytes), std::move(*store), {}};
  loaded.report = ledger::journal::inspect(loaded.bytes.view(), loaded.store);
  if (!ledger::journal::readable(loaded.report.scan)) {
    return std::unexpected(ledger::Error{ledger::journal::refusal(path, loaded.report.scan)});
  }
  return loaded;
}

int check(const std::string& path) {
  const auto loaded = load(path);
  if (!loaded) {
    say(STDERR_FILENO, loaded.error().text);
    return kExitFault;
  }
  const auto& report = loaded->report;
  if (auto w = ledger::writeAll(STDOUT_FILENO, ledger::journal::checkText(report)); !w) {
    say(STDERR_FILENO, "Failed to write standard output: " + w.error().text);
    return kExitFault;
  }
  return report.scan.status == ledger::journal::ScanStatus::damaged ? kExitFault : kExitOk;
}

int dump(const std::string& path) {
  const auto loaded = load(path);
  if (!loaded) {
    say(STDERR_FILENO, loaded.error().text);
    return kExitFault;
  }
  FdSink out{STDOUT_FILENO, {}};
  if (!ledger::journal::dumpRecords(loaded->store, out.sink())) {
    say(STDERR_FILENO, "Failed to write standard output: " + out.failure);
    return kExitFault;
  }
  const auto& report = loaded->report;
  switch (report.scan.status) {
    case ledger::journal::ScanStatus::tornTail:
      say(STDERR_FILENO, "Journal " + path + ": " + ledger::journal::stateText(report) +
                             (report.scan.version == ledger::journal::v1::kFormatVersion
                                  ? " left out (an incomplete last entry)"
                                  : " left out (an incomplete last batch)"));
      return kExitOk;
    case ledger::journal::ScanStatus::damaged:
      say(STDERR_FILENO,
          ledger::journal::refusal(path, report.scan) + "; only the records before it were dumped");
      return kExitFault;
    default:
      return kExitOk;
  }
}

// Syncs the new file's data, then its directory, so that both its bytes and its name survive a
// crash of the machine.
ledger::Result<void> syncNewFile(int fd, const std::string& path) {
  if (auto synced = ledger::syncData(fd); !synced) return synced;
  return ledger::syncDirectoryOf(path);
}

int salvage(const std::string& path, const std::string& outPath) {
  const auto bytes = JournalBytes::read(path);
  if (!bytes) {
    say(STDERR_FILENO, bytes.error().text);
    return kExitFault;
  }
  const auto header = ledger::journal::checkHeader(bytes->view());
  if (!ledger::journal::readable(header)) {
    say(STDERR_FILENO, ledger::journal::refusal(path, header));
    return kExitFault;
  }
  // Never over an existing file: OUT may be the journal itself, or another one.
  auto created = ledger::createExclusive(outPath, O_WRONLY, 0600, ledger::Existing::refuse);
  if (!created) {
    say(STDERR_FILENO, "Failed to create journal " + outPath + ": " + created.error().text);
    return kExitFault;
  }
  const ledger::UniqueFd fd = std::move(*created);
  const auto salt = ledger::drawRandom<ledger::journal::Salt>();
  if (!salt) {
    say(STDERR_FILENO, "Failed to create journal " + outPath + ": " + salt.error().text);
    ::unlink(outPath.c_str());
    return kExitFault;
  }
  FdSink out{fd.get(), {}};
  const auto result = ledger::journal::salvage(bytes->view(), *salt, out.sink());
  auto synced = result.written ? syncNewFile(fd.get(), outPath)
                               : ledger::Result<void>(std::unexpected(ledger::Error{out.failure}));
  if (!synced) {
    say(STDERR_FILENO, "Failed to write journal " + outPath + ": " + synced.error().text);
    ::unlink(outPath.c_str());  // half a journal would pass for a whole one
    return kExitFault;
  }
  std::size_t skippedBytes = 0;
  for (const auto& stretch : result.skipped) {
    say(STDERR_FILENO, "Journal " + path + ": skipped " + std::to_string(stretch.size) +
                           " bytes at offset " + std::to_string(stretch.offset));
    skippedBytes += stretch.size;
  }
  for (const std::size_t offset : result.dropped) {
    say(STDERR_FILENO, "Journal " + path + ": dropped a record no insertion could make at offset " +
                           std::to_string(offset));
  }
  const std::string summary = "entries: " + std::to_string(result.scan.entries) +
                              "\nskipped stretches: " + std::to_string(result.skipped.size()) +
                              "\nskipped bytes: " + std::to_string(skippedBytes) +
                              "\nout bytes: " + std::to_string(result.outBytes) + "\n";
  (void)ledger::writeAll(STDOUT_FILENO, summary);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // With a standard descriptor closed, OUT could be given its number and receive the report.
  ledger::reserveStandardStreams();
  // A reader that goes away (dump | head) is a write error, reported, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (const auto answered = answerInfoRequest(args)) return *answered;
  const std::string command = args.size() > 1 ? args[1] : "";
  if (command == "check" && args.size() == 3) return check(args[2]);
  if (command == "dump" && args.size() == 3) return dump(args[2]);
  if (command == "salvage" && args.size() == 4) return salvage(args[2], args[3]);
  (void)ledger::writeAll(STDERR_FILENO, kUsage);
  return kExitUsage;
}
