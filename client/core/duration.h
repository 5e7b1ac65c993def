// Durations on the command line, written as the option parser writes them: an optional sign, then
// one or more decimal numbers each with a unit, such as 2s, 500ms, 1m30s or 1.5h. Pure.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// The duration `text` denotes, or nullopt when it is not one. Units: ns, us (also µs and μs),
// ms, s, m, h; fractions are allowed ("1.5s", ".5s", "1.s"); "0" alone needs no unit. A value
// beyond the range of signed 64-bit nanoseconds is not a duration.
[[nodiscard]] std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);
