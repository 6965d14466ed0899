/*
 * Reads a path list one line ahead and adds each path to an Index under its parent. The stack of
 * open directories supplies the parent, and the line ahead tells whether the current path is a
 * directory. This relies on pre-order, and a path whose directory is not open is rejected.
 */
#include "trovex/index/path_list.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace trovex {
namespace {

// Requires a slash and at least one byte after dir, so neither "/ab" nor "/a/" is below "/a".
bool startsBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

Index loadPathList(const std::string& file, const std::string& root) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  Index index;
  index.deferNameFilter();
  std::string rootPath = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
  // The directories on the path of the current line, with their ids.
  std::vector<std::pair<std::string, EntryId>> open{{rootPath, index.addRoot(rootPath)}};
  std::string line, next;
  bool have = static_cast<bool>(std::getline(in, line));
  size_t number = 1;
  while (have) {
    bool more = static_cast<bool>(std::getline(in, next));
    while (open.size() > 1 && !startsBelow(line, open.back().first)) open.pop_back();
    const std::string& parent = open.back().first;
    std::string_view name = std::string_view(line).substr(parent == "/" ? 1 : parent.size() + 1);
    if (!startsBelow(line, parent))
      throw std::runtime_error(file + ":" + std::to_string(number) + ": not below " + rootPath);
    // A slash left in the name means a level was skipped: "/r/a/b" straight after root "/r" leaves
    // "a/b".
    if (name.find('/') != std::string_view::npos)
      throw std::runtime_error(file + ":" + std::to_string(number) + ": its directory is not listed before it");
    // The last line has no successor, so it becomes a file.
    bool isDirectory = more && startsBelow(next, line);
    EntryId id;
    try {
      id = index.addEntry(open.back().second, name, isDirectory);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(file + ":" + std::to_string(number) + ": " + e.what());
    }
    // Copies the line before the swap below replaces it.
    if (isDirectory) open.emplace_back(line, id);
    line.swap(next);
    have = more;
    ++number;
  }
  // A read error ends the loop just as the end of the file does; only bad() tells them apart.
  if (in.bad()) throw std::runtime_error("cannot read " + file);
  // Done before the filter is rebuilt, as this replaces the index the filter has to describe.
  if (index.orderedEnd() != index.size()) index = index.compacted();
  index.rebuildNameFilter();
  return index;
}

}  // namespace trovex
