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
  for (const char* name : {"f", "a", "b", "c", "d"}) dirs.push_back((root_ / name).string());
  EXPECT_EQ(findExecutable(dirs, "trovex"), wanted);

  // A symlink to an executable counts as the executable.
  EXPECT_EQ(findExecutable({(root_ / "e").string()}, "trovex"), (root_ / "e/trovex").string());
  EXPECT_EQ(findExecutable({(root_ / "a").string(), (root_ / "b").string()}, "trovex"),
            std::nullopt);
}

TEST(OwnLibraryDirectory, NamesTheDirectoryOfTheLoadedFile) {
  // Linked statically into this test, the "library" is the test binary.
  std::string dir = ownLibraryDirectory();
  fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fs::canonical(dir), fs::canonical(self.parent_path()));
}

}  // namespace
}  // namespace rivovidir
