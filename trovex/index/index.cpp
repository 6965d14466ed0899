#include "trovex/index/index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "common/lexical_path.h"

namespace trovex {
namespace {

// Shared by all indexes of the process, so two of them never carry the same generation.
std::atomic<uint64_t> lastGeneration{0};

// Relaxed order is enough: the numbers need only be distinct, and no other data is published
// through them.
uint64_t nextGeneration() { return lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1; }

// r must lie between 1 and 63, as a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Spreads each input bit over the whole word. This matters because the slot table uses only the
// top bits of the hash.
inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Bytes compared with '/' below every other byte, so whole paths sort the way
// their components do.
}  // namespace

// Maps '/' to 0 and any other byte to its value plus one. Thus "/a/b" sorts before "/a-b",
// although '-' is the smaller byte, and what lies under "/a" stays next to it.
int Index::compareRootPaths(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]) + 1;
    int cb = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]) + 1;
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

int compareNames(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which must not reach memcmp.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string checkedRootPath(std::string_view path) {
  if (path.empty() || path[0] != '/') throw std::invalid_argument("root path is not absolute");
  if (path.find('\0') != std::string_view::npos) throw std::invalid_argument("root path holds a NUL byte");
  return normalisePath(path);
}

// A '/' would split the name in findPath(), and a NUL would look like the terminator that
// appendRecord() puts behind each name.
void checkName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") throw std::invalid_argument("invalid entry name");
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("entry name holds '/' or NUL");
}

}  // namespace

Index::Index() : generation_(nextGeneration()) {}

EntryId Index::addRoot(std::string_view absolutePath) {
  std::string path = checkedRootPath(absolutePath);
  for (const RootInfo& r : roots_)
    if (r.path == path && isLive(r.id)) return r.id;
  std::string_view name = path == "/" ? std::string_view("/") : std::string_view(path).substr(path.rfind('/') + 1);
  EntryId id = appendRecord(kNoEntry, name, true, slotHash(kNoEntry, name), SIZE_MAX);
  roots_.push_back(RootInfo{id, path});
  markOrderedIfInOrder(id);
  return id;
}

// Adding a name that exists with the same kind returns the old id. If the kind differs, the old
// entry is removed with all below it and the name gets a new id.
EntryId Index::addEntry(EntryId parent, std::string_view name, bool isDirectory) {
  checkName(name);
  if (parent >= records_.size() || !isLive(parent) || !this->isDirectory(parent))
    throw std::invalid_argument("parent is not a live directory");
  uint64_t hash = slotHash(parent, name);
  size_t slot;
  // On a miss this also yields the free slot that ended the search, which spares appendRecord() a
  // second probe.
  EntryId existing = probe(parent, name, hash, slot);
  if (existing != kNoEntry) {
    if (this->isDirectory(existing) == isDirectory) return existing;
    removeEntry(existing);
    slot = SIZE_MAX;  // the removal moved slots around
  }
  EntryId id = appendRecord(parent, name, isDirectory, hash, slot);
  markOrderedIfInOrder(id);
  return id;
}

EntryId Index::appendRecord(EntryId parent, std::string_view name, bool isDirectory, uint64_t hash, size_t slot) {
  if (records_.size() >= kNoEntry - 1) throw std::length_error("index is full");
  if (names_.size() + name.size() + 1 > UINT32_MAX) throw std::length_error("index name storage is full");
  EntryId id = static_cast<EntryId>(records_.size());
  // Grow by an eighth, not the default doubling: the arrays are most of the
  // memory, and a million entries should not jump to twice their size.
  if (records_.size() == records_.capacity()) {
    records_.reserve(records_.capacity() + records_.capacity() / 8 + 1024);
    flags_.reserve(records_.capacity());
  }
  if (names_.size() + name.size() + 1 > names_.capacity())
    names_.reserve(std::max(names_.size() + name.size() + 1, names_.capacity() + names_.capacity() / 8 + 16384));
  records_.push_back(Record{parent, static_cast<uint32_t>(names_.size())});
  flags_.push_back(isDirectory ? kDirectoryFlag : 0);
  names_.insert(names_.end(), name.begin(), name.end());
  names_.push_back('\0');
  if (!filterDeferred_) filter_.add(id, records_.back().nameOffset, name);
  ++liveCount_;
  // Keep the load at most 0.7: probes dereference entries, so chains must stay short.
  if ((slotsUsed_ + 1) * 10 > slots_.size() * 7) {
    // By an eighth, like the records: the table is a sixth of the memory.
    (void)rebuildSlots(liveCount_ + liveCount_ / 2);  // unique names: cannot fail
  } else {
    if (slot == SIZE_MAX) probe(parent, name, hash, slot);
    slots_[slot] = id;
    ++slotsUsed_;
  }
  touch();
  return id;
}

