// The timeout of a poll(2) from the time left until a deadline, for the scripts' waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

// `left` in whole milliseconds, rounded up so that a poll never wakes before the deadline; 0
// when the deadline has passed, and at most INT_MAX for one very far away.
[[nodiscard]] inline int pollMillis(std::chrono::nanoseconds left) {
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(millis, 0, INT_MAX));
}
