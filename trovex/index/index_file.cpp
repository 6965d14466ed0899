#include "trovex/index/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "trovex/index/crc32c.h"
#include "common/unique_fd.h"
#include "common/full_io.h"

namespace trovex {

static_assert(std::endian::native == std::endian::little, "index files hold little-endian arrays written as is");

// Index file layout, version 1. Every integer little-endian; sections follow
// the header back to back, without padding.
//
//   header, 64 bytes:
//     0  u8[8] magic "TRVXINDX"
//     8  u32   version (1)
//    12  u32   header size (64)
//    16  u64   entry count N (every id, removed ones included)
//    24  u64   ordered end: ids below it are in tree order
//    32  u64   name bytes B
//    40  u64   directory change time count M
//    48  u32   root count R
//    52  u32   root path bytes P
//    56  u32   CRC-32C of every byte after the header
//    60  u32   CRC-32C of header bytes 0..59
//   N x {u32 parent (0xFFFFFFFF for a root), u32 name offset}
//   N x u8 flags (bit 0 directory, bit 1 removed)
//   B bytes: the names in id order, each followed by a NUL
//   M x u32 directory id (strictly increasing)
//   M x i64 that directory's status change time in nanoseconds
//   R x {u32 root id, u32 root path length}
//   P bytes: the root paths, back to back
//
// Loading checks sizes, both checksums and every structural rule the index
// relies on (parents before children, names well formed, tree order of the
// ordered region, no duplicate live names in a directory).
namespace {

constexpr char kMagic[8] = {'T', 'R', 'V', 'X', 'I', 'N', 'D', 'X'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 64;

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t headerSize;
  uint64_t entryCount;
  uint64_t orderedEnd;
  uint64_t nameBytes;
  uint64_t changeTimeCount;
  uint32_t rootCount;
  uint32_t rootBytes;
  uint32_t payloadCrc;
  uint32_t headerCrc;
};
static_assert(sizeof(Header) == kHeaderSize);

struct RootRecord {
  uint32_t id;
  uint32_t pathLength;
};

[[noreturn]] void throwErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

// Reads and writes the private arrays of an Index.
class IndexFileAccess {
 public:
  static void save(const Index& index, const std::string& path);
  static std::optional<Index> load(const std::string& path, std::string& whyNot);

 private:
  static bool validate(Index& index, std::string& whyNot);
};

void IndexFileAccess::save(const Index& index, const std::string& path) {
  static_assert(sizeof(Index::Record) == 8);
  std::vector<RootRecord> roots;
  std::string rootBytes;
  for (const Index::RootInfo& r : index.roots_) {
    roots.push_back(RootRecord{r.id, static_cast<uint32_t>(r.path.size())});
    rootBytes += r.path;
  }
  struct Piece {
    const void* data;
    size_t size;
  };
  const Piece pieces[] = {
      {index.records_.data(), index.records_.size() * sizeof(Index::Record)},
      {index.flags_.data(), index.flags_.size()},
      {index.names_.data(), index.names_.size()},
      {index.changeTimeIds_.data(), index.changeTimeIds_.size() * sizeof(EntryId)},
      {index.changeTimes_.data(), index.changeTimes_.size() * sizeof(int64_t)},
      {roots.data(), roots.size() * sizeof(RootRecord)},
      {rootBytes.data(), rootBytes.size()},
  };
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.headerSize = kHeaderSize;
  h.entryCount = index.records_.size();
  h.orderedEnd = index.orderedEnd_;
  h.nameBytes = index.names_.size();
  h.changeTimeCount = index.changeTimeIds_.size();
  h.rootCount = static_cast<uint32_t>(roots.size());
  h.rootBytes = static_cast<uint32_t>(rootBytes.size());
  uint32_t crc = 0;
  for (const Piece& p : pieces) crc = crc32cUpdate(crc, p.data, p.size);
  h.payloadCrc = crc;
  h.headerCrc = crc32cUpdate(0, &h, offsetof(Header, headerCrc));

  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) throwErrno(errno, "cannot create " + temp);
  auto fail = [&](int err, const std::string& what) {
    fd.reset();
    ::unlink(temp.c_str());
    throwErrno(err, what + " " + temp);
  };
  if (IoResult r = writeFull(fd.get(), &h, sizeof h); r.status != IoStatus::Ok) fail(r.error, "cannot write");
  for (const Piece& p : pieces) {
    if (p.size == 0) continue;
    if (IoResult r = writeFull(fd.get(), p.data, p.size); r.status != IoStatus::Ok) fail(r.error, "cannot write");
  }
  if (::fsync(fd.get()) != 0) fail(errno, "cannot fsync");
  if (int err = fd.close(); err != 0) fail(err, "cannot close");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throwErrno(err, "cannot rename " + temp + " to " + path);
  }
  // The rename is durable only once the directory is synced.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) throwErrno(errno, "cannot open directory " + dir);
  if (::fsync(dirFd.get()) != 0) throwErrno(errno, "cannot fsync directory " + dir);
}

