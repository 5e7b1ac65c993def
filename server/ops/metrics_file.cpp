// Metrics file: written beside, renamed over.
#include "ops/metrics_file.h"

#include "base/file_writing.h"

namespace ledger {

Result<void> MetricsFile::replace(std::string_view text) const {
  // 0644 whatever the umask (the service's keeps log.txt to itself): the metrics hold no record
  // and are there for a collector running as another user. Not synced: a crash that takes the
  // file back to an older text loses nothing the next heartbeat does not write again.
  return installFile(tmpPath_, path_, text, 0644);
}

}  // namespace ledger
