// Choosing the server address: port parsing, the config file and addr/prompt forms, and the
// order of the three sources with their fatal texts.
#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "common/temp_dir.h"
#include "core/line_reader.h"
#include "dialogue/pipe_console.h"

namespace {

using test_common::TempDir;

// Options with only the address and the config path set; an empty string means that source was not
// given, as in Options{} used by the prompt tests.
Options given(std::string addr, std::string config) {
  Options options;
  options.addr = std::move(addr);
  options.config = std::move(config);
  return options;
}

// The parser accepts one optional sign, ASCII digits and leading zeros, and checks only the signed
// 64-bit range, so -1 and 70000 pass. One past INT64_MAX or INT64_MIN is refused, as is any stray
// byte or space.
TEST(ParsePort, SignAndDecimalDigitsWithinSigned64Bits) {
  const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
      {"2001", 2001},
      {"+2001", 2001},
      {"+002001", 2001},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"70000", 70000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {" 2001", std::nullopt},
      {"2001 ", std::nullopt},
      {"2001\r", std::nullopt},
      {"20_01", std::nullopt},
      {"0x10", std::nullopt},
      {"http", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no decimal digit here
  };
  // PrintToString escapes the text, so a failing case with "\r" or non-ASCII bytes shows up
  // readably.
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(parsePort(text), port) << testing::PrintToString(text);
  }
}

Result<Config> accepted(std::string host, std::int64_t port) {
  return Config{std::move(host), port};
}

Result<Config> refused(std::string text) { return std::unexpected(Error{std::move(text)}); }

// Compares success or failure first with ASSERT, so the wrong side of the Result is never read
// below. Only ServerAddr and Port are compared, and the input is printed with each failure.
void expectChoice(const Result<Config>& config, const Result<Config>& expected,
                  std::string_view input = "") {
  const auto name = testing::PrintToString(input);
  ASSERT_EQ(config.has_value(), expected.has_value())
      << name << (config ? config->ServerAddr : config.error().text);
  if (!expected) {
    EXPECT_EQ(config.error().text, expected.error().text) << name;
    return;
  }
  EXPECT_EQ(config->ServerAddr, expected->ServerAddr) << name;
  EXPECT_EQ(config->Port, expected->Port) << name;
}

struct Choice {
  std::string_view text;
  Result<Config> expected;
};

// Exactly one colon is needed, so bracketed or bare IPv6 forms are format errors. The host is kept
// byte for byte, a leading space included, and may be empty; a bad port gives its own text.
TEST(ConfigFromAddress, SplitsAtTheOneColonWithoutTrimming) {
  const std::string format = "Invalid address format";
  const std::string port = "Invalid port";
  const std::vector<Choice> cases = {
      {"10.0.0.2:2001", accepted("10.0.0.2", 2001)},
      {":2001", accepted("", 2001)},
      {"0.0.0.0:+2001", accepted("0.0.0.0", 2001)},
      {"localhost:70000", accepted("localhost", 70000)},
      {"h:-5", accepted("h", -5)},
      {" h:1", accepted(" h", 1)},
      {"", refused(format)},
      {"10.0.0.2", refused(format)},
      {"::1:2001", refused(format)},
      {"[::1]:2001", refused(format)},
      {"a:b:c", refused(format)},
      {"10.0.0.2:", refused(port)},
      {"10.0.0.2: 2001", refused(port)},
      {"10.0.0.2:2001 ", refused(port)},
      {"10.0.0.2:2001\r", refused(port)},
      {"10.0.0.2:http", refused(port)},
  };
  for (const auto& c : cases) expectChoice(configFromAddress(c.text), c.expected, c.text);
}

// Only the whole content is trimmed, and that includes the non-ASCII white space of the fourth
// case. Line breaks inside are kept, so two lines make a format error. Every text here ends with "
// in config file", unlike configFromAddress.
TEST(ConfigFromFileContent, TrimsWhiteSpaceAroundTheWholeContent) {
  const std::string format = "Invalid address format in config file";
  const std::string port = "Invalid port in config file";
  const std::vector<Choice> cases = {
      {"192.0.2.10:2001", accepted("192.0.2.10", 2001)},
      {"192.0.2.10:2001\n", accepted("192.0.2.10", 2001)},
      {"192.0.2.10:2001\r\n", accepted("192.0.2.10", 2001)},
      {"\t \xE3\x80\x80 h:1 \xC2\xA0\n\n", accepted("h", 1)},
      {"\xEF\xBB\xBFh:1\n", accepted("\xEF\xBB\xBFh", 1)},  // a byte-order mark is kept in the host
      {":1\n", accepted("", 1)},
      {"", refused(format)},
      {"\n\r\n", refused(format)},
      {"h:1\nh:2\n", refused(format)},
      {"[::1]:2001\n", refused(format)},
      {"h: 1\n", refused(port)},
      {"h :x", refused(port)},
      {"h:1\xEF\xBB\xBF", refused(port)},
  };
  for (const auto& c : cases) expectChoice(configFromFileContent(c.text), c.expected, c.text);
}