// Extends the ordered region by id if it directly follows it and sorts behind its predecessor.
// After the first entry out of order the region stays as it is: adding "a", "c", "b" under root 0
// leaves orderedEnd_ at 3, and later ids no longer equal it.
void Index::markOrderedIfInOrder(EntryId id) {
  if (orderedEnd_ != id) return;
  bool inOrder;
  if (id == 0) {
    inOrder = true;
  } else {
    EntryId prev = id - 1;
    EntryId parent = records_[id].parent;
    if (parent != kNoEntry && parent == prev) {
      inOrder = true;  // first child of the directory just added
    } else if (parent != kNoEntry && parent == records_[prev].parent) {
      // Strictly less, so a namesake of a removed sibling is refused.
      inOrder = compareNames(nameOf(prev), nameOf(id)) < 0;
    } else {
      // A tie on a name (a removed entry, or the removed directory holding
      // it, and a re-added namesake) is not order: the path would appear
      // twice in the ordered region.
      inOrder = compareTreeOrder(prev, id) < 0;
      if (inOrder) {
        auto depth = [this](EntryId e) {
          size_t d = 0;
          for (; records_[e].parent != kNoEntry; e = records_[e].parent) ++d;
          return d;
        };
        // Climb from prev to the level of id and compare names there. If "d" and its child "x"
        // were removed and "d" is added again, prev is "x", its ancestor is the old "d", and the
        // tie that compareTreeOrder() broke by id is caught here.
        EntryId a = prev;
        size_t da = depth(prev), di = depth(id);
        for (; da > di; --da) a = records_[a].parent;
        if (da == di && records_[a].parent == parent && nameOf(a) == nameOf(id)) inOrder = false;
      }
    }
  }
  if (inOrder) orderedEnd_ = id + 1;
}

// Removes the entry and everything below it. Unknown and already removed ids are ignored, and the
// generation then stays the same.
void Index::removeEntry(EntryId id) {
  if (id >= records_.size() || !isLive(id)) return;
  EntryId from = removeOrderedPart(id);
  if (from != kNoEntry) removeAppendedOrphans(from);
  touch();
}

void Index::removeEntries(const std::vector<EntryId>& ids) {
  EntryId from = kNoEntry;
  for (EntryId id : ids) {
    if (id >= records_.size() || !isLive(id)) continue;
    // The smallest start covers all the removed directories, so the appended records are scanned
    // once for the batch and not once per id. kNoEntry lies above all ids and serves as "none
    // yet".
    from = std::min(from, removeOrderedPart(id));
  }
  if (from != kNoEntry) removeAppendedOrphans(from);
  // The generation changes even if all ids were skipped.
  touch();
}

// The entry must be live, or liveCount_ would drop twice. Name and parent stay readable in the
// record, and slotErase() needs both to find the slot.
void Index::markRemoved(EntryId id) {
  slotErase(id);
  flags_[id] |= kRemovedFlag;
  --liveCount_;
}

// Removes id and its descendants inside the ordered region. Returns the first id at which further
// descendants may have been appended, or kNoEntry if a scan is pointless because id is no
// directory.
EntryId Index::removeOrderedPart(EntryId id) {
  markRemoved(id);
  if (!isDirectory(id)) return kNoEntry;
  if (id >= orderedEnd_) return id + 1;
  // Within the ordered region the subtree is the run right after id.
  for (EntryId next = id + 1; next < orderedEnd_; ++next) {
    EntryId p = records_[next].parent;
    // A parent below id means the subtree has ended. With root 0, "d" = 1, its children 2 and 3,
    // and "e" = 4 under the root, removing 1 takes 2 and 3 and stops at 4. A new root is tested
    // for separately because kNoEntry is not below id.
    if (p == kNoEntry || p < id) break;
    if (isLive(next)) markRemoved(next);
  }
  return orderedEnd_;
}

