// History through readline's history library. The file's path is resolved before readline sees
// it (readline would resolve a relative link target against the working directory), and each
// append and cut is made under an exclusive flock on the file: the cut replaces the file by a
// rename, so a client that waited for the lock takes it again on the new file.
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
#include <ctime>

#include "core/console_output.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "terminal/history_policy.h"

namespace {

constexpr int kMaxLinks = 40;  // as the system follows them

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
// be resolved; reading or writing it then fails with the reason.
std::string resolve(const std::string& path) {
  std::string current = path;
  for (int link = 0; link < kMaxLinks; ++link) {
    if (auto real = realPath(current)) return *real;
    if (errno != ENOENT) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
    if (n <= 0) {  // not a link: the file itself is missing
      const auto directory = realPath(directoryOf(current));
      if (!directory) return path;
      const auto slash = current.rfind('/');
      const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
      return (*directory == "/" ? "" : *directory) + "/" + name;
    }
    const std::string text(target, static_cast<std::size_t>(n));
    current = text.front() == '/' ? text : directoryOf(current) + "/" + text;
  }
  return path;
}

// Whether `path` names something that cannot hold a history: a device, a pipe or a socket.
bool namesNoFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// An exclusive lock on the file at `path` (created, mode 0600, when missing), held while the
// descriptor is open; an errno on failure.
std::expected<UniqueFd, int> lockFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
    struct stat held {
    }, now{};
    if (::fstat(fd.get(), &held) != 0) return std::unexpected(errno);
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      return fd;
    }
    // Replaced by another client's cut while this one waited: lock the new file.
  }
  return std::unexpected(EAGAIN);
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
  file_ = resolve(*path_);
  if (namesNoFile(file_)) {
    path_.reset();
    return;
  }
  if (const int err = read_history(file_.c_str()); err != 0 && err != ENOENT) {
    fail("reading", "read", err);
  }
}

void HistoryFile::remember(std::string_view line) {
  if (!worthRemembering(line, lastRemembered())) return;
  const std::string entry(line);
  add_history(entry.c_str());
  if (!path_) return;
  const auto lock = lockFile(file_);
  if (!lock) return fail("writing", "write", lock.error());
  int err = append_history(1, file_.c_str());
  if (err == 0) err = history_truncate_file(file_.c_str(), kHistoryLines);
  if (err != 0) fail("writing", "write", err);
}

void HistoryFile::fail(std::string_view action, std::string_view call, int errnum) {
  if (reported_) return;
  reported_ = true;
  report_(timeStamped(std::time(nullptr), "Error " + std::string(action) + " history file:" +
                                              sysError(call, *path_, errnum).text));
}
