/*
 * Checks how a scope sorts paths into inside, excluded and outside, and which directory names and
 * file systems it leaves out. Paths are decided by the deepest root or excluded path above them,
 * then by excluded names below that root. File systems are decided by the type name from the mount
 * table, or by the numeric type when that name is empty.
 */
#include "trovex/index/index_scope.h"

#include <gtest/gtest.h>

namespace trovex {
namespace {

using Place = IndexScope::Place;

TEST(IndexScope, DeepestRootOrExcludeDecides) {
  // The entries nest on purpose: "/" holds the excluded "/srv", which holds the root
  // "/srv/data/keep", which holds the excluded "old". Each level reverses the one above it.
  IndexScope scope{.roots = {"/", "/srv/data/keep", "/home/u"},
                   .excludedPaths = {"/srv", "/home/u", "/srv/data/keep/old"},
                   .excludedNames = {"node_modules", ".git"}};
  struct Row {
    const char* path;
    Place place;
  };
  // Names match whole components only, at any depth, and they also apply below a root that lies
  // inside an excluded path.
  const Row rows[] = {
      {"/", Place::kInside},
      {"/etc/passwd", Place::kInside},
      {"/srv", Place::kExcluded},  // itself excluded: not entered
      {"/srv/data", Place::kExcluded},
      {"/srvx", Place::kInside},  // a longer name is not below /srv
      {"/srv/data/keep", Place::kInside},  // a root inside an exclude is entered
      {"/srv/data/keep/a", Place::kInside},
      {"/srv/data/keep/old/b", Place::kExcluded},
      {"/home/u", Place::kInside},  // an exclude equal to a root: the root wins
      {"/home/u/x", Place::kInside},
      {"/node_modules", Place::kExcluded},
      {"/src/node_modules", Place::kExcluded},
      {"/src/node_modules/a/b", Place::kExcluded},
      {"/src/node_modules_x", Place::kInside},
      {"/src/a.git", Place::kInside},
      {"/home/u/p/.git/objects", Place::kExcluded},
      {"/srv/data/keep/node_modules", Place::kExcluded},
  };
  for (const Row& r : rows) EXPECT_EQ(scope.classify(r.path), r.place) << r.path;

  // For "/a/node_modules/b/c" only "c" is left below the root, so no excluded name is seen.
  IndexScope nested{.roots = {"/a/node_modules/b"}, .excludedNames = {"node_modules"}};
  EXPECT_EQ(nested.classify("/a/node_modules/b/c"), Place::kInside) << "names above the root do not count";
  EXPECT_EQ(nested.classify("/a/node_modules/b/node_modules"), Place::kExcluded);
  // This path lies above the only root, so it is outside rather than excluded, despite its last
  // component.
  EXPECT_EQ(nested.classify("/a/node_modules"), Place::kOutside);
  EXPECT_EQ(IndexScope{}.classify("/a"), Place::kOutside) << "no roots, nothing inside";
}

TEST(IndexScope, Names) {
  IndexScope scope{.excludedNames = {"node_modules", ".git"}};
  EXPECT_TRUE(scope.excludesName("node_modules"));
  EXPECT_TRUE(scope.excludesName(".git"));
  // Matching is exact and respects case.
  EXPECT_FALSE(scope.excludesName("Node_modules"));
  EXPECT_FALSE(scope.excludesName("git"));
  EXPECT_FALSE(scope.excludesName(""));
}

TEST(IndexScope, FileSystems) {
  struct Row {
    long type;
    const char* mountType;
    bool excludedByDefault;
  };
  // FUSE file systems share one numeric type, so only the mount type can tell a remote sshfs from
  // a local encfs. With no mount type they stay included.
  const Row rows[] = {
      {0xEF53, "", false},      // ext4
      {0xEF53, "ext4", false},
      {0x01021994, "", false},  // tmpfs
      {0x9fa0, "", true},       // proc
      {0x62656572, "", true},   // sysfs
      {0x63677270, "", true},   // cgroup2
      {0x6969, "", true},       // nfs
      {0x6969, "nfs4", true},
      {0xFF534D42, "", true},   // cifs
      {0x65735546, "fuse.sshfs", true},
      {0x65735546, "fuse.portal", true},
      {0x65735546, "fuse.encfs", false},
      {0x65735546, "", false},
  };
  // A scope built without arguments already carries a list of excluded file systems.
  IndexScope defaults;
  for (const Row& r : rows)
    EXPECT_EQ(defaults.excludesFileSystem(r.type, r.mountType), r.excludedByDefault) << std::hex << r.type << " " << r.mountType;

  // Setting the list drops the defaults altogether, so a caller who wants proc left out as well
  // must name it.
  IndexScope own{.excludedFileSystems = {"nfs4", "tmpfs"}};
  EXPECT_TRUE(own.excludesFileSystem(0x6969, "nfs4"));
  EXPECT_FALSE(own.excludesFileSystem(0x6969, "nfs")) << "the mount table tells the versions apart";
  EXPECT_TRUE(own.excludesFileSystem(0x01021994, "")) << "known by its kernel name alone";
  EXPECT_FALSE(own.excludesFileSystem(0x9fa0, "proc")) << "the list replaces the default one";
}

}  // namespace
}  // namespace trovex
