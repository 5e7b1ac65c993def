// Option rules: -name or --name, its value after "=" or in the next argument (a boolean option
// takes a value only after "="); parsing stops at the first non-option or after "--", and what
// follows are the requests; later occurrences win; -h/-help print the usage and -version the
// version, whichever comes first, before anything else is looked at.
#include "core/options.h"

#include <array>
#include <cstdint>
#include <optional>

#include "core/duration.h"

namespace {

using std::chrono::nanoseconds;

enum class Kind { text, duration, boolean, count };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  std::string_view defaultText;  // shown in the usage when not empty
  std::string Options::*text = nullptr;
  nanoseconds Options::*duration = nullptr;
  bool Options::*boolean = nullptr;
  std::int64_t Options::*count = nullptr;  // a whole number from 1 to kLargestWindow
};

// In byte order of the names: the usage text lists them in this order.
const std::array<OptionSpec, 9> kOptions{{
    {"addr", Kind::text, "server address (format: ip:port)", "", &Options::addr},
    {"config", Kind::text, "path to config file", "", &Options::config},
    {"escaped", Kind::boolean,
     "with -pipe: un-escape each line first (\\\\ for a backslash, \\xNN for any byte)", "",
     nullptr, nullptr, &Options::escaped},
    {"idle", Kind::duration,
     "with -watch: ask for the version again after this long without a datagram", "30s", nullptr,
     &Options::idle},
    {"log", Kind::text,
     "log file, in place of client_log.log (requests and -watch log only with it)", "",
     &Options::log},
    {"pipe", Kind::boolean,
     "send the lines of standard input as requests, printing each reply in their order", "",
     nullptr, nullptr, &Options::pipe},
    {"timeout", Kind::duration, "how long to wait for the reply to each request", "2s", nullptr,
     &Options::timeout},
    {"watch", Kind::boolean, "print every datagram that arrives, one escaped line each", "",
     nullptr, nullptr, &Options::watch},
    {"window", Kind::count, "with -pipe: at most this many requests in flight (1 to 1024)", "64",
     nullptr, nullptr, nullptr, &Options::window},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

OptionsExit badCommandLine(std::string_view program, std::string line) {
  line += '\n';
  line += usageText(program);
  return OptionsExit{2, std::move(line)};
}

// `value` in double quotes, with quotes, backslashes and control bytes escaped, for error texts.
std::string quoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<bool> parseBoolean(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Decimal digits with an optional sign, within signed 64 bits; nothing else.
std::optional<std::int64_t> parseCount(std::string_view text) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  const bool negative = text[0] == '-';
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// Stores `value` in the option's field; the error line when the value does not fit its kind.
std::optional<std::string> setOption(Options& options, const OptionSpec& option,
                                     std::string_view value) {
  const std::string name(option.name);
  switch (option.kind) {
    case Kind::text:
      options.*(option.text) = std::string(value);
      return std::nullopt;
    case Kind::boolean: {
      const auto flag = parseBoolean(value);
      if (!flag)
        return "invalid boolean value " + quoted(value) + " for -" + name + ": parse error";
      options.*(option.boolean) = *flag;
      return std::nullopt;
    }
    case Kind::duration: {
      const auto duration = parseDuration(value);
      if (!duration)
        return "invalid value " + quoted(value) + " for flag -" + name + ": parse error";
      // A wait of no time, or of less, would give up before the server could answer.
      if (duration->count() <= 0) {
        return "invalid value " + quoted(value) + " for flag -" + name +
               ": not a positive duration";
      }
      options.*(option.duration) = *duration;
      return std::nullopt;
    }
    case Kind::count: {
      const auto count = parseCount(value);
      if (!count) return "invalid value " + quoted(value) + " for flag -" + name + ": parse error";
      if (*count < 1 || *count > kLargestWindow) {
        return "invalid value " + quoted(value) + " for flag -" + name + ": not from 1 to " +
               std::to_string(kLargestWindow);
      }
      options.*(option.count) = *count;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const auto& option : kOptions) {
    text += "  -";
    text += option.name;
    if (option.kind == Kind::text) text += " string";
    if (option.kind == Kind::duration) text += " duration";
    if (option.kind == Kind::count) text += " int";
    text += "\n    \t";
    text += option.usage;
    if (!option.defaultText.empty()) {
      text += " (default ";
      text += option.defaultText;
      text += ')';
    }
    text += '\n';
  }
  return text;
}

// TES_LG_CL_VERSION is the project's release, given by the build.
std::string versionText() { return std::string("tes_lg_cl Version ") + TES_LG_CL_VERSION + "\n"; }

std::expected<Options, OptionsExit> parseOptions(std::span<const std::string_view> args) {
  const std::string_view program = args.empty() ? std::string_view{} : args[0];
  Options options;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // empty, a non-option, or "-" alone
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(badCommandLine(program, "bad flag syntax: " + std::string(arg)));
    }
    // The "=" is searched from the second byte on: a leading "=" was rejected above.
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        return std::unexpected(OptionsExit{0, usageText(program), true});
      }
      if (name == "version") return std::unexpected(OptionsExit{0, versionText(), true});
      return std::unexpected(
          badCommandLine(program, "flag provided but not defined: -" + std::string(name)));
    }
    if (!value && option->kind == Kind::boolean) value = "true";  // -watch alone
    if (!value) {
      if (i + 1 == args.size()) {
        return std::unexpected(
            badCommandLine(program, "flag needs an argument: -" + std::string(name)));
      }
      value = args[++i];  // taken even when it begins with "-"
    }
    if (auto error = setOption(options, *option, *value)) {
      return std::unexpected(badCommandLine(program, std::move(*error)));
    }
  }
  options.requests.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                          args.end());
  return options;
}

std::expected<Mode, OptionsExit> chooseMode(const Options& options, std::string_view program) {
  if (options.escaped && !options.pipe) {
    return std::unexpected(badCommandLine(program, "-escaped needs -pipe"));
  }
  if (!options.watch && !options.pipe && options.requests.empty()) return Mode::dialogue;
  if (options.watch && options.pipe) {
    return std::unexpected(badCommandLine(program, "-pipe and -watch cannot be combined"));
  }
  if (options.watch && !options.requests.empty()) {
    return std::unexpected(badCommandLine(program, "-watch takes no requests"));
  }
  if (options.pipe && !options.requests.empty()) {
    return std::unexpected(
        badCommandLine(program, "-pipe takes no requests: it reads them from standard input"));
  }
  if (options.addr.empty() && options.config.empty()) {
    return std::unexpected(badCommandLine(
        program, "a server address is needed: give -addr HOST:PORT or -config FILE"));
  }
  if (options.pipe) return Mode::pipe;
  return options.watch ? Mode::watch : Mode::oneShot;
}
