// Option rules: -name or --name, its value after "=" or in the next argument; parsing stops at
// the first non-option or after "--"; later occurrences win; -h/-help print the usage.
#include "options.h"

#include <array>
#include <optional>

namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view usage;
  std::string Options::*field;
};

// In byte order of the names: the usage text lists them in this order.
constexpr std::array<OptionSpec, 2> kOptions{{
    {"addr", "server address (format: ip:port)", &Options::addr},
    {"config", "path to config file", &Options::config},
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

}  // namespace

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const auto& option : kOptions) {
    text += "  -";
    text += option.name;
    text += " string\n    \t";
    text += option.usage;
    text += '\n';
  }
  return text;
}

std::expected<Options, OptionsExit> parseOptions(std::span<const std::string_view> args) {
  const std::string_view program = args.empty() ? std::string_view{} : args[0];
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // empty, a non-option, or "-" alone
    if (arg == "--") break;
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
    if (!value) {
      if (i + 1 == args.size()) {
        return std::unexpected(
            badCommandLine(program, "flag needs an argument: -" + std::string(name)));
      }
      value = args[++i];  // taken even when it begins with "-"
    }
    options.*(option->field) = std::string(*value);
  }
  return options;
}
