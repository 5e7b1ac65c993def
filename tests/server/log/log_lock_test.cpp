// The log's lock on a scratch directory: held against any other taker, this process's own second
// opening too, until its owner goes (a move hands it on); refusals and failures worded with the
// directory's absolute path and the errno a caller tells them apart by.
#include "log/log_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/temp_dir.h"

namespace ledger {
namespace {

using test_common::TempDir;

TEST(LogLock, IsHeldAgainstAnotherTakerUntilItsOwnerGoes) {
  TempDir dir;
  const std::string path = dir.path().string();
  std::optional<Result<LogLock>> held(LogLock::take(path));
  ASSERT_TRUE(*held) << (*held).error().text;

  const auto refused = LogLock::take(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errnum, EWOULDBLOCK);
  EXPECT_EQ(refused.error().text, "log.txt in " + path + " is in use by another server");

  // Moved to a new owner, the lock is still held; gone with it, it can be taken again.
  std::optional<LogLock> moved(std::move(**held));
  held.reset();
  EXPECT_FALSE(LogLock::take(path));
  moved.reset();
  EXPECT_TRUE(LogLock::take(path));
}

TEST(LogLock, WhatCannotBeLockedIsAFailureNamingTheDirectory) {
  TempDir dir;
  const std::string file = dir.write("log.txt", "");
  const struct {
    std::string path;
    int errnum;
    std::string reason;
  } cases[] = {
      {dir.file("missing"), ENOENT, "No such file or directory"},
      {file, ENOTDIR, "Not a directory"},
  };
  for (const auto& c : cases) {
    const auto failed = LogLock::take(c.path);
    ASSERT_FALSE(failed) << c.path;
    EXPECT_EQ(failed.error().errnum, c.errnum) << c.path;
    EXPECT_EQ(failed.error().text, "Failed to lock log.txt in " + c.path + ": " + c.reason);
  }
}

}  // namespace
}  // namespace ledger