// The callers have already marked the removed directories; from there the loss spreads downwards,
// since a child marked here is seen as a dead parent further on.
void Index::removeAppendedOrphans(EntryId from) {
  // Parents precede children, so one pass finds every appended descendant.
  for (EntryId e = from; e < records_.size(); ++e) {
    EntryId p = records_[e].parent;
    if (p != kNoEntry && isLive(e) && !isLive(p)) markRemoved(e);
  }
}

uint64_t Index::slotHash(EntryId parent, std::string_view name) const {
  // Mixing in the parent separates equal names in different directories, and mixing in the length
  // separates names that differ only in how their last word is filled.
  uint64_t h = mix64(parent + 0x9e3779b97f4a7c15ULL) ^ name.size();
  const char* p = name.data();
  size_t n = name.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = rotl(h ^ (w * 0x87c37b91114253d5ULL), 31) * 0x4cf5ad432745937fULL;
    p += 8;
    n -= 8;
  }
  // The last zero to seven bytes, padded with zeros; this round runs even when nothing is left.
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = rotl(h ^ (w * 0x87c37b91114253d5ULL), 31) * 0x4cf5ad432745937fULL;
  return mix64(h);
}

EntryId Index::probe(EntryId parent, std::string_view name, uint64_t hash, size_t& emptySlot) const {
  emptySlot = SIZE_MAX;
  if (slots_.empty()) return kNoEntry;
  const size_t n = slots_.size();
  for (size_t i = homeSlot(hash >> 32, n);; i = i + 1 == n ? 0 : i + 1) {
    EntryId e = slots_[i];
    if (e == kNoEntry) {
      emptySlot = i;
      return kNoEntry;
    }
    if (records_[e].parent == parent && nameOf(e) == name) return e;
  }
}

void Index::slotErase(EntryId id) {
  const size_t n = slots_.size();
  size_t i = homeSlot(slotHash(records_[id].parent, nameOf(id)) >> 32, n);
  while (slots_[i] != id) {
    if (slots_[i] == kNoEntry) return;
    i = i + 1 == n ? 0 : i + 1;
  }
  // Backward-shift deletion keeps every probe chain unbroken without markers.
  size_t j = i;
  for (;;) {
    j = j + 1 == n ? 0 : j + 1;
    EntryId e = slots_[j];
    if (e == kNoEntry) break;
    size_t home = homeSlot(slotHash(records_[e].parent, nameOf(e)) >> 32, n);
    bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      slots_[i] = e;
      i = j;
    }
  }
  slots_[i] = kNoEntry;
  --slotsUsed_;
}

