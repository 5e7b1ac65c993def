// Notify texts: the address parsed from the environment, one sendto each.
#include "ops/service_notify.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ledger {

std::optional<NotifyAddress> parseNotifyAddress(std::string_view name) {
  NotifyAddress to;
  to.address.sun_family = AF_UNIX;
  const bool abstract = name.starts_with('@');
  if (name.size() < 2 && abstract) return std::nullopt;
  if (!abstract && !name.starts_with('/')) return std::nullopt;
  // A path needs its terminating NUL inside sun_path; an abstract name is counted by the length.
  if (name.size() + (abstract ? 0 : 1) > sizeof to.address.sun_path) return std::nullopt;
  std::memcpy(to.address.sun_path, name.data(), name.size());
  if (abstract) to.address.sun_path[0] = '\0';
  to.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return to;
}

std::optional<std::chrono::microseconds> parseWatchdogPeriod(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return std::chrono::microseconds(value);
}

Result<std::optional<ServiceNotifier>> ServiceNotifier::fromEnvironment() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return std::optional<ServiceNotifier>();
  const auto to = parseNotifyAddress(name);
  if (!to) return std::unexpected(Error{std::string("unusable NOTIFY_SOCKET '") + name + "'"});
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sysError("socket AF_UNIX", errno));
  std::optional<std::chrono::microseconds> every;
  // WATCHDOG_PID, when set, names the process the watchdog is for: it may be another one.
  const char* pid = std::getenv("WATCHDOG_PID");
  const bool forUs = pid == nullptr || std::to_string(::getpid()) == pid;
  if (const char* usec = std::getenv("WATCHDOG_USEC"); usec != nullptr && forUs) {
    if (const auto period = parseWatchdogPeriod(usec)) every = *period / 2;
  }
  return std::optional<ServiceNotifier>(ServiceNotifier(UniqueFd(fd), *to, every));
}

Result<void> ServiceNotifier::send(std::string_view text) const {
  for (;;) {
    // Never blocking: a service manager slow to read must not hold the request loop up.
    const ssize_t n = ::sendto(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&to_.address), to_.length);
    if (n >= 0) return {};
    if (errno != EINTR) return std::unexpected(sysError("sendto NOTIFY_SOCKET", errno));
  }
}

}  // namespace ledger
