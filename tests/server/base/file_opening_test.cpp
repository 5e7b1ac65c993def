// The opening of files by name, on names planted in a directory anyone may write (mode 1777) and
// in a private one: a link of another user is never followed there, one of ours or of the
// directory's owner is, a FIFO never blocks and a device is refused, O_TRUNC cuts nothing it
// refuses, and an exclusive creation removes what is under a temporary name without writing
// through it. Each case leaves the victim file (root's, mode 0600) as it was. Links of another
// user need lchown, so the cases run as root only.
#include "base/file_opening.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "common/file_bytes.h"
#include "common/temp_dir.h"

namespace ledger {
namespace {

using test_common::readFile;
using test_common::TempDir;
using test_common::writeFile;

constexpr uid_t kOtherUser = 65534;  // nobody: neither us nor the directories' owner
constexpr std::string_view kVictimText = "root's own bytes\n";

// A directory anyone may write (mode 1777, root's, as /tmp), a private one (0700, root's: the
// operator's own) and root's victim file in the private one, for one case.
struct Scene {
  Scene() {
    EXPECT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    victim = own.file("victim");
    writeFile(victim, kVictimText);
    EXPECT_EQ(::chmod(victim.c_str(), 0600), 0);
  }

  // A symbolic link `name` in `dir` to `target`, owned by `owner`.
  static std::string link(const TempDir& dir, const std::string& name, const std::string& target,
                          uid_t owner) {
    const std::string path = dir.file(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    return path;
  }
  static std::string fifo(const TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
    return path;
  }

  void expectVictimUntouched() const {
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(readFile(victim), kVictimText);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
  }

  TempDir shared;
  TempDir own;
  std::string victim;
};

class PlantedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link (lchown) needs root";
  }
};

TEST_F(PlantedNames, NamedPathsFollowOnlyLinksThatCannotHaveBeenPlanted) {
  enum class Opener { reading, writing, writingOrNull };
  const struct Case {
    const char* name;
    std::function<std::string(Scene&)> plant;  // gives the path to open
    Opener opener;
    int flags;            // for writing
    const char* refusal;  // nullptr: opens, and writes land in the victim's place
  } cases[] = {
      {"another user's link in a 1777 directory, written",
       [](Scene& t) { return Scene::link(t.shared, "log.txt", t.victim, kOtherUser); },
       Opener::writing, O_RDWR | O_CREAT | O_APPEND | O_TRUNC, kPlantedLink.data()},
      {"another user's link in a 1777 directory, read",
       [](Scene& t) { return Scene::link(t.shared, "journal", t.victim, kOtherUser); },
       Opener::reading, 0, kPlantedLink.data()},
      {"another user's dangling link, created through",
       [](Scene& t) { return Scene::link(t.shared, "journal", t.own.file("created"), kOtherUser); },
       Opener::writing, O_RDWR | O_CREAT, kPlantedLink.data()},
      {"our own link in a private directory to a planted one",
       [](Scene& t) {
         const auto planted = Scene::link(t.shared, "planted", t.victim, kOtherUser);
         return Scene::link(t.own, "mine", planted, 0);
       },
       Opener::writing, O_RDWR | O_APPEND, kPlantedLink.data()},
      {"a FIFO opened for writing", [](Scene& t) { return Scene::fifo(t.shared, "log.txt"); },
       Opener::writing, O_RDWR | O_CREAT | O_APPEND, kNotRegular.data()},
      {"a FIFO opened write-only, no reader",
       [](Scene& t) { return Scene::fifo(t.shared, "log.txt"); }, Opener::writing,
       O_WRONLY | O_APPEND, kNotRegular.data()},
      {"a FIFO opened for reading, no writer",
       [](Scene& t) { return Scene::fifo(t.shared, "journal"); }, Opener::reading, 0,
       kNotRegular.data()},
      {"the zero device read", [](Scene&) { return std::string("/dev/zero"); }, Opener::reading, 0,
       kNotRegular.data()},
      {"the null device where only a file will do", [](Scene&) { return std::string("/dev/null"); },
       Opener::writing, O_RDWR | O_APPEND, kNotRegular.data()},
      {"the zero device where the null device would do",
       [](Scene&) { return std::string("/dev/zero"); }, Opener::writingOrNull, O_RDWR | O_APPEND,
       kNotRegular.data()},
      {"our own link in a 1777 directory",
       [](Scene& t) { return Scene::link(t.shared, "log.txt", t.victim, 0); }, Opener::writing,
       O_RDWR | O_APPEND, nullptr},
      {"the directory owner's link in a 1777 directory",
       [](Scene& t) {
         EXPECT_EQ(::chown(t.shared.path().c_str(), kOtherUser, kOtherUser), 0);
         return Scene::link(t.shared, "log.txt", t.victim, kOtherUser);
       },
       Opener::writing, O_RDWR | O_APPEND, nullptr},
      {"another user's link in a private directory, relative target",
       [](Scene& t) { return Scene::link(t.own, "log.txt", "victim", kOtherUser); },
       Opener::writing, O_RDWR | O_APPEND, nullptr},
      {"a chain of our own links",
       [](Scene& t) {
         const auto first = Scene::link(t.shared, "first", t.victim, 0);
         return Scene::link(t.own, "second", first, 0);
       },
       Opener::reading, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::string path = c.plant(scene);
    Result<UniqueFd> opened =
        c.opener == Opener::reading ? openForReading(path)
        : c.opener == Opener::writing
            ? openForWriting(path, c.flags, 0600)
            : openForWriting(path, c.flags, 0600, Accept::regularFileOrNullDevice);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(opened) << path;
      EXPECT_EQ(opened.error().text, c.refusal);
      EXPECT_EQ(opened.error().errnum, c.refusal == kPlantedLink.data() ? EACCES : EINVAL);
      EXPECT_FALSE(std::filesystem::exists(scene.own.file("created")));
      scene.expectVictimUntouched();
    } else {
      ASSERT_TRUE(opened) << path << ": " << opened.error().text;
      // A descriptor that blocks as usual, on the victim itself.
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
      struct stat held {};
      struct stat victim {};
      ASSERT_EQ(::fstat(opened->get(), &held), 0);
      ASSERT_EQ(::stat(scene.victim.c_str(), &victim), 0);
      EXPECT_EQ(held.st_ino, victim.st_ino);
    }
  }
}

TEST(FileOpening, TheNullDeviceIsTakenWhereAskedAndTruncationCutsOnlyFiles) {
  Scene scene;
  auto null = openForWriting("/dev/null", O_RDWR | O_CREAT | O_APPEND | O_TRUNC, 0666,
                             Accept::regularFileOrNullDevice);
  ASSERT_TRUE(null) << null.error().text;

  const std::string file = scene.shared.file("log.txt");
  writeFile(file, "the last run's lines\n");
  auto cut = openForWriting(file, O_RDWR | O_CREAT | O_APPEND | O_TRUNC, 0666);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_EQ(readFile(file), "");

  // Missing: created with the mode given, under the umask.
  const mode_t umask = ::umask(022);
  auto created = openForWriting(scene.shared.file("new"), O_RDWR | O_CREAT | O_EXCL, 0666);
  ::umask(umask);
  ASSERT_TRUE(created) << created.error().text;
  struct stat info {};
  ASSERT_EQ(::fstat(created->get(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  auto again = openForWriting(scene.shared.file("new"), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errnum, EEXIST);
  EXPECT_EQ(again.error().text, std::strerror(EEXIST));
}

TEST_F(PlantedNames, AnExclusiveCreationNeverWritesThroughWhatIsThere) {
  const struct Case {
    const char* name;
    std::function<void(Scene&, const std::string&)> plant;
  } cases[] = {
      {"nothing", [](Scene&, const std::string&) {}},
      {"a crash's leftover",
       [](Scene&, const std::string& path) { writeFile(path, "half a snapshot"); }},
      {"another user's link",
       [](Scene& t, const std::string& path) {
         ASSERT_EQ(::symlink(t.victim.c_str(), path.c_str()), 0);
         ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"a dangling link",
       [](Scene& t, const std::string& path) {
         ASSERT_EQ(::symlink(t.own.file("created").c_str(), path.c_str()), 0);
       }},
      {"a FIFO",
       [](Scene&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    const std::string path = scene.shared.file("metrics.prom.tmp");
    c.plant(scene, path);
    const mode_t umask = ::umask(077);
    auto created = createExclusive(path, O_WRONLY, 0600, Existing::replace);
    ::umask(umask);
    ASSERT_TRUE(created) << created.error().text;
    ASSERT_EQ(::write(created->get(), "new", 3), 3);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(path), "new");
    EXPECT_FALSE(std::filesystem::exists(scene.own.file("created")));
    scene.expectVictimUntouched();
    ::unlink(path.c_str());

    // Refusing: whatever is there stays, and nothing is written through it.
    c.plant(scene, path);
    const bool planted =
        std::filesystem::symlink_status(path).type() != std::filesystem::file_type::not_found;
    auto refused = createExclusive(path, O_WRONLY, 0600, Existing::refuse);
    EXPECT_EQ(static_cast<bool>(refused), !planted);
    if (planted) {
      EXPECT_EQ(refused.error().errnum, EEXIST);
    }
    EXPECT_FALSE(std::filesystem::exists(scene.own.file("created")));
    scene.expectVictimUntouched();
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace ledger