std::optional<Index> IndexFileAccess::load(const std::string& path, std::string& whyNot) {
  // Non-blocking, so that a pipe put in the file's place is refused below
  // instead of holding the open for ever; a regular file reads as usual.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    whyNot = errno == ENOENT ? "no index file at " + path : "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    whyNot = "cannot stat " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    whyNot = path + " is not a regular file";
    return std::nullopt;
  }
  // Only a file this user wrote, and no one else can change, describes its files.
  if (st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    whyNot = path + " is not this user's own file (owner or mode)";
    return std::nullopt;
  }
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  Header h;
  IoResult header = readFull(fd.get(), &h, sizeof h);
  size_t got = header.bytes;
  if (header.status == IoStatus::Error) {
    whyNot = "cannot read " + path + ": " + std::strerror(header.error);
    return std::nullopt;
  }
  // A short file is foreign if even its first bytes differ from the magic.
  if (std::memcmp(h.magic, kMagic, std::min(got, sizeof kMagic)) != 0) {
    whyNot = path + " is not an index file (unknown magic number)";
    return std::nullopt;
  }
  if (got < sizeof h) {
    whyNot = path + " is truncated (shorter than its header)";
    return std::nullopt;
  }
  if (h.headerCrc != crc32cUpdate(0, &h, offsetof(Header, headerCrc))) {
    whyNot = path + " is corrupt (header checksum mismatch)";
    return std::nullopt;
  }
  if (h.version != kVersion || h.headerSize != kHeaderSize) {
    whyNot = path + " has index file version " + std::to_string(h.version) + ", this program reads version " +
             std::to_string(kVersion);
    return std::nullopt;
  }
  if (h.entryCount >= kNoEntry || h.nameBytes > UINT32_MAX || h.orderedEnd > h.entryCount ||
      h.changeTimeCount > h.entryCount || h.rootCount > h.entryCount) {
    whyNot = path + " is corrupt (impossible counts)";
    return std::nullopt;
  }
  // All counts are below 2^32 now, so the sum cannot overflow.
  uint64_t expected = kHeaderSize + h.entryCount * (sizeof(Index::Record) + 1) + h.nameBytes +
                      h.changeTimeCount * (sizeof(EntryId) + sizeof(int64_t)) + h.rootCount * sizeof(RootRecord) +
                      h.rootBytes;
  if (fileSize < expected) {
    whyNot = path + " is truncated (" + std::to_string(fileSize) + " of " + std::to_string(expected) + " bytes)";
    return std::nullopt;
  }
  if (fileSize > expected) {
    whyNot = path + " is corrupt (unexpected bytes after the content)";
    return std::nullopt;
  }

  Index index;
  // Room for live changes up front (as reserveHeadroom gives), so that it
  // is not a second copy of every array after the read.
  index.records_.reserve(h.entryCount + h.entryCount / 16 + 1024);
  index.flags_.reserve(index.records_.capacity());
  index.names_.reserve(h.nameBytes + h.nameBytes / 16 + 16384);
  index.records_.resize(h.entryCount);
  index.flags_.resize(h.entryCount);
  index.names_.resize(h.nameBytes);
  index.changeTimeIds_.resize(h.changeTimeCount);
  index.changeTimes_.resize(h.changeTimeCount);
  std::vector<RootRecord> roots(h.rootCount);
  std::string rootBytes(h.rootBytes, '\0');
  struct Piece {
    void* data;
    size_t size;
  };
  const Piece pieces[] = {
      {index.records_.data(), index.records_.size() * sizeof(Index::Record)},
      {index.flags_.data(), index.flags_.size()},
      {index.names_.data(), index.names_.size()},
      {index.changeTimeIds_.data(), index.changeTimeIds_.size() * sizeof(EntryId)},
      {index.changeTimes_.data(), index.changeTimes_.size() * sizeof(int64_t)},
      {roots.data(), roots.size() * sizeof(RootRecord)},
      {rootBytes.data(), rootBytes.size()},
  };
  uint32_t crc = 0;
  for (const Piece& p : pieces) {
    if (p.size == 0) continue;
    IoResult r = readFull(fd.get(), p.data, p.size);
    if (r.status == IoStatus::Error) {
      whyNot = "cannot read " + path + ": " + std::strerror(r.error);
      return std::nullopt;
    }
    if (r.bytes != p.size) {
      whyNot = path + " is truncated (it shrank while being read)";
      return std::nullopt;
    }
    crc = crc32cUpdate(crc, p.data, p.size);
  }
  if (crc != h.payloadCrc) {
    whyNot = path + " is corrupt (checksum mismatch)";
    return std::nullopt;
  }
  size_t at = 0;
  for (const RootRecord& r : roots) {
    if (r.pathLength > rootBytes.size() - at) {
      whyNot = path + " is corrupt (root paths)";
      return std::nullopt;
    }
    index.roots_.push_back(Index::RootInfo{r.id, rootBytes.substr(at, r.pathLength)});
    at += r.pathLength;
  }
  index.orderedEnd_ = static_cast<EntryId>(h.orderedEnd);
  std::string problem;
  if (at != rootBytes.size() || !validate(index, problem)) {
    whyNot = path + " is corrupt (" + (problem.empty() ? std::string("root paths") : problem) + ")";
    return std::nullopt;
  }
  return index;
}

