// Option rules: -name or --name, its value after "=" or in the next argument (a boolean option
// takes a value only after "="); parsing stops at the first non-option or after "--", and what
// follows are the requests; later occurrences win; -h/-help print the usage.
#include "core/options.h"

#include <array>
#include <optional>

#include "core/duration.h"

namespace {

using std::chrono::nanoseconds;

enum class Kind { text, duration, boolean };

struct OptionSpec {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  std::string_view defaultText;  // shown in the usage when not empty
  std::string Options::*text = nullptr;
  nanoseconds Options::*duration = nullptr;
  bool Options::*boolean = nullptr;
};

// In byte order of the names: the usage text lists them in this order.
const std::array<OptionSpec, 6> kOptions{{
    {"addr", Kind::text, "server address (format: ip:port)", "", &Options::addr},
    {"config", Kind::text, "path to config file", "", &Options::config},
    {"idle", Kind::duration,
     "with -watch: ask for the version again after this long without a datagram", "30s", nullptr,
     &Options::idle},
    {"log", Kind::text,
     "log file, in place of client_log.log (requests and -watch log only with it)", "",
     &Options::log},
    {"timeout", Kind::duration, "how long to wait for the reply to each request", "2s", nullptr,
     &Options::timeout},
    {"watch", Kind::boolean, "print every datagram that arrives, one escaped line each", "",
     nullptr, nullptr, &Options::watch},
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
      if (name == "h" || name == "help") return std::unexpected(OptionsExit{0, usageText(program)});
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
  if (!options.watch && options.requests.empty()) return Mode::dialogue;
  if (options.watch && !options.requests.empty()) {
    return std::unexpected(badCommandLine(program, "-watch takes no requests"));
  }
  if (options.addr.empty() && options.config.empty()) {
    return std::unexpected(badCommandLine(
        program, "a server address is needed: give -addr HOST:PORT or -config FILE"));
  }
  return options.watch ? Mode::watch : Mode::oneShot;
}
