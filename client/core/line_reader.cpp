// Line splitting over a bounded buffer: bytes are read only until a line end is buffered, so a
// line longer than the buffer is detected without reading on past it. Lines are taken from an
// offset into the buffer, which is moved to its front only before the next read, so that a
// buffer of many short lines costs one move per read and not one per line.
#include "core/line_reader.h"

#include <unistd.h>
#include <cerrno>

#include <algorithm>

namespace {

std::string withoutFinalCr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> LineReader::readLine() {
  for (;;) {
    if (auto line = bufferedLine()) return line;
    if (end_ != End::none) return std::nullopt;
    readOnce();
  }
}

std::optional<std::string> LineReader::bufferedLine() {
  const std::size_t from = std::max(begin_, scanned_);
  if (const auto lf = pending_.find('\n', from); lf != std::string::npos) {
    std::string line = pending_.substr(begin_, lf - begin_);
    begin_ = scanned_ = lf + 1;
    return withoutFinalCr(std::move(line));
  }
  scanned_ = pending_.size();
  if (end_ != End::none) {
    if (begin_ == pending_.size()) return std::nullopt;
    std::string line = pending_.substr(begin_);
    pending_.clear();
    begin_ = scanned_ = 0;
    return withoutFinalCr(std::move(line));
  }
  if (pending_.size() - begin_ >= kMaxLine) {  // too long: ends reading like end of input
    end_ = End::tooLong;
    pending_.clear();
    begin_ = scanned_ = 0;
  }
  return std::nullopt;
}

void LineReader::readOnce() {
  if (end_ != End::none) return;
  pending_.erase(0, begin_);
  scanned_ -= std::min(scanned_, begin_);
  begin_ = 0;
  const std::size_t have = pending_.size();
  if (have >= kMaxLine) return;  // full: bufferedLine() tells a line too long
  pending_.resize(kMaxLine);
  const ssize_t n = ::read(fd_, pending_.data() + have, kMaxLine - have);
  const int errnum = errno;
  pending_.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n < 0 && errnum == EINTR) return;
  // End of input or a read failure: a last line without LF still counts.
  if (n == 0) end_ = End::input;
  if (n < 0) end_ = End::failure;
}
