// Metrics file: written beside, renamed over.
#include "ops/metrics_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace ledger {

Result<void> MetricsFile::replace(std::string_view text) const {
  UniqueFd fd(::open(tmpPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(sysError("open " + tmpPath_, errno));
  // 0644 whatever the umask (the service's keeps log.txt to itself): the metrics hold no record
  // and are there for a collector running as another user.
  if (::fchmod(fd.get(), 0644) != 0) return std::unexpected(sysError("fchmod " + tmpPath_, errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(sysError("write " + tmpPath_, n < 0 ? errno : EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.reset();
  if (::rename(tmpPath_.c_str(), path_.c_str()) != 0) {
    return std::unexpected(sysError("rename " + tmpPath_, errno));
  }
  return {};
}

}  // namespace ledger
