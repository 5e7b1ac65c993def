// Line splitting over a bounded buffer: bytes are read only until a line end is buffered, so a
// line longer than the buffer is detected without reading on past it.
#include "core/line_reader.h"

#include <unistd.h>
#include <cerrno>

#include <utility>

namespace {

std::string withoutFinalCr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> LineReader::readLine() {
  while (!ended_) {
    if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return withoutFinalCr(std::move(line));
    }
    if (pending_.size() >= kMaxLine) break;  // too long: ends reading like end of input
    const std::size_t have = pending_.size();
    pending_.resize(kMaxLine);
    const ssize_t n = ::read(fd_, pending_.data() + have, kMaxLine - have);
    pending_.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // end of input or a read failure: a last line without LF still counts
      ended_ = true;
      if (pending_.empty()) return std::nullopt;
      return withoutFinalCr(std::exchange(pending_, {}));
    }
  }
  ended_ = true;
  pending_.clear();
  return std::nullopt;
}
