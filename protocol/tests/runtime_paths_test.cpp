/*
 * Tests how the runtime and XDG paths follow from the environment, and which directories the check
 * and ensure functions accept. Path tests set variables through ScopedEnv; directory tests build
 * real directories, links and files inside a TempDir and compare the status returned. The checks
 * look at the entry itself, its owner and its mode, and the ensure functions are also tested for
 * what they create and what they leave untouched.
 */
#include "protocol/runtime_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

using testing::TempDir;

TEST(RuntimePaths, SocketDirectoryFromEnvironment) {
  struct Row {
    const char* runtimeDir;
    std::string expectedDir;
  };
  // The uid keeps the directories of different users apart in the shared /tmp.
  const std::string fallback = "/tmp/trovex-" + std::to_string(::getuid());
  // Trailing slashes are dropped, yet "/" gives "/trovex" and not "//trovex". An empty or relative
  // value counts as unset: a relative one would depend on the working directory, and a service and
  // client started in different places would not meet.
  const Row rows[] = {
      {"/run/user/1000", "/run/user/1000/trovex"},
      {"/run/user/1000//", "/run/user/1000/trovex"},
      {"/", "/trovex"},
      {nullptr, fallback},
      {"", fallback},
      {"relative/dir", fallback},
  };
  for (const auto& row : rows) {
    ScopedEnv env("XDG_RUNTIME_DIR", row.runtimeDir);
    RuntimePaths p = runtimePaths();
    EXPECT_EQ(p.directory, row.expectedDir) << (row.runtimeDir ? row.runtimeDir : "(unset)");
    EXPECT_EQ(p.socket, row.expectedDir + "/socket");
    EXPECT_EQ(p.lock, row.expectedDir + "/lock");
  }
}

TEST(RuntimePaths, XdgHomesAndFallbacks) {
  ScopedEnv home("HOME", "/home/someone");
  {
    // Three ways of holding no absolute path, namely unset, relative and empty; each leads to the
    // fallback under HOME.
    ScopedEnv c("XDG_CONFIG_HOME", nullptr), s("XDG_STATE_HOME", "relative"), k("XDG_CACHE_HOME", "");
    EXPECT_EQ(xdgConfigHome(), "/home/someone/.config");
    EXPECT_EQ(xdgStateHome(), "/home/someone/.local/state");
    EXPECT_EQ(xdgCacheHome(), "/home/someone/.cache");
  }
  {
    // HOME is still set here, so this also shows that an absolute value wins over the fallback.
    // The slash at the end of "/c/" is removed.
    ScopedEnv c("XDG_CONFIG_HOME", "/c/"), s("XDG_STATE_HOME", "/s"), k("XDG_CACHE_HOME", "/k");
    EXPECT_EQ(xdgConfigHome(), "/c");
    EXPECT_EQ(xdgStateHome(), "/s");
    EXPECT_EQ(xdgCacheHome(), "/k");
  }
}

TEST(PrivateDirectory, CreatesWithMode0700) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::string dir = tmp.path() + "/trovex";
  // Checking alone creates nothing; the next call makes the directory.
  EXPECT_EQ(checkPrivateDirectory(dir).status, PrivateDirStatus::Missing);
  PrivateDirCheck c = ensurePrivateDirectory(dir);
  EXPECT_TRUE(c.ok()) << c.message;
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // The mask leaves out the file type bits, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensurePrivateDirectory(dir).ok()) << "an existing good directory is accepted";
}

TEST(OwnDirectory, MakesMissingParentsAndReportsWhatIsInTheWay) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // Three levels are missing here: state, nested and trovex.
  std::string dir = tmp.path() + "/state/nested/trovex";
  PrivateDirCheck c = ensureOwnDirectory(dir);
  EXPECT_TRUE(c.ok()) << c.message;
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((tmp.path() + "/state/nested").c_str(), &st), 0);
  // Only the type of the parent is checked, because its mode depends on the umask, unlike the 0700
  // of the last directory.
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(ensureOwnDirectory(dir).ok()) << "an existing good directory is accepted";
  EXPECT_TRUE(ensureOwnDirectory(tmp.path() + "//state/nested/other").ok()) << "a doubled slash";

  // A file where a parent belongs: the failure names that parent.
  std::ofstream(tmp.path() + "/file") << "x";
  // The regular file stands in the middle of the path, so nothing can be created below it. The
  // result is Error and not NotDirectory, which is for the checked path itself being something
  // else.
  PrivateDirCheck blocked = ensureOwnDirectory(tmp.path() + "/file/below/trovex");
  EXPECT_EQ(blocked.status, PrivateDirStatus::Error);
  EXPECT_NE(blocked.message.find(tmp.path() + "/file"), std::string::npos) << blocked.message;
}

TEST(PrivateDirectory, RefusesUnsafeDirectories) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string good = tmp.path() + "/good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);

  const std::string open = tmp.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // The mode passed to mkdir is reduced by the umask: under 077, a 0755 would become 0700 and the
  // case would test nothing. chmod sets the exact bits.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const std::string groupOnly = tmp.path() + "/group";
  ASSERT_EQ(::mkdir(groupOnly.c_str(), 0700), 0);
  // A single group bit is enough for a refusal.
  ASSERT_EQ(::chmod(groupOnly.c_str(), 0710), 0);
  const std::string link = tmp.path() + "/link";
  // The target would pass the check on its own, so the refusal can only come from the link.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string file = tmp.path() + "/file";
  ASSERT_TRUE(std::ofstream(file).good());

  struct Row {
    std::string path;
    PrivateDirStatus expected;
  };
  const Row rows[] = {
      {open, PrivateDirStatus::WrongMode},
      {groupOnly, PrivateDirStatus::WrongMode},
      {link, PrivateDirStatus::NotDirectory},
      {file, PrivateDirStatus::NotDirectory},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(checkPrivateDirectory(row.path).status, row.expected) << row.path;
    // ensure must refuse the same way and leave the directory as it was
    EXPECT_EQ(ensurePrivateDirectory(row.path).status, row.expected) << row.path;
  }
  // The refused directory still has mode 0755, so ensure did not quietly repair it.
  struct stat st {};
  ASSERT_EQ(::lstat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(PrivateDirectory, RefusesForeignOwner) {
  // Handing a directory to another user needs root, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another uid";
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path() + "/foreign";
  // The mode is a correct 0700, which leaves the owner as the only possible reason for the
  // refusal.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(checkPrivateDirectory(dir).status, PrivateDirStatus::WrongOwner);
}

}  // namespace
}  // namespace trovex
