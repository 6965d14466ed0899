#include "librivovidir/directory_resolution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace rivovidir {
namespace {

// Changes directory for one test and back again.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(ResolveSearchDirectory, EmptyStaysEmptyAndRelativeUsesCwd) {
  std::filesystem::path tmp = std::filesystem::temp_directory_path();
  // The temporary directory may be reached through a symlink, while the system reports the working
  // directory resolved; without canonical the comparison below could fail.
  std::string real = std::filesystem::canonical(tmp).string();
  InDirectory in(real);
  EXPECT_EQ(resolveSearchDirectory(""), std::string());
  EXPECT_EQ(resolveSearchDirectory("sub/"), real + "/sub");
  EXPECT_EQ(resolveSearchDirectory("/abs//x/"), std::string("/abs/x"));
}

TEST(ResolveSearchDirectory, RemovedCwdFailsOnlyForRelativeDirs) {
  trovex::testing::TempDir dir;
  const std::string gone = dir / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  InDirectory in(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  EXPECT_FALSE(currentDirectory().has_value());
  EXPECT_FALSE(resolveSearchDirectory("sub").has_value());
  EXPECT_EQ(resolveSearchDirectory("/abs"), std::string("/abs"));
  EXPECT_EQ(resolveSearchDirectory(""), std::string());
}

}  // namespace
}  // namespace rivovidir