bool Index::rebuildSlots(size_t forEntries) {
  // Load at most 0.7 with a sixteenth to spare, as the other arrays keep
  // after a build: the size follows the entries rather than the next power
  // of two, which can nearly double it.
  size_t wanted = std::max(liveCount_, forEntries);
  size_t capacity = std::max<size_t>(16, (wanted + wanted / 16) * 10 / 7 + 1);
  // Entries sorted by hash fill the table almost sequentially (the home slot
  // grows with the top bits of the hash), and entries of equal name meet as
  // neighbours. The sort key is the top 32 bits (enough for any table this
  // index can hold); one scatter into 2048 buckets, few enough write streams
  // to stay in cache, then each bucket on its own. Hashes are computed twice
  // rather than stored: names are read in order, and memory is what costs.
  struct Item {
    uint32_t tag;
    EntryId id;
  };
  constexpr int kBucketBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBucketBits;
  auto tagOf = [this](EntryId e) { return static_cast<uint32_t>(slotHash(records_[e].parent, nameOf(e)) >> 32); };
  std::vector<uint32_t> bucketStart(kBuckets + 1, 0);
  for (EntryId e = 0; e < records_.size(); ++e)
    if (isLive(e)) ++bucketStart[(tagOf(e) >> (32 - kBucketBits)) + 1];
  for (size_t b = 0; b < kBuckets; ++b) bucketStart[b + 1] += bucketStart[b];
  std::vector<Item> sorted(bucketStart[kBuckets]);
  {
    std::vector<uint32_t> fill(bucketStart.begin(), bucketStart.end() - 1);
    for (EntryId e = 0; e < records_.size(); ++e) {
      if (!isLive(e)) continue;
      uint32_t tag = tagOf(e);
      sorted[fill[tag >> (32 - kBucketBits)]++] = Item{tag, e};
    }
  }
  auto byTag = [](const Item& a, const Item& b) { return a.tag < b.tag; };
  for (size_t b = 0; b < kBuckets; ++b)
    if (bucketStart[b + 1] - bucketStart[b] > 1)
      std::sort(sorted.begin() + bucketStart[b], sorted.begin() + bucketStart[b + 1], byTag);
  for (size_t i = 1; i < sorted.size(); ++i) {
    for (size_t k = i; k-- > 0 && sorted[k].tag == sorted[i].tag;) {
      EntryId a = sorted[k].id, b = sorted[i].id;
      if (records_[a].parent == records_[b].parent && nameOf(a) == nameOf(b)) return false;
    }
  }

  if (slots_.capacity() != capacity) slots_ = {};  // the old table goes before the new one is made
  slots_.assign(capacity, kNoEntry);
  slotsUsed_ = sorted.size();
  size_t next = 0, wrapNext = 0;
  bool wrapped = false;
  for (const Item& it : sorted) {
    size_t home = homeSlot(it.tag, capacity);
    if (!wrapped) {
      // Every slot from home up to next is taken by earlier entries of the same run.
      size_t pos = std::max(home, next);
      if (pos < capacity) {
        slots_[pos] = it.id;
        next = pos + 1;
        continue;
      }
      wrapped = true;
    }
    // The run reached the end of the table: continue from its start.
    while (slots_[wrapNext] != kNoEntry) ++wrapNext;
    slots_[wrapNext++] = it.id;
  }
  return true;
}

namespace {
// A sixteenth more, so that the first live changes after a build do not
// copy every array at once. Untouched capacity costs address space only.
size_t entriesWithHeadroom(size_t entries) { return entries + entries / 16 + 1024; }
size_t nameBytesWithHeadroom(size_t nameBytes) { return nameBytes + nameBytes / 16 + 16384; }
}  // namespace

void Index::reserveHeadroom() {
  records_.reserve(entriesWithHeadroom(records_.size()));
  flags_.reserve(records_.capacity());
  names_.reserve(nameBytesWithHeadroom(names_.size()));
}

void Index::reserve(size_t entries, size_t nameBytes) {
  // The headroom too: reserveHeadroom() at the end of the build then has
  // no array to copy (27 MB at a million entries).
  records_.reserve(entriesWithHeadroom(entries));
  flags_.reserve(records_.capacity());
  names_.reserve(nameBytesWithHeadroom(nameBytes));
  filter_.reserve(nameBytes);
  if (entries * 10 > slots_.size() * 7) (void)rebuildSlots(entries);
}

void Index::touch() { generation_ = nextGeneration(); }

void Index::rebuildNameFilter() {
  filterDeferred_ = false;
  // The names are read twice: clear() takes the census result, so it must be complete before the
  // first add().
  NameFilter::TripleCensus census;
  for (EntryId e = 0; e < records_.size(); ++e) census.add(records_[e].nameOffset, nameOf(e));
  filter_.clear(census.common());
  filter_.reserve(names_.size());
  // Removed entries are added too, because their names still lie in names_.
  for (EntryId e = 0; e < records_.size(); ++e) filter_.add(e, records_[e].nameOffset, nameOf(e));
}

EntryId Index::findChild(EntryId parent, std::string_view name) const {
  if (parent >= records_.size()) return kNoEntry;
  size_t slot;
  return probe(parent, name, slotHash(parent, name), slot);
}

