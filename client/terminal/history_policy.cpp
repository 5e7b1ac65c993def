// The history rules: the file's path from the environment and the lines worth keeping.
#include "terminal/history_policy.h"

#include "core/exit_command.h"
#include "core/white_space.h"

std::optional<std::string> historyFilePath(const char* histfile, const char* home) {
  if (histfile != nullptr) {
    // A set but empty value ends the lookup here, so HOME is never consulted then.
    if (*histfile == '\0') return std::nullopt;
    return std::string(histfile);
  }
  if (home == nullptr || *home == '\0') return std::nullopt;
  std::string path(home);
  // HOME is not empty here, so back() is valid; "/home/u/" and "/home/u" both give
  // "/home/u/.tes_lg_cl_history".
  if (path.back() != '/') path += '/';
  return path + ".tes_lg_cl_history";
}

bool worthRemembering(std::string_view line, std::optional<std::string_view> previous) {
  if (isBlank(line) || isExitCommand(line)) return false;
  if (line.find('\n') != std::string_view::npos) return false;
  // With no previous line, any line that passed the checks above is kept.
  return !previous || *previous != line;
}
