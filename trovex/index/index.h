// The in-memory tree of every file and directory name under the indexed roots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trovex/index/name_filter.h"

namespace trovex {

using EntryId = uint32_t;
inline constexpr EntryId kNoEntry = 0xFFFFFFFFu;
// A directory's change time is its status change time (ctime), not its
// modification time: both move when its entries change, but only the
// modification time can be set back, as an unpacked archive does, and a
// directory put in another's place could then look unchanged.
// directoryChangeTime() of a directory whose change time was never recorded.
inline constexpr int64_t kNoChangeTime = INT64_MIN;

// Layout, chosen for ~30-40 bytes per entry at a million entries:
//  - records_: one 8-byte record per entry (parent id, offset of the name);
//  - flags_:   one byte per entry (directory, removed);
//  - names_:   every name, in id order, each followed by a NUL; a name's
//              length is the distance to the next entry's name;
//  - filter_:  about 4 bytes per entry summarising the names for scans;
//  - slots_:   open-addressing table (parent, name) -> id of live entries;
//  - directory change times in two parallel sorted arrays (ids grow monotonically).
// Ids never move. A parent's id is always smaller than its children's ids.
// Ids below orderedEnd() are in tree order (pre-order, siblings by name
// bytes); entries added later that do not extend that order are "appended"
// and put in order by search() or by compacted().
//
// Not internally synchronized: const members may run concurrently, a
// mutation needs exclusive access.
class Index {
 public:
  Index();
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // "/" or "/a/b" (a trailing slash is dropped). Returns the live root of that
  // path if one exists already. Throws std::invalid_argument for a path that
  // is not absolute.
  EntryId addRoot(std::string_view absolutePath);
  // name: any bytes but '/' and NUL, not empty, not "." or "..".
  // If parent already has a live child of that name and kind, its id is
  // returned unchanged; a live child of that name and the other kind is
  // removed first. Throws std::invalid_argument for a bad name or a parent
  // that is not a live directory.
  EntryId addEntry(EntryId parent, std::string_view name, bool isDirectory);
  // Marks id and its whole subtree removed. Removed entries keep their name and
  // parent, so results taken earlier still render. No effect on removed ids.
  void removeEntry(EntryId id);
  // removeEntry() of each id, with one pass over the appended entries for
  // all the directories among them rather than one pass each (a burst of
  // removals, such as rm -rf of a large tree).
  void removeEntries(const std::vector<EntryId>& ids);

  // Live entries only.
  EntryId findChild(EntryId parent, std::string_view name) const;
  EntryId findPath(std::string_view absolutePath) const;

  // Appends the full absolute path of id (live or removed) to out.
  void appendPath(EntryId id, std::string& out) const;
  std::string pathOf(EntryId id) const;
  bool isDirectory(EntryId id) const { return (flags_[id] & kDirectoryFlag) != 0; }
  bool isLive(EntryId id) const { return (flags_[id] & kRemovedFlag) == 0; }
  EntryId parentOf(EntryId id) const { return records_[id].parent; }
  std::string_view nameOf(EntryId id) const;
  // Live roots, in tree order.
  std::vector<EntryId> roots() const;
  // Root path of a root id (live or removed), empty for other ids.
  std::string_view rootPath(EntryId id) const;
  size_t liveCount() const { return liveCount_; }
  // Every id ever handed out, live or removed: valid ids are [0, size()).
  size_t size() const { return records_.size(); }
  size_t memoryUsage() const;
  // A value unique within the process to this state of this index: changes on
  // every mutation and differs between any two indexes.
  uint64_t generation() const { return generation_; }
  // A new generation, later than every one given so far.
  void touch();

  void setDirectoryChangeTime(EntryId dir, int64_t changeTimeNs);
  int64_t directoryChangeTime(EntryId dir) const;

  // Ids [0, orderedEnd()) are in tree order.
  EntryId orderedEnd() const { return orderedEnd_; }
  // Number of removed entries still held.
  size_t removedCount() const { return records_.size() - liveCount_; }
  // A new index with only the live entries, all in tree order. Ids differ.
  Index compacted() const;

  // Tree order of two entries: <0, 0 or >0. Roots are ordered by their paths
  // compared component by component, then entries within a root by path, then
  // (only for removed duplicates of a path) by id.
  int compareTreeOrder(EntryId a, EntryId b) const;
  // Paths compared component by component, bytewise: <0, 0 or >0.
  static int compareRootPaths(std::string_view a, std::string_view b);
  // Room for that many entries and name bytes, and the headroom
  // reserveHeadroom() gives, so a bulk build does not reallocate.
  void reserve(size_t entries, size_t nameBytes);
  // Spare room after a bulk build (scan, load, compaction) for the live
  // changes that follow.
  void reserveHeadroom();

