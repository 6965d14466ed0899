// The path helpers every part shares: resolving against a base, normalising
// the slashes of an absolute path, joining, and at-or-below.
#include <gtest/gtest.h>

#include "common/lexical_path.h"
#include "common/path_below.h"

namespace trovex {
namespace {

// Runs tables of inputs and expected results through three path functions. For resolving, an
// absolute path replaces the base, a relative one is appended to it, and dot and double-dot parts
// are worked out on the text alone. Normalising and joining are checked with smaller tables of
// their own, and each failure prints its inputs.
struct LexicalCase {
  const char* base;
  const char* path;
  const char* expected;
};

TEST(ResolveLexically, JoinsAndCollapses) {
  // Climbing stops at the root, so four steps up from /home/u still give "/". Only whole parts
  // count as dots: "..." and ".hidden" stay names.
  const LexicalCase cases[] = {
      {"/home/u", "docs", "/home/u/docs"},
      {"/home/u", "docs/", "/home/u/docs"},
      {"/home/u", "./docs//x/", "/home/u/docs/x"},
      {"/home/u", "..", "/home"},
      {"/home/u", "../../..", "/"},
      {"/home/u", ".", "/home/u"},
      {"/home/u", "a/../b/./c/..", "/home/u/b"},
      {"/", "/a/./b/../c", "/a/c"},
      {"/home/u", "/etc//ssh/", "/etc/ssh"},
      {"/home/u", "/", "/"},
      {"/home/u", "//", "/"},
      {"/home/u", "/..", "/"},
      {"/", "x", "/x"},
      {"/a//b/", "c", "/a/b/c"},
      {"/home/u", "...", "/home/u/..."},
      {"/home/u", ".hidden", "/home/u/.hidden"},
      {"/home/u", "a b/ c", "/home/u/a b/ c"},
  };
  for (const LexicalCase& c : cases) {
    EXPECT_EQ(resolveLexically(c.base, c.path), c.expected)
        << "base " << c.base << " path " << c.path;
  }
}

TEST(NormalisePath, SlashesOnly) {
  // Dot parts must survive here, unlike in resolveLexically, and an empty path stays empty instead
  // of becoming "/".
  const std::pair<const char*, const char*> rows[] = {
      {"/a//b/", "/a/b"}, {"/", "/"}, {"//", "/"}, {"///a", "/a"}, {"", ""},
      {"/a/./b/..", "/a/./b/.."}, {"rel//x/", "rel/x"},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(normalisePath(path), want) << path;
}

TEST(JoinPath, OneSlashBetween) {
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"/a", "b", "/a/b"}, {"/", "b", "/b"}, {"", "b", "/b"}, {"/a/", "b", "/a/b"}, {"rel", "b", "rel/b"},
  };
  for (const auto& [dir, name, want] : rows) EXPECT_EQ(joinPath(dir, name), want) << dir << " + " << name;
}

}  // namespace
}  // namespace trovex