bool IndexFileAccess::validate(Index& index, std::string& whyNot) {
  const size_t n = index.records_.size();
  const auto& rec = index.records_;
  const auto& names = index.names_;
  if (n == 0) {
    if (!names.empty() || !index.roots_.empty() || !index.changeTimeIds_.empty()) {
      whyNot = "content without entries";
      return false;
    }
    index.liveCount_ = 0;
    index.rebuildSlots();
    index.rebuildNameFilter();
    return true;
  }
  // Roots: distinct ids of parentless entries, absolute normalised paths
  // whose last component is the entry's name.
  std::vector<uint8_t> isRoot(n, 0);
  for (const Index::RootInfo& r : index.roots_) {
    const std::string& p = r.path;
    bool normal = !p.empty() && p[0] == '/' && p.find('\0') == std::string::npos &&
                  p.find("//") == std::string::npos && (p.size() == 1 || p.back() != '/');
    if (!normal || r.id >= n || isRoot[r.id] || rec[r.id].parent != kNoEntry) {
      whyNot = "root records";
      return false;
    }
    isRoot[r.id] = 1;
  }
  // Names: offsets start at 0 and grow, every name non-empty and NUL-ended.
  if (rec[0].nameOffset != 0 || names.empty() || names.back() != '\0') {
    whyNot = "name storage";
    return false;
  }
  std::vector<uint32_t> depth(n);
  size_t live = 0;
  for (size_t id = 0; id < n; ++id) {
    uint32_t begin = rec[id].nameOffset;
    size_t end = id + 1 < n ? rec[id + 1].nameOffset : names.size();
    if (end <= begin + 1 || end > names.size()) {
      whyNot = "name offsets";
      return false;
    }
    std::string_view name(names.data() + begin, end - 1 - begin);
    uint8_t f = index.flags_[id];
    if (f > (Index::kDirectoryFlag | Index::kRemovedFlag) || names[end - 1] != '\0' ||
        name.find('\0') != std::string_view::npos) {
      whyNot = "entry flags or names";
      return false;
    }
    EntryId parent = rec[id].parent;
    if (parent == kNoEntry) {
      if (!isRoot[id] || !(f & Index::kDirectoryFlag)) {
        whyNot = "parentless entry that is not a root";
        return false;
      }
      const Index::RootInfo* info = index.rootInfo(static_cast<EntryId>(id));
      std::string_view last = info->path == "/" ? std::string_view("/")
                                                : std::string_view(info->path).substr(info->path.rfind('/') + 1);
      if (name != last) {
        whyNot = "root name";
        return false;
      }
      depth[id] = 0;
    } else {
      bool okName = name != "." && name != ".." && name.find('/') == std::string_view::npos;
      if (parent >= id || !(index.flags_[parent] & Index::kDirectoryFlag) || !okName) {
        whyNot = "entry parent or name";
        return false;
      }
      if (!(f & Index::kRemovedFlag) && (index.flags_[parent] & Index::kRemovedFlag)) {
        whyNot = "live entry below a removed one";
        return false;
      }
      depth[id] = depth[parent] + 1;
    }
    if (!(f & Index::kRemovedFlag)) ++live;
  }
  for (size_t i = 0; i < index.changeTimeIds_.size(); ++i) {
    if (index.changeTimeIds_[i] >= n || (i > 0 && index.changeTimeIds_[i] <= index.changeTimeIds_[i - 1])) {
      whyNot = "directory times";
      return false;
    }
  }
  // Tree order of the ordered region, checked between neighbours: an entry's
  // parent is the previous entry or one of its ancestors, and the entry's name
  // is greater than that of the previous sibling. Walking up from the
  // previous entry costs as much as the depth drops, so the whole check is
  // linear.
  auto compareNames = [&index](EntryId a, EntryId b) { return index.nameOf(a).compare(index.nameOf(b)); };
  for (EntryId id = 1; id < index.orderedEnd_; ++id) {
    EntryId prev = id - 1;
    EntryId parent = rec[id].parent;
    bool ok;
    if (parent == kNoEntry) {
      EntryId r = prev;
      while (rec[r].parent != kNoEntry) r = rec[r].parent;
      ok = Index::compareRootPaths(index.rootPath(r), index.rootPath(id)) < 0;
    } else if (parent == prev) {
      ok = true;
    } else {
      EntryId s = prev;
      while (depth[s] > depth[parent] + 1) s = rec[s].parent;
      ok = depth[s] == depth[parent] + 1 && rec[s].parent == parent && compareNames(s, id) < 0;
    }
    if (!ok) {
      whyNot = "tree order";
      return false;
    }
  }
  index.liveCount_ = live;
  if (!index.rebuildSlots()) {
    whyNot = "two live entries of the same name in a directory";
    return false;
  }
  index.rebuildNameFilter();
  index.reserveHeadroom();
  return true;
}

void saveIndex(const Index& index, const std::string& path) { IndexFileAccess::save(index, path); }

std::optional<Index> loadIndex(const std::string& path, std::string& whyNot) {
  try {
    return IndexFileAccess::load(path, whyNot);
  } catch (const std::bad_alloc&) {
    whyNot = "not enough memory to load " + path;
    return std::nullopt;
  }
}

}  // namespace trovex
