// The console line reader: one per process, shared by the address prompt and the dialogue, so
// that lines typed ahead are not lost; -pipe reads its requests with it too, polling the
// descriptor itself. Reads its descriptor through its own buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class LineReader {
 public:
  // A line and its line end must fit into this many bytes.
  static constexpr std::size_t kMaxLine = 65536;

  // Why the input ended: not yet, at its end, by a failed read, or at a line too long.
  enum class End { none, input, failure, tooLong };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line end (LF, or CR LF; a CR at the very end of the input is
  // dropped too). nullopt at end of input, after a read failure or at a line too long for the
  // buffer; every later call then returns nullopt as well.
  [[nodiscard]] std::optional<std::string> readLine();

  // For callers that poll the descriptor: the next line when it is buffered already (at the
  // end of input also a last line without LF), by the rules of readLine, and never reading;
  // nullopt when a read is needed first or the input has ended (see end()).
  [[nodiscard]] std::optional<std::string> bufferedLine();

  // One read(2) into the buffer: for when poll(2) says the descriptor is readable.
  void readOnce();

  [[nodiscard]] End end() const { return end_; }

 private:
  int fd_;  // not owned
  // Invariants: the unread bytes are pending_[begin_..]; they hold no LF beyond scanned_ when
  // scanned_ > begin_; end_ is none until the input has ended.
  std::string pending_;
  std::size_t begin_ = 0;
  std::size_t scanned_ = 0;
  End end_ = End::none;
};
