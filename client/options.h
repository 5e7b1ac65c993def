// The client's command line: the options "addr" and "config" with their usage text and the
// error texts of the option rules. Pure: returns what to do; main does the writing and exiting.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

struct Options {
  std::string addr;    // "ip:port"; empty when not given
  std::string config;  // path of a one-line config file; empty when not given
};

// Parsing ended the program: `text` goes to standard error, then exit with `status`
// (0 after a help request, 2 after a bad command line).
struct OptionsExit {
  int status;
  std::string text;
};

// `args` is the whole argument vector, the program name as invoked first.
[[nodiscard]] std::expected<Options, OptionsExit> parseOptions(
    std::span<const std::string_view> args);

[[nodiscard]] std::string usageText(std::string_view program);