// Walks down one component at a time from the longest matching root. If the walk fails there, a
// shorter root is not tried. Repeated and trailing slashes are skipped behind the root's part, but
// the root's part itself must match byte for byte.
EntryId Index::findPath(std::string_view absolutePath) const {
  if (absolutePath.empty() || absolutePath[0] != '/') return kNoEntry;
  // The live root with the longest path that is a component prefix of the path.
  const RootInfo* best = nullptr;
  for (const RootInfo& r : roots_) {
    if (!isLive(r.id)) continue;
    std::string_view rp = r.path;
    bool prefix;
    if (rp == "/") {
      prefix = true;
    } else {
      // The byte behind the prefix must end a component: root "/srv/a" covers "/srv/a/b" but not
      // "/srv/ab".
      prefix = absolutePath.substr(0, rp.size()) == rp &&
               (absolutePath.size() == rp.size() || absolutePath[rp.size()] == '/');
    }
    if (prefix && (!best || rp.size() > best->path.size())) best = &r;
  }
  if (!best) return kNoEntry;
  EntryId cur = best->id;
  size_t pos = best->path == "/" ? 0 : best->path.size();
  while (pos < absolutePath.size()) {
    while (pos < absolutePath.size() && absolutePath[pos] == '/') ++pos;
    if (pos == absolutePath.size()) break;
    size_t end = absolutePath.find('/', pos);
    if (end == std::string_view::npos) end = absolutePath.size();
    cur = findChild(cur, absolutePath.substr(pos, end - pos));
    if (cur == kNoEntry) return kNoEntry;
    pos = end;
  }
  return cur;
}

// Finds removed roots as well, so that paths and order of removed entries can still be worked out.
const Index::RootInfo* Index::rootInfo(EntryId rootId) const {
  for (const RootInfo& r : roots_)
    if (r.id == rootId) return &r;
  return nullptr;
}

std::string_view Index::rootPath(EntryId id) const {
  const RootInfo* r = id < records_.size() && records_[id].parent == kNoEntry ? rootInfo(id) : nullptr;
  return r ? std::string_view(r->path) : std::string_view();
}

// Walks up twice, first to measure and then to fill the space from its end, so the string is
// resized once. For root "/srv" and "a/b.txt" the tail is 6 + 2 = 8 bytes behind a prefix of 4.
// What out already holds is kept.
void Index::appendPath(EntryId id, std::string& out) const {
  size_t tail = 0;
  EntryId root = id;
  while (records_[root].parent != kNoEntry) {
    tail += nameOf(root).size() + 1;
    root = records_[root].parent;
  }
  std::string_view rp = rootPath(root);
  if (root == id) {
    out.append(rp);
    return;
  }
  // For the root "/" the prefix is dropped, as each component brings its own slash.
  std::string_view prefix = rp == "/" ? std::string_view() : rp;
  size_t start = out.size();
  out.resize(start + prefix.size() + tail);
  if (!prefix.empty()) std::memcpy(out.data() + start, prefix.data(), prefix.size());
  char* end = out.data() + out.size();
  for (EntryId e = id; e != root; e = records_[e].parent) {
    std::string_view n = nameOf(e);
    end -= n.size();
    std::memcpy(end, n.data(), n.size());
    *--end = '/';
  }
}

std::string Index::pathOf(EntryId id) const {
  std::string out;
  appendPath(id, out);
  return out;
}

// Brings the records and names along up to 64 paths into the cache, one level per round, so that
// their memory loads overlap and do not wait for each other. Results are unaffected. An id must be
// valid or kNoEntry.
void Index::prefetchPaths(const EntryId* ids, size_t count) const {
  constexpr size_t kBatch = 64;
  EntryId at[kBatch];
  for (size_t from = 0; from < count; from += kBatch) {
    size_t n = std::min(kBatch, count - from);
    std::copy(ids + from, ids + from + n, at);
    for (bool more = true; more;) {
      for (size_t i = 0; i < n; ++i)
        if (at[i] != kNoEntry) __builtin_prefetch(&records_[at[i]]);
      more = false;
      for (size_t i = 0; i < n; ++i) {
        if (at[i] == kNoEntry) continue;
        const Record& r = records_[at[i]];
        __builtin_prefetch(names_.data() + r.nameOffset);
        // Reading the parent here uses the record prefetched in the loop above; kNoEntry marks a
        // finished path.
        at[i] = r.parent;
        more |= at[i] != kNoEntry;
      }
    }
  }
}

