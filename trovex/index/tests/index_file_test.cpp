/*
 * Checks that a saved index loads back entry for entry, and that a damaged file is refused with a
 * fitting reason. Most tests save a small index, read its raw bytes, change a copy, write that to
 * a temporary directory and load it. The edits rest on the layout: a 64-byte header with the body
 * checksum at offset 56 and the header checksum at 60, then 8-byte entry records, flag bytes and
 * names. Some edits redo these checksums, so that the loader gets past them to the check under
 * test. A change of layout means changing these offsets too.
 */
#include "trovex/index/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "trovex/index/crc32c.h"
#include "trovex/index/query.h"
#include "tests/support/temp_dir.h"
#include "tests/support/index_tree.h"

namespace trovex {
namespace {

using testing::addPaths;
using testing::TempDir;
using testing::writeFile;

std::string readBytes(const std::string& path) {
  // Binary mode keeps every byte as stored, and the empty braces make the end-of-stream iterator.
  // A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An index with every kind of content: two roots, odd names, removed
// entries, appended entries, directory times.
Index sampleIndex() {
  Index index;
  auto ids = addPaths(index, {{"/", true},
                              {"/etc", true},
                              {"/etc/passwd", false},
                              {"/home", true},
                              {"/home/u", true},
                              {"/home/u/new\nline \xff", false},
                              {"/srv/data", true},
                              {"/srv/data/x", false}});
  index.setDirectoryChangeTime(ids[1], 1700000000123456789);
  // A negative time must survive the file as a signed value.
  index.setDirectoryChangeTime(ids[6], -1);
  // Removal takes the subtree along, so ids 3, 4 and 5 all die. With the two entries added below,
  // the index has 10 entries, 7 of them live.
  index.removeEntry(ids[3]);
  index.addEntry(ids[1], "added-late", true);
  index.addEntry(ids[0], "aaa", false);
  return index;
}

void expectSameIndex(const Index& a, const Index& b) {
  // ASSERT leaves only this helper, not the calling test. It must come first, since the loop uses
  // the ids of a on b.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.liveCount(), b.liveCount());
  EXPECT_EQ(a.orderedEnd(), b.orderedEnd());
  for (EntryId e = 0; e < a.size(); ++e) {
    // Ids must survive the file unchanged, so entries are compared by id. Removed ones are
    // included, because they still have a path and a parent.
    EXPECT_EQ(a.pathOf(e), b.pathOf(e));
    EXPECT_EQ(a.isLive(e), b.isLive(e));
    EXPECT_EQ(a.isDirectory(e), b.isDirectory(e));
    EXPECT_EQ(a.parentOf(e), b.parentOf(e));
    EXPECT_EQ(a.directoryChangeTime(e), b.directoryChangeTime(e));
    // Only live entries can be found by path; a removed one may share its path with a later
    // namesake.
    if (a.isLive(e)) {
      EXPECT_EQ(b.findPath(a.pathOf(e)), e);
    }
  }
  EXPECT_EQ(a.roots(), b.roots());
  QueryOptions all;
  all.returnDirs = true;
  // Comparing the result vectors checks the order of the hits as well as the set.
  EXPECT_EQ(search(a, Query(all)), search(b, Query(all)));
}

TEST(Crc32cTest, KnownValues) {
  // This is the standard check value of CRC-32C. The tests below reseal files with the same
  // function, so they depend on it.
  EXPECT_EQ(crc32cUpdate(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32cUpdate(0, "", 0), 0u);
  // Pieces give the same value as the whole.
  std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
  // The first argument is the checksum so far, which lets a caller feed data in pieces; 0 starts a
  // new one.
  uint32_t whole = crc32cUpdate(0, text.data(), text.size());
  EXPECT_EQ(crc32cUpdate(crc32cUpdate(0, text.data(), 13), text.data() + 13, text.size() - 13), whole);
}

TEST(IndexFileTest, RoundTrip) {
  TempDir tmp;
  Index index = sampleIndex();
  std::string path = tmp / "index";
  saveIndex(index, path);
  std::string why;
  std::optional<Index> loaded = loadIndex(path, why);
  ASSERT_TRUE(loaded) << why;
  expectSameIndex(index, *loaded);
  // A loaded index has a generation of its own, though its content is equal.
  EXPECT_NE(loaded->generation(), index.generation());

  // Saving again over it replaces it and leaves no temporary file behind.
  loaded->addEntry(loaded->findPath("/etc"), "more", false);
  // The entry just added makes this save differ from the first, so a stale file would fail the
  // comparison.
  saveIndex(*loaded, path);
  std::optional<Index> again = loadIndex(path, why);
  ASSERT_TRUE(again) << why;
  expectSameIndex(*loaded, *again);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IndexFileTest, EmptyIndexRoundTrip) {
  TempDir tmp;
  Index empty;
  saveIndex(empty, tmp / "empty");
  std::string why;
  std::optional<Index> loaded = loadIndex(tmp / "empty", why);
  ASSERT_TRUE(loaded) << why;
  EXPECT_EQ(loaded->size(), 0u);
  // A lookup must also cope with an index that has no roots.
  EXPECT_EQ(loaded->findPath("/"), kNoEntry);
}

TEST(IndexFileTest, SaveFailureThrowsAndLeavesTheOldFile) {
  TempDir tmp;
  EXPECT_THROW(saveIndex(sampleIndex(), tmp / "no/such/dir/index"), std::system_error);
  // A directory in the way of the rename.
  ASSERT_EQ(::mkdir((tmp / "taken").c_str(), 0755), 0);
  // The child gives the test something to find afterwards, showing that the failed save left the
  // directory as it was.
  ASSERT_EQ(::mkdir((tmp / "taken/x").c_str(), 0755), 0);
  EXPECT_THROW(saveIndex(sampleIndex(), tmp / "taken"), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "taken/x"));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left
}

// Rewrites header field at offset and fixes the header checksum, so the
// field itself is what the loader sees as wrong.
std::string withHeaderField(std::string bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
  // The header checksum covers bytes 0 to 59 and is stored right behind them, so it never covers
  // itself.
  uint32_t crc = crc32cUpdate(0, bytes.data(), 60);
  std::memcpy(bytes.data() + 60, &crc, 4);
  return bytes;
}

TEST(IndexFileTest, DamagedFilesAreRefusedWithAReason) {
  TempDir tmp;
  std::string good = tmp / "good";
  saveIndex(sampleIndex(), good);
  const std::string bytes = readBytes(good);
  // The edits below use fixed offsets such as 64 + 9, which must lie inside the file.
  ASSERT_GT(bytes.size(), 200u);

  struct Row {
    const char* label;
    std::string content;
    const char* reason;
  };
  std::string flippedHeader = bytes, flippedRecords = bytes, flippedNames = bytes, flippedLast = bytes;
  flippedHeader[20] ^= 0x01;
  flippedRecords[64 + 9] ^= 0x40;
  flippedNames[bytes.size() / 2] ^= 0x01;
  flippedLast.back() ^= 0x80;
  std::string foreign = bytes;
  std::memcpy(foreign.data(), "NOTTRVX!", 8);
  // The reasons pin the order of the checks. The foreign magic keeps its old header checksum and
  // yet is not called corrupt, so the magic is judged first. The 6 bytes of "hello\n" are called
  // foreign rather than truncated, while 30 bytes with the right start are truncated.
  const Row rows[] = {
      {"empty", "", "truncated"},
      {"half a header", bytes.substr(0, 30), "truncated"},
      {"header only", bytes.substr(0, 64), "truncated"},
      {"last byte missing", bytes.substr(0, bytes.size() - 1), "truncated"},
      {"extra byte", bytes + "x", "corrupt"},
      {"flipped header byte", flippedHeader, "corrupt"},
      {"flipped record byte", flippedRecords, "corrupt"},
      {"flipped name byte", flippedNames, "corrupt"},
      {"flipped last byte", flippedLast, "corrupt"},
      {"foreign magic", foreign, "not an index file"},
      {"foreign short file", "hello\n", "not an index file"},
      {"other version", withHeaderField(bytes, 8, 2), "version 2"},
      {"impossible counts", withHeaderField(bytes, 40, 0xFFFFFF), "impossible counts"},
  };
  for (const Row& row : rows) {
    std::string path = tmp / "damaged";
    writeFile(path, row.content);
    std::string why;
    EXPECT_FALSE(loadIndex(path, why)) << row.label;
    EXPECT_NE(why.find(row.reason), std::string::npos) << row.label << ": " << why;
  }

  std::string why;
  EXPECT_FALSE(loadIndex(tmp / "missing", why));
  EXPECT_NE(why.find("no index file"), std::string::npos) << why;
  EXPECT_FALSE(loadIndex(tmp.path(), why));  // a directory
  EXPECT_FALSE(why.empty());
  // A pipe with no writer: opening it for reading would wait for ever.
  std::string pipe = tmp / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(loadIndex(pipe, why));
  EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
}

TEST(IndexFileTest, EveryTruncationAndEveryFlippedByteIsRefused) {
  // A small file, so every position can be tried: the loader must refuse
  // each damaged copy without crashing (run under the sanitizers).
  TempDir tmp;
  Index index;
  addPaths(index, {{"/r", true}, {"/r/a", true}, {"/r/a/b", false}, {"/r/c", false}});
  // Id 0 is "/r". Its time puts directory time data into the file, so that this part is cut and
  // flipped too.
  index.setDirectoryChangeTime(0, 42);
  std::string good = tmp / "good";
  saveIndex(index, good);
  const std::string bytes = readBytes(good);
  std::string path = tmp / "damaged";
  // The full length is left out, since that is the undamaged file.
  for (size_t len = 0; len < bytes.size(); ++len) {
    writeFile(path, bytes.substr(0, len));
    std::string why;
    EXPECT_FALSE(loadIndex(path, why)) << "length " << len;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Tries the lowest and the highest bit of each byte. No checksum is redone here.
    for (unsigned char bit : {0x01, 0x80}) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(damaged[i] ^ bit);
      writeFile(path, damaged);
      std::string why;
      EXPECT_FALSE(loadIndex(path, why)) << "byte " << i;
    }
  }
}

TEST(IndexFileTest, ValidChecksumsButBrokenStructureIsRefused) {
  // Damage that a checksum cannot catch because the checksums are redone:
  // the loader's own checks must.
  TempDir tmp;
  Index index;
  addPaths(index, {{"/r", true}, {"/r/a", true}, {"/r/a/b", false}, {"/r/c", false}});
  std::string good = tmp / "good";
  saveIndex(index, good);
  const std::string bytes = readBytes(good);
  // Four entries put the flags at 64 + 32 = 96, one byte each, and the names at 100. Another
  // number of entries in the tree above would move both.
  const size_t records = 64, flags = records + 4 * 8, names = flags + 4;
  // The order matters: the body checksum at 56 lies within the 60 bytes the header checksum
  // covers, so it has to be written first.
  auto resealed = [](std::string b) {
    uint32_t crc = crc32cUpdate(0, b.data() + 64, b.size() - 64);
    std::memcpy(b.data() + 56, &crc, 4);
    uint32_t hcrc = crc32cUpdate(0, b.data(), 60);
    std::memcpy(b.data() + 60, &hcrc, 4);
    return b;
  };
  auto setU32 = [](std::string b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  struct Row {
    const char* label;
    std::string content;
  };
  // Names are "r\0a\0b\0c\0".
  std::string slashName = bytes;
  slashName[names + 2] = '/';  // "a" becomes "/"
  std::string swapped = bytes;
  swapped[names + 6] = '0';  // "c" becomes "0", which sorts before its elder sibling "a"
  std::string unterminated = bytes;
  unterminated[names + 3] = 'x';
  // Ids are 0 for "/r", 1 for "/r/a", 2 for "/r/a/b" and 3 for "/r/c". A record holds the parent
  // id in its first 4 bytes and the name offset in the next 4. So records + 8 * 3 set to 2 puts
  // "c" below the file "b", and offset 200 points far past the 8 bytes of names.
  const Row rows[] = {
      {"parent after child", resealed(setU32(bytes, records + 8 * 1, 3))},
      {"parent is a file", resealed(setU32(bytes, records + 8 * 3, 2))},
      {"second parentless entry", resealed(setU32(bytes, records + 8 * 1, 0xFFFFFFFF))},
      {"name offset out of range", resealed(setU32(bytes, records + 8 * 3 + 4, 200))},
      {"unknown flag", resealed(std::string(bytes).replace(flags + 2, 1, "\x07"))},
      {"slash in a name", resealed(slashName)},
      {"siblings out of order", resealed(swapped)},
      {"name without its NUL", resealed(unterminated)},
  };
  for (const Row& row : rows) {
    std::string path = tmp / "damaged";
    writeFile(path, row.content);
    std::string why;
    EXPECT_FALSE(loadIndex(path, why)) << row.label;
    EXPECT_NE(why.find("corrupt"), std::string::npos) << row.label << ": " << why;
    // A reason that mentions a checksum would mean the resealing failed and the structure check
    // was never reached.
    EXPECT_EQ(why.find("checksum"), std::string::npos) << row.label << ": " << why;
  }
}

}  // namespace
}  // namespace trovex
