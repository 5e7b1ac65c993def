// What the line editor's history keeps and where its file lives. Pure rules, with no readline
// and no file access, so that they can be tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The history file holds at most this many lines, the most recent ones.
constexpr int kHistoryLines = 1000;

// The history file: TES_LG_CL_HISTFILE when it is set (an empty value turns the file off),
// else .tes_lg_cl_history in HOME; no file without a HOME. Takes the two variables' values,
// nullptr when unset.
[[nodiscard]] std::optional<std::string> historyFilePath(const char* histfile, const char* home);

// Whether a typed line goes into the history: not a blank line, not the exit command, not the
// same as the line stored last (`previous`), and no LF in it (the file keeps one entry a line,
// so it would come back as two).
[[nodiscard]] bool worthRemembering(std::string_view line,
                                    std::optional<std::string_view> previous);