// The length comes from the next record's offset less the terminator: offsets 0 and 4 give a name
// of 3 bytes. The view becomes invalid when names_ grows.
std::string_view Index::nameOf(EntryId id) const {
  uint32_t begin = records_[id].nameOffset;
  size_t end = id + 1 < records_.size() ? records_[id + 1].nameOffset : names_.size();
  return {names_.data() + begin, end - 1 - begin};
}

std::vector<EntryId> Index::roots() const {
  std::vector<EntryId> out;
  for (const RootInfo& r : roots_)
    if (isLive(r.id)) out.push_back(r.id);
  std::sort(out.begin(), out.end(), [this](EntryId a, EntryId b) { return compareTreeOrder(a, b) < 0; });
  return out;
}

size_t Index::memoryUsage() const {
  // Capacities are counted, so reserved but unused room is included.
  size_t bytes = sizeof(*this) + records_.capacity() * sizeof(Record) + flags_.capacity() + names_.capacity() +
                 slots_.capacity() * sizeof(uint32_t) + filter_.memoryUsage() + changeTimeIds_.capacity() * sizeof(EntryId) +
                 changeTimes_.capacity() * sizeof(int64_t) + roots_.capacity() * sizeof(RootInfo);
  for (const RootInfo& r : roots_) bytes += r.path.capacity();
  return bytes;
}

// Times sit in two parallel arrays sorted by id, so both must be changed at the same position. A
// new id in the middle shifts all behind it.
void Index::setDirectoryChangeTime(EntryId dir, int64_t changeTimeNs) {
  if (dir >= records_.size()) throw std::out_of_range("no such entry");
  auto it = std::lower_bound(changeTimeIds_.begin(), changeTimeIds_.end(), dir);
  size_t pos = static_cast<size_t>(it - changeTimeIds_.begin());
  if (it != changeTimeIds_.end() && *it == dir) {
    changeTimes_[pos] = changeTimeNs;
  } else {
    changeTimeIds_.insert(it, dir);
    changeTimes_.insert(changeTimes_.begin() + static_cast<std::ptrdiff_t>(pos), changeTimeNs);
  }
  touch();
}

int64_t Index::directoryChangeTime(EntryId dir) const {
  auto it = std::lower_bound(changeTimeIds_.begin(), changeTimeIds_.end(), dir);
  if (it == changeTimeIds_.end() || *it != dir) return kNoChangeTime;
  return changeTimes_[static_cast<size_t>(it - changeTimeIds_.begin())];
}

// Order of a depth-first walk with siblings by name and ancestors before descendants. Both sides
// are first brought to equal depth, then climb together until they share a parent: "/r/a/z"
// against "/r/b" becomes "a" against "b".
int Index::compareTreeOrder(EntryId a, EntryId b) const {
  if (a == b) return 0;
  auto depth = [this](EntryId e) {
    size_t d = 0;
    for (; records_[e].parent != kNoEntry; e = records_[e].parent) ++d;
    return d;
  };
  size_t da = depth(a), db = depth(b);
  EntryId x = a, y = b;
  for (; da > db; --da) {
    x = records_[x].parent;
    if (x == b) return 1;  // b is an ancestor of a
  }
  for (; db > da; --db) {
    y = records_[y].parent;
    if (y == a) return -1;
  }
  // At equal depth both reach their roots in the same step, where the parents are both kNoEntry,
  // so the loop ends.
  while (records_[x].parent != records_[y].parent) {
    x = records_[x].parent;
    y = records_[y].parent;
  }
  int c = records_[x].parent == kNoEntry ? compareRootPaths(rootPath(x), rootPath(y))
                                         : compareNames(nameOf(x), nameOf(y));
  if (c != 0) return c;
  // Distinct entries of equal name, such as a removed one and its successor, are ordered by id, so
  // 0 is returned only for a == b.
  return x < y ? -1 : 1;
}