  // Name storage for fast scans: names_ holds every name in id order, each
  // followed by a NUL.
  std::string_view nameArena() const { return {names_.data(), names_.size()}; }
  uint32_t nameOffset(EntryId id) const { return records_[id].nameOffset; }
  // Which parts of the arena may hold a given substring.
  const NameFilter& nameFilter() const { return filter_; }
  // The entry whose name (or its NUL) holds arena byte offset, searching
  // upwards from hint (any id whose name starts at or before offset).
  EntryId entryAtOffset(size_t offset, EntryId hint) const;
  // First id after the subtree of id within the ordered region
  // (id must be < orderedEnd()).
  EntryId orderedSubtreeEnd(EntryId id) const;

  // Starts loading what looking at entry id reads first (its record and
  // flags), for a caller about to visit many scattered entries.
  void prefetchEntry(EntryId id) const {
    __builtin_prefetch(&records_[id]);
    __builtin_prefetch(&flags_[id]);
  }
  // The next level of a path walk: the name of id and its parent's record.
  // Meant for an id whose record was prefetched a while before.
  void prefetchNameAndParent(EntryId id) const {
    const Record& r = records_[id];
    __builtin_prefetch(names_.data() + r.nameOffset);
    if (r.parent != kNoEntry) __builtin_prefetch(&records_[r.parent]);
  }

  // Loads the records and names along the paths of ids[0, count), a level
  // of many paths at a time: walked one path after the other, each level of
  // each path waits for memory on its own. For a caller about to render or
  // measure those paths.
  void prefetchPaths(const EntryId* ids, size_t count) const;

  static constexpr uint8_t kDirectoryFlag = 1;
  static constexpr uint8_t kRemovedFlag = 2;
  uint8_t flagsOf(EntryId id) const { return flags_[id]; }

  // Names added from now on are left out of the name filter until
  // rebuildNameFilter(): a bulk build summarises its names once, at its end.
  // Searches meanwhile read the names the filter does not cover.
  void deferNameFilter() { filterDeferred_ = true; }
  // Counts which triples the names have in common and summarises the whole
  // arena again with that count.
  void rebuildNameFilter();

 private:
  friend class IndexFileAccess;

  struct Record {
    uint32_t parent;
    uint32_t nameOffset;
  };
  struct RootInfo {
    EntryId id;
    std::string path;
  };

  // slot: where the probe for (parent, name) ended, or SIZE_MAX to probe again.
  EntryId appendRecord(EntryId parent, std::string_view name, bool isDirectory, uint64_t hash, size_t slot);
  void markOrderedIfInOrder(EntryId id);
  uint64_t slotHash(EntryId parent, std::string_view name) const;
  // The slot a probe for a hash whose top 32 bits are tag starts at, of
  // slots: tags in order give homes in order, which a rebuild relies on.
  static size_t homeSlot(uint64_t tag, size_t slots) {
    __extension__ using Wide = unsigned __int128;
    return static_cast<size_t>((Wide{tag} * slots) >> 32);
  }
  // The live entry (parent, name) or kNoEntry; then emptySlot is where it would go.
  EntryId probe(EntryId parent, std::string_view name, uint64_t hash, size_t& emptySlot) const;
  void slotErase(EntryId id);
  void markRemoved(EntryId id);
  // Marks id removed, with its subtree within the ordered region. Returns
  // the first appended id that may still hold live descendants, or kNoEntry.
  EntryId removeOrderedPart(EntryId id);
  // Removes every live appended entry from `from` on whose parent is removed.
  void removeAppendedOrphans(EntryId from);
  // False if two live entries share parent and name.
  bool rebuildSlots(size_t forEntries = 0);
  const RootInfo* rootInfo(EntryId rootId) const;

  bool filterDeferred_ = false;
  std::vector<Record> records_;
  std::vector<uint8_t> flags_;
  std::vector<char> names_;
  NameFilter filter_;
  std::vector<uint32_t> slots_;      // kNoEntry = empty
  size_t slotsUsed_ = 0;
  std::vector<EntryId> changeTimeIds_;    // sorted, directories with a recorded change time
  std::vector<int64_t> changeTimes_;
  std::vector<RootInfo> roots_;      // every root ever added, removed ones too
  size_t liveCount_ = 0;
  EntryId orderedEnd_ = 0;
  uint64_t generation_;
};

}  // namespace trovex
