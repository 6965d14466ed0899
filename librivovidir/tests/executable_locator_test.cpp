#include "librivovidir/executable_locator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace rivovidir {
namespace {

namespace fs = std::filesystem;

TEST(ExecutableSearchDirs, OwnDirectoryFirstThenAbsolutePathEntries) {
  std::vector<std::string> dirs =
      executableSearchDirs("/opt/t/lib", "/usr/bin::relative:/opt/t/bin:/bin:./x");
  // Guards the indexing and the end() - 2 below. Only the first three and last two entries are
  // fixed, so other directories may stand between them. /opt/t/bin is also in PATH but keeps its
  // earlier place.
  ASSERT_GE(dirs.size(), 5u);
  EXPECT_EQ(dirs[0], "/opt/t/lib");
  EXPECT_EQ(dirs[1], "/opt/t/bin");
  EXPECT_EQ(dirs[2], "/opt/t/libexec");
  // The remaining entries come from PATH, in order, relative and empty
  // entries dropped and directories already listed not repeated.
  std::vector<std::string> fromPath(dirs.end() - 2, dirs.end());
  EXPECT_EQ(fromPath, (std::vector<std::string>{"/usr/bin", "/bin"}));
  for (const std::string& dir : dirs) EXPECT_EQ(dir.front(), '/') << dir;
}

TEST(ExecutableSearchDirs, UnknownLibraryDirectoryLeavesPathOnly) {
  EXPECT_EQ(executableSearchDirs("", "/a:/b"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(executableSearchDirs("", "").empty());
}

class FindExecutableInTree : public ::testing::Test {
 protected:

  // Creates missing parent directories and returns the full path. The mode is set by chmod after
  // writing, so the umask cannot alter it.
  std::string makeFile(const std::string& relative, mode_t mode) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  trovex::testing::TempDir dir_;
  fs::path root_ = dir_.path();
};

TEST_F(FindExecutableInTree, TakesFirstRegularExecutableInOrder) {
  makeFile("a/trovex", 0644);              // not executable
  fs::create_directories(root_ / "b/trovex");  // a directory
  std::string wanted = makeFile("c/trovex", 0755);
  makeFile("d/trovex", 0755);
  fs::create_directories(root_ / "e");
  fs::create_symlink(wanted, root_ / "e/trovex");
  fs::create_symlink(root_ / "nowhere", root_ / "f");

  std::vector<std::string> dirs;
  // The dangling link f, the non-executable file in a and the directory in b must each be passed
  // over without ending the search. Both c and d hold a usable file, so getting c shows that order
  // decides.
  for (const char* name : {"f", "a", "b", "c", "d"}) dirs.push_back((root_ / name).string());
  EXPECT_EQ(findExecutable(dirs, "trovex"), wanted);

  // A symlink to an executable counts as the executable.
  EXPECT_EQ(findExecutable({(root_ / "e").string()}, "trovex"), (root_ / "e/trovex").string());
  EXPECT_EQ(findExecutable({(root_ / "a").string(), (root_ / "b").string()}, "trovex"),
            std::nullopt);
}

TEST_F(FindExecutableInTree, StartsOnlyWhatNoOtherUserCouldHavePutThere) {
  // Files of another user can be made by root only; as anyone else those rows are left out.
  const bool root = ::geteuid() == 0;
  const uid_t other = 65534;
  struct Row {
    const char* name;
    mode_t folderMode, fileMode;
    bool otherOwnsFile, otherOwnsFolder;
    const char* fault;  // expected at the end of the reason; "" when trusted
  };
  const Row rows[] = {
      {"only its owner may write", 0755, 0755, false, false, ""},
      {"sticky folder all may write to", 01777, 0755, false, false, ""},
      {"file its group may write to", 0755, 0775, false, false, "/trovex may be written by others"},
      {"file all may write to", 0755, 0757, false, false, "/trovex may be written by others"},
      {"folder all may write to", 0777, 0755, false, false, "/bin may be written by others"},
      {"folder its group may write to", 0775, 0755, false, false, "/bin may be written by others"},
      {"file of another user", 0755, 0755, true, false, "/trovex belongs to uid "},
      {"folder of another user", 0755, 0755, false, true, "/bin belongs to uid "},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if ((row.otherOwnsFile || row.otherOwnsFolder) && !root) continue;
    std::string folder = (root_ / std::to_string(index) / "bin").string();
    std::string program = makeFile(std::to_string(index++) + "/bin/trovex", row.fileMode);
    ASSERT_EQ(::chmod(folder.c_str(), row.folderMode), 0);
    if (row.otherOwnsFile) {
      ASSERT_EQ(::chown(program.c_str(), other, other), 0);
    }
    if (row.otherOwnsFolder) {
      ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
    }
    std::string reason = untrustedExecutableReason(program, ::geteuid());
    if (*row.fault == '\0') {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(row.fault), std::string::npos) << reason;
    }
  }
}

TEST_F(FindExecutableInTree, ASymlinkIsJudgedByWhereItLeadsAndWhereItLies) {
  std::string safe = makeFile("safe/trovex", 0755);
  std::string planted = makeFile("open/trovex", 0755);
  ASSERT_EQ(::chmod((root_ / "open").c_str(), 0777), 0);
  fs::create_directories(root_ / "links");
  fs::create_symlink(planted, root_ / "links/to-open");
  fs::create_symlink(safe, root_ / "open/to-safe");
  EXPECT_EQ(untrustedExecutableReason(safe, ::geteuid()), "");
  EXPECT_NE(untrustedExecutableReason((root_ / "links/to-open").string(), ::geteuid()).find("/open may be written"),
            std::string::npos);
  EXPECT_NE(untrustedExecutableReason((root_ / "open/to-safe").string(), ::geteuid()).find("/open may be written"),
            std::string::npos);
  EXPECT_NE(untrustedExecutableReason("relative/trovex", ::geteuid()), "");
}

TEST_F(FindExecutableInTree, ALinkAnotherUserPutInASharedStickyFolderIsRefused) {
  // Links of another user can be made by root only.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const uid_t other = 65534;
  std::string safe = makeFile("safe/trovex", 0755);
  fs::create_directories(root_ / "shared");
  ASSERT_EQ(::chmod((root_ / "shared").c_str(), 01777), 0);
  // Anyone may add entries to a sticky folder: a link of the caller's there is
  // fine, one of another user's is what that user put in the way.
  fs::create_symlink(safe, root_ / "shared/own-link");
  fs::create_symlink(safe, root_ / "shared/trovex");
  fs::create_symlink(root_ / "safe", root_ / "shared/bin");
  ASSERT_EQ(::lchown((root_ / "shared/trovex").c_str(), other, other), 0);
  ASSERT_EQ(::lchown((root_ / "shared/bin").c_str(), other, other), 0);
  EXPECT_EQ(untrustedExecutableReason((root_ / "shared/own-link").string(), ::geteuid()), "");
  EXPECT_NE(untrustedExecutableReason((root_ / "shared/trovex").string(), ::geteuid()).find("/shared/trovex belongs to uid "),
            std::string::npos);
  EXPECT_NE(untrustedExecutableReason((root_ / "shared/bin/trovex").string(), ::geteuid()).find("/shared/bin belongs to uid "),
            std::string::npos);
}

TEST(OwnLibraryDirectory, NamesTheDirectoryOfTheLoadedFile) {
  // Linked statically into this test, the "library" is the test binary.
  std::string dir = ownLibraryDirectory();
  // Both sides are made canonical, so a symlink or a differently spelled path to the same
  // directory does not fail the test.
  fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fs::canonical(dir), fs::canonical(self.parent_path()));
}

}  // namespace
}  // namespace rivovidir