// Finds the entry whose name covers a byte of names_; a terminator belongs to the name before it.
// The entry at hint must not start behind offset. With starts 0, 4, 8, 11 and offset 9, the steps
// from hint 0 end at entry 2.
EntryId Index::entryAtOffset(size_t offset, EntryId hint) const {
  // A few steps forward first (dense hits), then galloping: successive
  // hits of a scan are usually close.
  size_t n = records_.size();
  size_t lo = hint;
  for (int k = 0; k < 8; ++k) {
    if (lo + 1 >= n || records_[lo + 1].nameOffset > offset) return static_cast<EntryId>(lo);
    ++lo;
  }
  size_t step = 1;
  size_t hi = lo + step;
  while (hi < n && records_[hi].nameOffset <= offset) {
    lo = hi;
    step *= 2;
    hi = lo + step;
  }
  // The last jump may overshoot the array.
  if (hi > n) hi = n;
  // Invariant: nameOffset(lo) <= offset, and hi == n or nameOffset(hi) > offset.
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (records_[mid].nameOffset <= offset) lo = mid;
    else hi = mid;
  }
  return static_cast<EntryId>(lo);
}

// Counts removed entries in the run too. Descendants appended outside the ordered region are not
// covered, and for an id outside it the result is id + 1.
EntryId Index::orderedSubtreeEnd(EntryId id) const {
  EntryId e = id + 1;
  while (e < orderedEnd_) {
    EntryId p = records_[e].parent;
    if (p == kNoEntry || p < id) break;
    ++e;
  }
  return e;
}

Index Index::compacted() const {
  size_t n = records_.size();
  // Children of every live entry, grouped per parent (CSR), then sorted by name.
  std::vector<uint32_t> first(n + 1, 0);
  for (EntryId e = 0; e < n; ++e)
    if (isLive(e) && records_[e].parent != kNoEntry) ++first[records_[e].parent + 1];
  for (size_t i = 0; i < n; ++i) first[i + 1] += first[i];
  std::vector<EntryId> children(first[n]);
  {
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (EntryId e = 0; e < n; ++e)
      if (isLive(e) && records_[e].parent != kNoEntry) children[fill[records_[e].parent]++] = e;
  }
  for (size_t p = 0; p < n; ++p) {
    if (first[p + 1] - first[p] > 1)
      std::sort(children.begin() + first[p], children.begin() + first[p + 1],
                [this](EntryId a, EntryId b) { return compareNames(nameOf(a), nameOf(b)) < 0; });
  }

  Index out;
  out.records_.reserve(entriesWithHeadroom(liveCount_));
  out.flags_.reserve(out.records_.capacity());
  size_t nameBytes = 0;
  for (EntryId e = 0; e < n; ++e)
    if (isLive(e)) nameBytes += nameOf(e).size() + 1;
  out.names_.reserve(nameBytesWithHeadroom(nameBytes));
  // The same names: the same triples are common.
  out.filter_.clear(filter_.commonTriples());
  out.filter_.reserve(nameBytes);
  std::vector<EntryId> newId(n, kNoEntry);
  struct Frame {
    EntryId old;
    uint32_t next;
  };
  std::vector<Frame> stack;
  auto emit = [&](EntryId old, EntryId newParent) {
    EntryId id = static_cast<EntryId>(out.records_.size());
    std::string_view name = nameOf(old);
    out.records_.push_back(Record{newParent, static_cast<uint32_t>(out.names_.size())});
    out.flags_.push_back(flags_[old] & kDirectoryFlag);
    out.names_.insert(out.names_.end(), name.begin(), name.end());
    out.names_.push_back('\0');
    out.filter_.add(id, out.records_.back().nameOffset, name);
    newId[old] = id;
    int64_t m = directoryChangeTime(old);
    if (m != kNoChangeTime) {
      out.changeTimeIds_.push_back(id);
      out.changeTimes_.push_back(m);
    }
  };
  for (EntryId root : roots()) {
    emit(root, kNoEntry);
    out.roots_.push_back(RootInfo{newId[root], std::string(rootPath(root))});
    stack.push_back(Frame{root, first[root]});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == first[f.old + 1]) {
        stack.pop_back();
        continue;
      }
      EntryId child = children[f.next++];
      emit(child, newId[f.old]);
      if (isDirectory(child)) stack.push_back(Frame{child, first[child]});
    }
  }
  out.liveCount_ = out.records_.size();
  out.orderedEnd_ = static_cast<EntryId>(out.records_.size());
  (void)out.rebuildSlots();  // names of live siblings are unique already
  out.reserveHeadroom();
  out.touch();
  return out;
}

}  // namespace trovex