// chooseConfig with a prompt on a pipe and input from another pipe.
class ChooseConfig : public testing::Test {
 protected:
  // input_ feeds the LineReader as typed lines, and prompt_ catches what the console writes.
  void SetUp() override {
    ASSERT_EQ(::pipe(input_), 0);
    ASSERT_EQ(::pipe(prompt_), 0);
  }
  // type and prompted set the ends they close to -1, so each descriptor is closed once.
  void TearDown() override {
    for (int fd : {input_[0], input_[1], prompt_[0], prompt_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The text is written before chooseConfig runs and nothing drains the pipe yet, so it must fit
  // in the pipe's buffer. Closing the write end lets the reader see end of input; type("") thus
  // yields no line at all.
  void type(std::string_view text) {
    ASSERT_EQ(::write(input_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(input_[1]);
    input_[1] = -1;
  }
  Result<Config> choose(const Options& options) {
    LineReader reader(input_[0]);
    PipeConsole console(reader, prompt_[1]);
    return chooseConfig(options, console);
  }
  // The write end is closed first, so the read returns instead of blocking. One read of up to 256
  // bytes holds the prompt, and an empty string means nothing was prompted.
  std::string prompted() {
    ::close(prompt_[1]);
    prompt_[1] = -1;
    char buffer[256];
    const ssize_t n = ::read(prompt_[0], buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  TempDir dir_;
  int input_[2] = {-1, -1};
  int prompt_[2] = {-1, -1};
};

TEST_F(ChooseConfig, TheConfigFileWinsAndAddrIsNotParsed) {
  const auto file = dir_.write("c.txt", "127.0.0.1:2001\r\n");
  // "not an address" would fail to parse, so success shows addr was never looked at. The file's
  // "\r\n" is trimmed, and nothing is prompted.
  expectChoice(choose(given("not an address", file)), accepted("127.0.0.1", 2001));
  EXPECT_EQ(prompted(), "");
}

TEST_F(ChooseConfig, AnUnreadableConfigFileIsReportedWithTheSystemText) {
  const auto missing = (dir_.path() / "missing.txt").string();
  // The text joins the prefix straight to the system's "open PATH: reason" text. A directory opens
  // but fails to read, hence "read".
  expectChoice(choose(given("h:1", missing)), refused("Error reading config file:open " + missing +
                                                      ": No such file or directory"));
  const auto directory = dir_.path().string();
  expectChoice(choose(given("", directory)),
               refused("Error reading config file:read " + directory + ": Is a directory"));
}

TEST_F(ChooseConfig, AddrIsUsedWithoutConfig) {
  // A plus sign and leading zeros are taken; the error texts carry no " in config file".
  expectChoice(choose(given("h:+00017", "")), accepted("h", 17));
  expectChoice(choose(given("h:", "")), refused("Invalid port"));
  EXPECT_EQ(prompted(), "");
}

TEST_F(ChooseConfig, WithNeitherTheAddressIsAskedFor) {
  // Only the first typed line is used, and the second is left unread.
  type("127.0.0.1:2001\nfirst line\n");
  expectChoice(choose(Options{}), accepted("127.0.0.1", 2001));
  EXPECT_EQ(prompted(), "Enter server address (format ip:port): ");
}

TEST_F(ChooseConfig, TheTypedLineIsNotTrimmed) {
  // Unlike file content, the typed line keeps its trailing space, which makes the port invalid.
  type("127.0.0.1:2001 \n");
  expectChoice(choose(Options{}), refused("Invalid port"));
}

TEST_F(ChooseConfig, AnEmptyTypedLineHasTheWrongFormat) {
  type("\n");
  expectChoice(choose(Options{}), refused("Invalid address format"));
}

TEST_F(ChooseConfig, NoLineAtThePromptIsAnInputError) {
  // End of input before any line is an input error, not a format error, and the prompt is still
  // written first.
  type("");
  expectChoice(choose(Options{}), refused("Error reading input"));
  EXPECT_EQ(prompted(), "Enter server address (format ip:port): ");
}

}  // namespace
