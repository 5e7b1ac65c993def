// The console line reader: line ends, the last line, and the 65536-byte limit that ends reading.
#include "core/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "common/temp_dir.h"

namespace {

using test_common::TempDir;

// The cases below are sized one byte on either side of the reader's own limit.
constexpr std::size_t kMax = LineReader::kMaxLine;

// Every line the reader yields for `input`, read from a file.
std::vector<std::string> linesOf(const std::string& input) {
  // The input goes through a fresh file for each call, so no case can see bytes left over from
  // another.
  TempDir dir;
  const int fd = ::open(dir.write("input", input).c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  LineReader reader(fd);
  std::vector<std::string> lines;
  while (auto line = reader.readLine()) lines.push_back(*line);
  // One more call after the first nullopt must also give nullopt, including after an over-long
  // line that leaves unread bytes in the file.
  EXPECT_FALSE(reader.readLine().has_value());  // ended for good
  ::close(fd);
  return lines;
}

struct Case {
  std::string name;
  std::string input;
  std::vector<std::string> lines;
};

// A CR is dropped only right before an LF or as the last byte of the input; elsewhere it stays in
// the line, so "\r\r\n" yields the one line "\r".
TEST(LineReader, SplitsLinesAndDropsTheirEnds) {
  const std::vector<Case> cases = {
      {"empty input", "", {}},
      {"one line", "a\n", {"a"}},
      {"empty lines", "\n\n", {"", ""}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"CR not before LF is kept", "a\rb\n\r\r\n", {"a\rb", "\r"}},
      {"last line without LF", "a\nb", {"a", "b"}},
      {"lone CR at the very end", "a\nb\r", {"a", "b"}},
      {"only a CR", "\r", {""}},
      {"bytes kept as they are", std::string("\0\x1B\xFF\n", 4), {std::string("\0\x1B\xFF", 3)}},
  };
  for (const auto& c : cases) EXPECT_EQ(linesOf(c.input), c.lines) << c.name;
}

// The limit counts the line end: 65535 bytes plus LF is 65536 and fits, 65536 plus LF does not and
// stops all reading, so "next" is never yielded. CR LF costs two bytes, so 65534 fits and 65535
// does not. A final CR counts as a line end too, so 65535 bytes plus CR yields nothing. The limit
// is per line, since 131072 empty lines all come through.
TEST(LineReader, ALineAndItsEndMustFitInto65536Bytes) {
  const std::string fits(kMax - 1, 'a');
  const std::string tooLong(kMax, 'a');
  const std::vector<Case> cases = {
      {"65535 bytes and LF", fits + "\nnext\n", {fits, "next"}},
      {"65536 bytes and LF", "first\n" + tooLong + "\nnext\n", {"first"}},
      {"65534 bytes and CR LF", fits.substr(1) + "\r\nnext", {fits.substr(1), "next"}},
      {"65535 bytes and CR LF", fits + "\r\nnext\n", {}},
      {"last line of 65535 bytes", "x\n" + fits, {"x", fits}},
      {"last line of 65536 bytes", "x\n" + tooLong, {"x"}},
      {"last line of 65535 bytes and CR", fits + "\r", {}},
      {"many short lines past the limit", std::string(2 * kMax, '\n'),
       std::vector<std::string>(2 * kMax, "")},
  };
  for (const auto& c : cases) EXPECT_EQ(linesOf(c.input), c.lines) << c.name;
}

// Both lines arrive in one write on the pipe, so the second call has to be served from what the
// first one read past its line end.
TEST(LineReader, LinesAfterTheFirstStayBufferedForTheNextCall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string_view input = "127.0.0.1:2001\nfoo=bar\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  EXPECT_EQ(reader.readLine(), "127.0.0.1:2001");
  EXPECT_EQ(reader.readLine(), "foo=bar");
  EXPECT_EQ(reader.readLine(), std::nullopt);
  ::close(fds[0]);
}

}  // namespace
