// Fuzzes the client's console line reader against a plain reference of the line rules, and
// requires the same lines whether each read returns everything at once or the input arrives in
// chunks of random sizes. A writer thread feeds a pipe one chunk at a time, waiting until the
// reader has taken the previous one.
// Input: byte 0 seeds the chunk sizes, the rest is the console input.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sched.h>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/line_reader.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The line rules, written out over the whole input: a line ends at LF; a CR just before the LF,
// or at the very end of the input, is dropped; a last line without LF still counts. A line that
// does not fit into 65,536 bytes with its LF, or a last line of 65,536 bytes or more, ends the
// input there.
std::vector<std::string> referenceLines(std::string_view input) {
  constexpr std::size_t kLimit = 65536;
  std::vector<std::string> lines;
  while (!input.empty()) {
    const std::size_t lf = input.find('\n');
    const std::size_t taken = lf == std::string_view::npos ? input.size() : lf + 1;
    if (lf == std::string_view::npos ? taken >= kLimit : taken > kLimit) break;
    std::string_view line = input.substr(0, lf == std::string_view::npos ? taken : lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    input.remove_prefix(taken);
  }
  return lines;
}

std::vector<std::string> readAll(int fd) {
  LineReader reader(fd);
  std::vector<std::string> lines;
  while (auto line = reader.readLine()) lines.push_back(std::move(*line));
  // Once ended, it stays ended.
  require(!reader.readLine().has_value());
  return lines;
}

std::vector<std::string> linesWhole(std::string_view input) {
  const int fd = ::memfd_create("console", MFD_CLOEXEC);
  require(fd >= 0);
  require(::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  require(::lseek(fd, 0, SEEK_SET) == 0);
  auto lines = readAll(fd);
  ::close(fd);
  return lines;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // the reader stopped reading: the rest does not matter
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> linesChunked(std::string_view input, std::uint8_t seed) {
  int fds[2];
  require(::pipe2(fds, O_CLOEXEC) == 0);
  std::atomic<bool> readerDone = false;
  std::thread writer([&, seed] {
    std::minstd_rand sizes(seed + 1u);
    std::string_view rest = input;
    while (!rest.empty()) {
      int queued = 0;
      // Each chunk alone in the pipe, so a read returns at most one chunk.
      while (!readerDone && ::ioctl(fds[1], FIONREAD, &queued) == 0 && queued > 0) {
        ::sched_yield();
      }
      const std::size_t chunk = std::min<std::size_t>(rest.size(), 1 + sizes() % 5000);
      writeAll(fds[1], rest.substr(0, chunk));
      rest.remove_prefix(chunk);
    }
    ::close(fds[1]);
  });
  auto lines = readAll(fds[0]);
  readerDone = true;
  ::close(fds[0]);  // a writer still blocked on a full pipe gets EPIPE
  writer.join();
  return lines;
}

}  // namespace

// The reader may end before the writer is done; the writer then sees EPIPE, not a signal.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = linesWhole(input);
  require(whole == referenceLines(input));
  require(linesChunked(input, data[0]) == whole);
  for (const auto& line : whole) {
    require(line.find('\n') == std::string::npos);
    require(line.size() < LineReader::kMaxLine);
  }
  return 0;
}
