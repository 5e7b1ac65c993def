// Metrics file: written beside, renamed over.
#include "metrics_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "unique_fd.h"

namespace ledger {

Result<void> MetricsFile::replace(std::string_view text) const {
  // 0644 before the umask: the metrics hold no record and are meant to be read by a collector.
  UniqueFd fd(::open(tmpPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(sysError("open " + tmpPath_, errno));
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
