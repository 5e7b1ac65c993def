// The metrics file of "-s FILE": its whole text written to FILE.tmp in the same directory, then
// renamed over FILE, so that a reader (a textfile collector, a plain cat) sees the old file or the
// new one, never a part. Owned by the request loop's heartbeat; one thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ledger {

class MetricsFile {
 public:
  explicit MetricsFile(std::string path) : path_(std::move(path)), tmpPath_(path_ + ".tmp") {}

  const std::string& path() const { return path_; }

  // One open, write and close of FILE.tmp and one rename (base/file_writing.h's installFile); the
  // Error names the step that failed, and FILE.tmp is then gone, FILE as it was.
  [[nodiscard]] Result<void> replace(std::string_view text) const;

 private:
  std::string path_;
  std::string tmpPath_;
};

}  // namespace ledger
