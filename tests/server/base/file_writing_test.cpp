// The writing of files: a file put in place whole or not at all (a write cut short by the file
// size limit, a rename refused, a directory missing: each leaves the old file as it was and no
// temporary file behind, with the error naming the step), its mode whatever the umask, and the
// directory a path is in.
#include "base/file_writing.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/file_bytes.h"
#include "common/temp_dir.h"

namespace ledger {
namespace {

using test_common::readFile;
using test_common::TempDir;
using test_common::writeFile;

// Files may grow to `bytes` while it lives: a write past that fails with EFBIG (SIGXFSZ ignored)
// after the bytes that fit, as on a disk that fills up mid-write.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  sighandler_t signal_ = SIG_DFL;
};

TEST(InstallFile, PutsTheBytesInPlaceWithItsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("metrics.prom");
  const std::string tmp = path + ".tmp";
  writeFile(path, "old text\n");
  writeFile(tmp, "left over from a crash, longer than the new text\n");
  std::filesystem::permissions(
      tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const mode_t umask = ::umask(077);
  const auto installed = installFile(tmp, path, "new\n", 0644);
  ::umask(umask);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(readFile(path), "new\n");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// Whatever step fails, a reader of `path` finds the old file whole, and the temporary file is
// gone; the error names the step and the temporary file, and keeps the call's errno.
TEST(InstallFile, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("metrics.prom");
  const std::string tmp = path + ".tmp";
  const std::string old = "old text\n";

  writeFile(path, old);
  {
    const FileSizeLimit limit(64);
    const auto cut = installFile(tmp, path, std::string(1000, 'x'), 0644);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text, "write " + tmp + ": " + std::strerror(EFBIG));
    EXPECT_EQ(cut.error().errnum, EFBIG);
  }
  EXPECT_EQ(readFile(path), old);
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // A directory of that name, not empty, cannot be renamed over.
  const std::string taken = dir.file("taken");
  std::filesystem::create_directory(taken);
  writeFile(taken + "/inside", old);
  const auto refused = installFile(tmp, taken, "new\n", 0644);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "rename " + tmp + ": " + std::strerror(EISDIR));
  EXPECT_EQ(readFile(taken + "/inside"), old);
  EXPECT_FALSE(std::filesystem::exists(tmp));

  const std::string nowhere = dir.file("missing/metrics.prom");
  const auto missing = installFile(nowhere + ".tmp", nowhere, "new\n", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + nowhere + ".tmp: " + std::strerror(ENOENT));
  EXPECT_EQ(missing.error().errnum, ENOENT);
}

TEST(FileWriting, TheDirectoryOfAPathAndItsSync) {
  const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"records.journal", "."},   {"/records.journal", "/"}, {"a/records.journal", "a"},
      {"/a/b/r.journal", "/a/b"}, {"./r.journal", "."},      {"a//r.journal", "a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(directoryOf(c.path), c.directory) << c.path;

  TempDir dir;
  EXPECT_TRUE(syncDirectoryOf(dir.file("records.journal")));
  const std::string missing = dir.file("missing");
  const auto failed = syncDirectoryOf(missing + "/records.journal");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "open " + missing + ": " + std::strerror(ENOENT));
}

}  // namespace
}  // namespace ledger
