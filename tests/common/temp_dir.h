// A fresh temporary directory for one test, removed with everything in it when the test ends.
// Shared by the server, client and load test programs (header-only: they are separate targets);
// never by the server's or the client's sources.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace test_common {

class TempDir {
 public:
  // A test cannot go on without its directory, so failing to make one aborts the program.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-test-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The path of the file `name` in this directory.
  [[nodiscard]] std::string file(std::string_view name) const { return path_ / name; }

  // Writes `content` to the file `name` in this directory and returns its path.
  std::string write(std::string_view name, std::string_view content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  // The content of the file `name`, or "<missing>" when it does not exist.
  [[nodiscard]] std::string read(std::string_view name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

}  // namespace test_common
