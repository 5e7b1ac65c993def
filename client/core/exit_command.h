// Recognises the line that ends the dialogue: "/exit" in any letter case, with nothing around it.
#pragma once

#include <string_view>

// True when `line`, lower-cased code point by code point with the simple Unicode lower-case
// mapping, equals "/exit".
[[nodiscard]] bool isExitCommand(std::string_view line);
