// A file's bytes, written and read whole, for the tests that put a journal or a log in place
// before a server starts and read what it left. Shared by the server, client and load test
// programs (header-only: they are separate targets).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace test_common {

// Creates or truncates `path` and writes `bytes` to it.
inline void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The bytes of `path`; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace test_common
