// White space as the client understands it, for the config file and for blank input lines:
// tab, LF, VT, FF, CR, space and the Unicode white-space code points, the text read as UTF-8.
// Bytes that are not valid UTF-8 are never white space.
#pragma once

#include <string_view>

// `text` without the white space at both ends.
[[nodiscard]] std::string_view trimWhiteSpace(std::string_view text);

// True when `text` is empty or holds only white space.
[[nodiscard]] bool isBlank(std::string_view text);
