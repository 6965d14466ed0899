#include "trovex/service/change_planner.h"

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "common/lexical_path.h"

namespace trovex {

namespace {

// A directory read afresh brings all below it as the disk has it now, later
// than any of these notifications. Without this, a chain of directories made
// faster than it is read has every level read again with everything below it.
// A root inside the grafted directory is not read with it: what is planned
// inside that root stays.
void dropPlansInsideGrafts(const Index& index, std::vector<Plan>& plans) {
  std::unordered_set<std::string_view> grafted;
  for (const Plan& p : plans)
    if (p.op == Plan::Op::kGraft) grafted.insert(p.path);
  if (grafted.empty()) return;
  std::vector<EntryId> rootIds = index.roots();
  std::unordered_set<std::string_view> roots;
  for (EntryId r : rootIds) roots.insert(index.rootPath(r));
  auto insideAGraft = [&](const std::string& path) {
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      std::string_view above = std::string_view(path).substr(0, slash);
      if (roots.count(above)) return false;
      if (grafted.count(above)) return true;
    }
    return false;
  };
  // Decided for all before any plan moves: `grafted` views their paths.
  std::vector<bool> inside(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) inside[i] = insideAGraft(plans[i].path);
  size_t kept = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (inside[i]) continue;
    if (kept != i) plans[kept] = std::move(plans[i]);
    ++kept;
  }
  plans.resize(kept);
}

// Whether path is one of the index's roots: inside another root, its
// directory is that root's own, never a child of the outer one.
bool isRootOf(const Index& index, const std::string& path) {
  EntryId id = index.findPath(path);
  return id != kNoEntry && index.parentOf(id) == kNoEntry;
}

}  // namespace

ChangePlans planChanges(const Index& index, std::vector<Change> changes, DiskView& disk) {
  ChangePlans out;
  // Many notifications of one entry come to one look at the disk.
  std::unordered_map<std::string, size_t> seen;
  std::string key;
  for (size_t i = 0; i < changes.size(); ++i) {
    key = changes[i].directory;
    key.push_back('\0');
    key.append(changes[i].name);
    auto [it, fresh] = seen.emplace(key, i);
    if (!fresh) {
      changes[it->second].appeared |= changes[i].appeared;
      changes[i].name.clear();
    }
  }
  for (Change& c : changes) {
    if (c.name.empty()) continue;
    EntryId parent = index.findPath(c.directory);
    if (parent == kNoEntry || !index.isDirectory(parent) || index.directoryChangeTime(parent) == kNoChangeTime)
      continue;
    Plan plan;
    plan.parent = parent;
    plan.name = c.name;
    plan.path = joinPath(c.directory, c.name);
    plan.existing = index.findChild(parent, c.name);
    if (plan.existing == kNoEntry && isRootOf(index, plan.path)) continue;
    bool existingIsDirectory = plan.existing != kNoEntry && index.isDirectory(plan.existing);
    switch (disk.kindOf(plan.path)) {
      case DiskView::Kind::kUnknown:
        out.notTold.push_back(c.directory);
        continue;
      case DiskView::Kind::kMissing:
        if (plan.existing == kNoEntry) continue;
        plan.op = Plan::Op::kRemove;
        break;
      case DiskView::Kind::kFile:
        if (plan.existing != kNoEntry && !existingIsDirectory) continue;
        plan.op = Plan::Op::kAddFile;
        break;
      case DiskView::Kind::kDirectory:
        // Created or moved in: its contents are new even when one of that name is known.
        if (existingIsDirectory && !c.appeared) continue;
        plan.op = Plan::Op::kGraft;
        break;
    }
    plan.parentPath = std::move(c.directory);
    out.plans.push_back(std::move(plan));
  }
  dropPlansInsideGrafts(index, out.plans);
  return out;
}

