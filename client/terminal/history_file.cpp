// History through readline's history library, which reads the file; the appends and cuts are
// made here, so that the file and its rewrite are opened as core/file_opening.h opens a name.
// The file's path is resolved before readline sees it (readline would resolve a relative link
// target against the working directory), and each append and cut is made under an exclusive
// flock on the file: the cut replaces the file by a rename, so a client that waited for the lock
// takes it again on the new file.
#include "terminal/history_file.h"

#include <fcntl.h>
#include <readline/history.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/console_output.h"
#include "core/error.h"
#include "core/file_opening.h"
#include "core/unique_fd.h"
#include "terminal/history_policy.h"

namespace {

constexpr int kMaxLinks = 40;  // as the system follows them

Error failure(int errnum) { return Error{std::strerror(errnum), errnum}; }

// How long a client keeps taking the lock again while other clients' cuts keep replacing the
// file under it. Every such retry means another client finished a write, so this is no deadlock,
// only an unfair turn order: with two clients typing fast on a busy machine, one lost forty
// turns in a row and dropped a line. A bound in time, not in turns, keeps the line.
constexpr std::chrono::seconds kLockPatience{5};

std::optional<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string text(real);
  std::free(real);
  return text;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file `path` names, with every link followed, also when the file does not exist yet (a
// missing file in an existing directory, or a link to one). The path as given when it cannot
// be resolved; reading or writing it then fails with the reason. Each link of the name is held
// to core/file_opening.h's rule before it is followed: a link another user planted in a
// directory others may write is an Error.
Result<std::string> resolve(const std::string& path) {
  std::string current = path;
  for (int link = 0; link < kMaxLinks; ++link) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      if (auto allowed = mayFollowLink(current); !allowed) {
        return std::unexpected(allowed.error());
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
      if (n <= 0) return path;
      const std::string text(target, static_cast<std::size_t>(n));
      current = text.front() == '/' ? text : directoryOf(current) + "/" + text;
      continue;
    }
    if (auto real = realPath(current)) return *real;
    if (errno != ENOENT) return path;
    // The file itself is missing.
    const auto directory = realPath(directoryOf(current));
    if (!directory) return path;
    const auto slash = current.rfind('/');
    const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    return (*directory == "/" ? "" : *directory) + "/" + name;
  }
  return path;
}

// Whether `path` names something that cannot hold a history: a device, a pipe or a socket.
bool namesNoFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// An exclusive lock on the file at `path` (created, mode 0600, when missing; opened for appending
// as core/file_opening.h opens a name), held while the descriptor is open.
Result<UniqueFd> lockFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto opened = openForWriting(path, O_RDWR | O_CREAT | O_APPEND, 0600);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd = std::move(*opened);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(failure(errno));
    }
    struct stat held {
    }, now{};
    if (::fstat(fd.get(), &held) != 0) return std::unexpected(failure(errno));
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      return fd;
    }
    // Replaced by another client's cut while this one waited: lock the new file.
  }
  return std::unexpected(failure(EAGAIN));
}

// The whole file behind `fd`, from its start.
Result<std::string> readWhole(int fd) {
  std::string text;
  char chunk[8192];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure(errno));
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
}

// Cuts the locked file at `path` to its last kHistoryLines lines: they are written to PATH.tmp,
// created new (a leftover or a planted link there is removed, never written through), which is
// renamed over the file. A client waiting for the lock then finds the file replaced.
Result<void> cutToLastLines(int locked, const std::string& path) {
  const auto text = readWhole(locked);
  if (!text) return std::unexpected(text.error());
  std::size_t lines = 0;
  for (const char c : *text) lines += c == '\n' ? 1 : 0;
  if (lines <= static_cast<std::size_t>(kHistoryLines)) return {};
  std::size_t start = 0;
  for (std::size_t drop = lines - kHistoryLines; drop > 0; --drop) {
    start = text->find('\n', start) + 1;
  }
  const std::string tmpPath = path + ".tmp";
  auto created = createExclusive(tmpPath, O_WRONLY, 0600);
  if (!created) return std::unexpected(created.error());
  auto written = writeAll(created->get(), std::string_view(*text).substr(start));
  if (written && ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    written = std::unexpected(failure(errno));
  }
  if (!written) ::unlink(tmpPath.c_str());
  return written;
}

std::optional<std::string_view> lastRemembered() {
  if (history_length <= 0) return std::nullopt;
  const HIST_ENTRY* last = history_get(history_base + history_length - 1);
  if (last == nullptr || last->line == nullptr) return std::nullopt;
  return std::string_view(last->line);
}

}  // namespace

void HistoryFile::load() {
  stifle_history(kHistoryLines);
  if (!path_) return;
  auto resolved = resolve(*path_);
  if (!resolved) {
    fail("reading", "open", resolved.error().text);
    path_.reset();
    return;
  }
  file_ = std::move(*resolved);
  if (namesNoFile(file_)) {
    path_.reset();
    return;
  }
  if (const int err = read_history(file_.c_str()); err != 0 && err != ENOENT) {
    fail("reading", "read", std::strerror(err));
  }
}

void HistoryFile::remember(std::string_view line) {
  if (!worthRemembering(line, lastRemembered())) return;
  const std::string entry(line);
  add_history(entry.c_str());
  if (!path_) return;
  const auto lock = lockFile(file_);
  if (!lock) return fail("writing", "write", lock.error().text);
  // One line as readline writes it, appended through the locked descriptor.
  auto written = writeAll(lock->get(), entry + "\n");
  if (written) written = cutToLastLines(lock->get(), file_);
  if (!written) fail("writing", "write", written.error().text);
}

void HistoryFile::fail(std::string_view action, std::string_view call, std::string_view reason) {
  if (reported_) return;
  reported_ = true;
  report_(timeStamped(std::time(nullptr), "Error " + std::string(action) +
                                              " history file:" + std::string(call) + " " + *path_ +
                                              ": " + std::string(reason)));
}
