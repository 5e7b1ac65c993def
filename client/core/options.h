// The client's command line: the options with their usage text, the error texts of the option
// rules, the requests after the options, and which of the modes they ask for. Pure:
// returns what to do; main does the writing and exiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds{2};
inline constexpr std::chrono::nanoseconds kDefaultIdle = std::chrono::seconds{30};
inline constexpr std::int64_t kDefaultWindow = 64;
inline constexpr std::int64_t kLargestWindow = 1024;

struct Options {
  std::string addr;    // "ip:port"; empty when not given
  std::string config;  // path of a one-line config file; empty when not given
  std::chrono::nanoseconds idle = kDefaultIdle;  // -watch registers again after this silence
  std::string log;  // the log file; empty: client_log.log in the dialogue, none otherwise
  std::chrono::nanoseconds timeout = kDefaultTimeout;  // for the reply to each request
  bool watch = false;
  bool pipe = false;                     // requests from standard input, many in flight
  bool escaped = false;                  // with -pipe: input lines are un-escaped first
  std::int64_t window = kDefaultWindow;  // with -pipe: requests in flight at most
  std::vector<std::string> requests;     // the arguments after the options
};

// Parsing ended the program: `text` is written, then exit with `status`: 0 after a request for
// the usage or the version, whose text goes to standard output; 2 after a bad command line,
// whose text goes to standard error.
struct OptionsExit {
  int status;
  std::string text;
  bool toStandardOutput = false;  // the text was asked for
};

// `args` is the whole argument vector, the program name as invoked first.
[[nodiscard]] std::expected<Options, OptionsExit> parseOptions(
    std::span<const std::string_view> args);

[[nodiscard]] std::string usageText(std::string_view program);

// The line -version prints: the client's own name and the release it was built from.
[[nodiscard]] std::string versionText();

enum class Mode {
  dialogue,  // no requests, no -watch: the interactive dialogue
  oneShot,   // requests: each sent, its reply printed
  watch,     // -watch: every datagram printed as one line
  pipe,      // -pipe: requests from standard input, each reply printed in their order
};

// The mode the options ask for. Requests, -watch and -pipe need an address from -addr or
// -config, and no two of them can be combined; -escaped needs -pipe. Those are usage errors
// (status 2), their texts followed by the usage.
[[nodiscard]] std::expected<Mode, OptionsExit> chooseMode(const Options& options,
                                                          std::string_view program);
