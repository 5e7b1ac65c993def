// The console line reader: one per process, shared by the address prompt and the dialogue, so
// that lines typed ahead are not lost. Reads its descriptor through its own buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class LineReader {
 public:
  // A line and its line end must fit into this many bytes.
  static constexpr std::size_t kMaxLine = 65536;

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line end (LF, or CR LF; a CR at the very end of the input is
  // dropped too). nullopt at end of input, after a read failure or at a line too long for the
  // buffer; every later call then returns nullopt as well.
  [[nodiscard]] std::optional<std::string> readLine();

 private:
  int fd_;  // not owned
  std::string pending_;
  bool ended_ = false;
};
