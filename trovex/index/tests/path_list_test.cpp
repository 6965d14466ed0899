/*
 * Writes small path lists to a temporary file, loads them with loadPathList under a root, and
 * checks either the whole resulting tree, read back through a search without words, or the
 * std::runtime_error thrown.
 */
#include "trovex/index/path_list.h"

#include <gtest/gtest.h>

#include <fstream>

#include "trovex/index/query.h"
#include "tests/support/temp_dir.h"

namespace trovex {
namespace {

std::string writeList(const testing::TempDir& dir, const std::string& text) {
  std::string file = dir / "list";
  testing::writeFile(file, text);
  return file;
}

// Empty text with directories switched on yields the whole index; the trailing '/' marks a
// directory, so one string shows both path and kind.
std::vector<std::string> everything(const Index& index) {
  QueryOptions o;
  o.returnDirs = true;
  std::vector<std::string> out;
  for (EntryId e : search(index, Query(o))) out.push_back(index.pathOf(e) + (index.isDirectory(e) ? "/" : ""));
  return out;
}

TEST(PathListTest, BuildsTheTreeInTreeOrderWithDirectoriesFromWhatFollows) {
  testing::TempDir dir;
  // Siblings out of byte order; a leaf is a file.
  std::string file = writeList(dir, "/r/b\n/r/b/y\n/r/b/x\n/r/a\n/r/c\n/r/c/d\n/r/c/d/e\n/r/f\n");
  Index index = loadPathList(file, "/r/");
  EXPECT_EQ(everything(index), (std::vector<std::string>{"/r/", "/r/a", "/r/b/", "/r/b/x", "/r/b/y", "/r/c/",
                                                         "/r/c/d/", "/r/c/d/e", "/r/f"}));
  // Holds only if no entry was left in the appended part, although the list names b before a.
  EXPECT_EQ(index.orderedEnd(), index.size());
}

TEST(PathListTest, RefusesPathsThatBreakTheRules) {
  testing::TempDir dir;
  struct Case {
    const char* text;
    // Looked up as a substring, so the message must carry the list's name and the offending line,
    // counted from 1.
    const char* why;
  } cases[] = {
      {"/r/a\n/elsewhere/b\n", "list:2: not below /r"},
      {"/r/a\n/r/b/c\n", "list:2: its directory is not listed before it"},
      {"/r/a\n/r/a/..\n", "list:2:"},
  };
  for (const Case& c : cases) {
    std::string file = writeList(dir, c.text);
    try {
      loadPathList(file, "/r");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(loadPathList(dir / "missing", "/r"), std::runtime_error);
}

}  // namespace
}  // namespace trovex
