// What a test needs from the machine it runs on: root, a mount namespace whose mounts stay its
// own, a program on PATH. Each check gives the reason to skip, or nothing when the test can go
// on, so that every test that cannot have what it needs skips with the same words for the same
// cause (in a container, an unprivileged run or a chroot) instead of failing.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ledger::testing {

using SkipReason = std::optional<std::string>;

inline SkipReason lacksRoot(std::string_view forWhat) {
  if (::geteuid() == 0) return std::nullopt;
  return "needs root for " + std::string(forWhat);
}

// Moves this process into a mount namespace of its own and makes every mount in it private, so
// that nothing mounted afterwards reaches the rest of the machine. In a chroot the root is no
// mount point and cannot be made private (EINVAL): mounting there could propagate to the host,
// so the test skips.
inline SkipReason enterPrivateMountNamespace() {
  if (auto reason = lacksRoot("a mount namespace")) return reason;
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("no mount namespace: unshare: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("the root cannot be made private (a chroot?): mount: ") +
           std::strerror(errno);
  }
  return std::nullopt;
}

// Runs `check` in a child process, so that what it changes (a namespace entered, a file system
// mounted) stays the child's, and gives back its reason.
inline SkipReason checkedInChild(const std::function<SkipReason()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const SkipReason reason = check();
    if (reason && !reason->empty()) {
      [[maybe_unused]] const auto written = ::write(fds[1], reason->data(), reason->size());
    }
    ::_exit(reason ? 1 : 0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return std::string("fork failed");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return text.empty() ? std::string("the check failed in a child") : text;
}

// Whether the user `uid` (with the group of the same number) may run `program`: every directory
// above it must let that user through, which a checkout under root's home (mode 0700) does not.
inline SkipReason lacksExecAs(uid_t uid, const std::string& program) {
  if (auto reason = lacksRoot("running a program as another user")) return reason;
  return checkedInChild([&]() -> SkipReason {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      return std::string("setuid: ") + std::strerror(errno);
    }
    if (::access(program.c_str(), X_OK) != 0) {
      return "user " + std::to_string(uid) + " may not run " + program + ": " +
             std::strerror(errno);
    }
    return std::nullopt;
  });
}

// Whether `name` is an executable file in one of PATH's directories.
inline SkipReason lacksProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    const std::string file = (dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(file.c_str(), X_OK) == 0) return std::nullopt;
  }
  return std::string(name) + " is not installed";
}

}  // namespace ledger::testing
