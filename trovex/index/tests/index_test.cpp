#include "trovex/index/index.h"

#include <gtest/gtest.h>

namespace trovex {
namespace {

TEST(IndexTest, PathsOfRootsAndChildren) {
  Index index;
  EntryId fsRoot = index.addRoot("/");
  EntryId etc = index.addEntry(fsRoot, "etc", true);
  EntryId passwd = index.addEntry(etc, "passwd", false);
  EntryId other = index.addRoot("/srv/data/");
  EntryId file = index.addEntry(other, "x y", false);
  EXPECT_EQ(index.pathOf(fsRoot), "/");
  EXPECT_EQ(index.pathOf(passwd), "/etc/passwd");
  EXPECT_EQ(index.pathOf(other), "/srv/data");
  EXPECT_EQ(index.nameOf(other), "data");
  EXPECT_EQ(index.nameOf(fsRoot), "/");
  EXPECT_EQ(index.pathOf(file), "/srv/data/x y");
  EXPECT_EQ(index.findPath("/etc/passwd"), passwd);
  EXPECT_EQ(index.findPath("/srv/data/x y"), file);
  EXPECT_EQ(index.findPath("/srv/data"), other);
  EXPECT_EQ(index.findPath("/etc/shadow"), kNoEntry);
}

}  // namespace
}  // namespace trovex
