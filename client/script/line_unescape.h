// The escapes of -pipe -escaped: an input line whose keys and values may hold any byte, LF and
// CR among them, written "\\" for a backslash and "\xNN" (hex digits in either case) for a byte.
// Pure; the bulk mode calls it on each line before the line becomes a request.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

// `line` with its escapes undone. A backslash followed by anything else, or too few hex digits,
// is an error naming the byte (counted from 1) where the escape begins.
[[nodiscard]] Result<std::string> unescapeLine(std::string_view line);
