// A fresh directory under the system's temporary folder, removed at the end.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "xtrov-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TempDir() {
    // With an error code remove_all does not throw on file errors, which in a destructor would end
    // the program.
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  // A copy would remove the directory while the other still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (FPath / name).string(); }

 private:
  std::filesystem::path FPath;
};