RelistPlans planRelist(const Index& index, const std::vector<std::string>& paths, DiskView& disk) {
  RelistPlans out;
  struct Target {
    EntryId id;
    const std::string* path;
    DirectoryListing listing;
  };
  std::vector<Target> targets;
  std::unordered_set<std::string_view> seen;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    EntryId id = index.findPath(path);
    if (id == kNoEntry || !index.isDirectory(id) || index.directoryChangeTime(id) == kNoChangeTime) continue;
    bool root = index.parentOf(id) == kNoEntry;
    DirectoryListing listing = disk.list(path, root);
    if (listing.error != 0) {
      // A directory that vanished is reported in its parent; only a root
      // has none. ELOOP: it is a link now, which its parent's listing shows.
      bool gone = listing.error == ENOENT || listing.error == ENOTDIR;
      if (root && gone) out.rootsGone.push_back(path);
      if (!gone && listing.error != ELOOP) out.notListed.push_back(path);
      continue;
    }
    targets.push_back(Target{id, &path, std::move(listing)});
  }
  if (targets.empty()) return out;

  // The children of every target, in one pass over the index.
  std::unordered_map<EntryId, std::vector<EntryId>> children;
  {
    std::vector<uint8_t> wanted(index.size(), 0);
    for (const Target& t : targets) wanted[t.id] = 1;
    for (EntryId e = 0; e < index.size(); ++e) {
      EntryId p = index.parentOf(e);
      if (p != kNoEntry && wanted[p] && index.isLive(e)) children[p].push_back(e);
    }
  }
  for (Target& t : targets) {
    std::unordered_map<std::string_view, bool> onDisk;  // name -> is a directory
    for (const DirectoryListing::Entry& e : t.listing.entries) onDisk.emplace(t.listing.nameOf(e), e.isDirectory);
    auto add = [&](Plan::Op op, std::string_view name, EntryId existing) {
      Plan p;
      p.op = op;
      p.parent = t.id;
      p.parentPath = *t.path;
      p.existing = existing;
      p.name = std::string(name);
      p.path = joinPath(*t.path, name);
      out.plans.push_back(std::move(p));
    };
    for (EntryId c : children[t.id]) {
      std::string_view name = index.nameOf(c);
      auto d = onDisk.find(name);
      if (d == onDisk.end()) {
        add(Plan::Op::kRemove, name, c);
        continue;
      }
      if (d->second != index.isDirectory(c)) add(d->second ? Plan::Op::kGraft : Plan::Op::kAddFile, name, c);
      onDisk.erase(d);
    }
    for (const auto& [name, isDir] : onDisk)
      if (!isDir || !isRootOf(index, joinPath(*t.path, name)))
        add(isDir ? Plan::Op::kGraft : Plan::Op::kAddFile, name, kNoEntry);
    out.changeTimes.emplace_back(t.id, t.listing.changeTimeNs);
  }
  return out;
}

void readGraft(Plan& plan, DiskView& disk) {
  // Only copied from, never searched: a name filter of its own would cost a
  // quarter of a megabyte per graft, and a batch holds all its grafts.
  plan.scratch.deferNameFilter();
  EntryId root = plan.scratch.addRoot(plan.parentPath);
  plan.scratchTop = disk.readSubtree(plan.scratch, root, plan.name);
  if (plan.scratchTop == kNoEntry) {
    plan.op = plan.existing != kNoEntry ? Plan::Op::kRemove : Plan::Op::kNone;  // gone meanwhile
  } else if (!plan.scratch.isDirectory(plan.scratchTop)) {
    plan.op = Plan::Op::kAddFile;
  }
}

bool graftEntered(const Plan& plan) {
  return plan.op == Plan::Op::kGraft && plan.scratchTop != kNoEntry &&
         plan.scratch.directoryChangeTime(plan.scratchTop) != kNoChangeTime;
}

uint64_t applyPlans(Index& index, std::vector<Plan>& plans, const std::vector<std::pair<EntryId, int64_t>>& changeTimes) {
  uint64_t applied = 0;
  std::vector<EntryId> removals;
  for (const Plan& p : plans)
    if (p.op != Plan::Op::kNone && p.existing != kNoEntry) removals.push_back(p.existing);
  // Every removal first, in one go: a burst of removed directories costs one
  // pass over the index, not one each.
  index.removeEntries(removals);
  for (Plan& p : plans) {
    if (p.op == Plan::Op::kNone) continue;
    ++applied;
    if (!index.isLive(p.parent)) continue;  // below something replaced meanwhile
    switch (p.op) {
      case Plan::Op::kNone:
      case Plan::Op::kRemove:
        break;
      case Plan::Op::kAddFile:
        index.addEntry(p.parent, p.name, false);
        break;
      case Plan::Op::kGraft: {
        const Index& s = p.scratch;
        if (p.scratchTop == kNoEntry) break;  // never read
        std::vector<EntryId> mapped(s.size(), kNoEntry);
        mapped[s.parentOf(p.scratchTop)] = p.parent;
        for (EntryId e = p.scratchTop; e < s.size(); ++e) {
          EntryId sp = s.parentOf(e);
          if (!s.isLive(e) || sp == kNoEntry || mapped[sp] == kNoEntry) continue;
          EntryId id = index.addEntry(mapped[sp], s.nameOf(e), s.isDirectory(e));
          mapped[e] = id;
          int64_t m = s.directoryChangeTime(e);
          if (m != kNoChangeTime) index.setDirectoryChangeTime(id, m);
        }
        break;
      }
    }
  }
  for (const auto& [id, m] : changeTimes)
    if (index.isLive(id)) index.setDirectoryChangeTime(id, m);
  return applied;
}

}  // namespace trovex
