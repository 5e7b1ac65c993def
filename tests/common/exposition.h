// A small reader of the Prometheus text exposition format, strict enough to tell a whole metrics
// file from a damaged or partial one: every sample's name has its "# HELP" and "# TYPE" lines
// before it, every line ends in LF, values are numbers. For the tests of the metrics file.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ledger::testing {

struct Exposition {
  std::map<std::string, double> samples;     // "name{labels}" to value
  std::map<std::string, std::string> types;  // metric name to its TYPE
};

// The parsed file, or nullopt (with the reason in `why`) when it is not a whole exposition.
inline std::optional<Exposition> parseExposition(std::string_view text, std::string& why) {
  Exposition out;
  std::set<std::string> helped;
  if (text.empty() || text.back() != '\n') {
    why = "empty, or its last line has no LF";
    return std::nullopt;
  }
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string line(text.substr(0, lf));
    text.remove_prefix(lf + 1);
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const std::size_t space = rest.find(' ');
      if (space == std::string::npos || space == 0) {
        why = "bad comment line: " + line;
        return std::nullopt;
      }
      const std::string name = rest.substr(0, space);
      if (line[2] == 'H') {
        helped.insert(name);
      } else {
        const std::string type = rest.substr(space + 1);
        if (type != "counter" && type != "gauge") {
          why = "bad type: " + line;
          return std::nullopt;
        }
        out.types[name] = type;
      }
      continue;
    }
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0) {
      why = "bad sample line: " + line;
      return std::nullopt;
    }
    const std::string key = line.substr(0, space);
    const std::string name = key.substr(0, key.find('{'));
    if (key.find('{') != std::string::npos && key.back() != '}') {
      why = "bad labels: " + line;
      return std::nullopt;
    }
    if (!helped.contains(name) || !out.types.contains(name)) {
      why = "sample before its HELP and TYPE: " + line;
      return std::nullopt;
    }
    const std::string value = line.substr(space + 1);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') {
      why = "bad value: " + line;
      return std::nullopt;
    }
    if (!out.samples.emplace(key, number).second) {
      why = "repeated sample: " + line;
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace ledger::testing
