// The query parser and matcher against a slow reference written from the
// search rules: the input builds a small index (additions, kind changes,
// removals, additions out of tree order), then asks queries; search() on the
// index and on its compacted copy, and Query::matches entry by entry, must
// all give the reference's list.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "trovex/index/query.h"

namespace {

using Components = std::vector<std::string>;

// Bytes that make the rules meet: letters of both cases, digits, boundary
// characters, wildcards and brackets, blanks, a two-byte letter.
const char kAlphabet[] = {'a', 'A', 'b', 'B', '1', '.', '-', '_', '*', '?', '[', ' ', '\t', '\xc3', '\xa9', 'z'};

std::string join(const Components& c) {
  std::string path;
  for (const std::string& part : c) path += "/" + part;
  return path.empty() ? "/" : path;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool letterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool same(char a, char b, bool fold) { return fold ? lower(a) == lower(b) : a == b; }

// Whole-subject wildcard match by plain recursion over both positions.
bool globAt(const std::string& p, size_t i, const std::string& s, size_t j, bool fold,
            std::map<std::pair<size_t, size_t>, bool>& memo) {
  // One memo serves one pattern, subject and fold setting, since its key holds just the two
  // positions. Without it, a pattern with several '*' would work out the same pairs again and
  // again.
  auto key = std::make_pair(i, j);
  if (auto hit = memo.find(key); hit != memo.end()) return hit->second;
  bool result;
  // A '*' either matches nothing and is passed, or swallows one character and stays. For "*a" on
  // "ba", passing it at once fails on 'b'; swallowing 'b' and then passing it lets 'a' meet 'a',
  // and both texts end together.
  if (i == p.size())
    result = j == s.size();
  else if (p[i] == '*')
    result = globAt(p, i + 1, s, j, fold, memo) || (j < s.size() && globAt(p, i, s, j + 1, fold, memo));
  else
    result = j < s.size() && (p[i] == '?' || same(p[i], s[j], fold)) && globAt(p, i + 1, s, j + 1, fold, memo);
  memo[key] = result;
  return result;
}

bool wordMatches(const std::string& word, const Components& entry, bool fold, bool whole) {
  // A slash anywhere in the word makes it apply to the full path; otherwise just the last
  // component is compared. An entry is never an empty list, so back() is valid.
  const std::string subject = word.find('/') != std::string::npos ? join(entry) : entry.back();
  // A wildcard word must cover the whole subject, so "a*" does not match "ba", and the whole-word
  // option plays no part.
  if (word.find_first_of("*?") != std::string::npos) {
    std::map<std::pair<size_t, size_t>, bool> memo;
    return globAt(word, 0, subject, 0, fold, memo);
  }
  // Written as a sum because subject.size() - word.size() would wrap around for a word longer than
  // the subject.
  for (size_t at = 0; at + word.size() <= subject.size(); ++at) {
    bool equal = true;
    for (size_t k = 0; equal && k < word.size(); ++k) equal = same(word[k], subject[at + k], fold);
    if (!equal) continue;
    if (!whole) return true;
    size_t after = at + word.size();
    // A failed boundary does not end the search: "ab" in "xab-ab" fails at 1, behind the 'x', but
    // matches at 4. Bytes outside ASCII count as boundaries.
    if ((at == 0 || !letterOrDigit(subject[at - 1])) && (after == subject.size() || !letterOrDigit(subject[after])))
      return true;
  }
  return false;
}

// A folder's path as components: empty and repeated slashes do not count.
Components folderComponents(const std::string& dir) {
  Components c;
  std::string part;
  // The added slash flushes the last part, so "/data" and "//data/" both give the one component
  // "data".
  for (char ch : dir + "/") {
    if (ch != '/') {
      part += ch;
    } else if (!part.empty()) {
      c.push_back(part);
      part.clear();
    }
  }
  return c;
}

// Comparing whole components keeps "/data" from being a prefix of "/data2".
bool startsWith(const Components& path, const Components& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Walks the entries in map order and drops those of an unwanted kind, outside the included folder,
// inside the excluded one, or failing the words. The order of the hits is part of the expected
// answer.
std::vector<std::string> reference(const std::map<Components, bool>& entries, const trovex::QueryOptions& o) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : o.text + " ") {
    if (ch == ' ' || ch == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  const Components include = folderComponents(o.includeDir), exclude = folderComponents(o.excludeDir);
  std::vector<std::string> hits;
  // The map's order of component lists is the tree order of these roots.
  for (const auto& [entry, isDirectory] : entries) {
    if (!(isDirectory ? o.returnDirs : o.returnFiles)) continue;
    // The included folder itself is no hit, only what lies below it, while the excluded folder is
    // dropped together with its contents.
    if (!o.includeDir.empty() && !(startsWith(entry, include) && entry.size() > include.size())) continue;
    if (!o.excludeDir.empty() && startsWith(entry, exclude)) continue;
    size_t matched = 0;
    // Counts the words that match: matchAny needs at least one, otherwise all must match. With no
    // words, each entry that passed the filters is a hit.
    for (const std::string& w : words) matched += wordMatches(w, entry, !o.caseSensitive, o.wholeWord);
    if (!words.empty() && (o.matchAny ? matched == 0 : matched != words.size())) continue;
    hits.push_back(join(entry));
  }
  return hits;
}

// Makes a name that is a valid single path component: no NUL, no slash, and neither "." nor "..",
// which get an 'x' added.
std::string someName(FuzzedDataProvider& in) {
  std::string name;
  size_t length = in.ConsumeIntegralInRange<size_t>(1, 4);
  for (size_t i = 0; i < length; ++i) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      char raw = static_cast<char>(in.ConsumeIntegralInRange<int>(1, 255));
      name += raw == '/' ? 'x' : raw;
    } else {
      name += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, sizeof kAlphabet - 1)];
    }
  }
  return name == "." || name == ".." ? name + "x" : name;
}

std::vector<std::string> actual(const trovex::Index& index, const trovex::Query& query) {
  std::vector<std::string> paths;
  for (trovex::EntryId id : trovex::search(index, query)) paths.push_back(index.pathOf(id));
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  trovex::Index index;
  std::map<Components, bool> entries;  // every live entry and whether it is a directory
  // Only ever grows, so it can hold repeated paths, removed folders and paths that have since
  // become files. The first two elements stay the roots.
  std::vector<Components> directories;
  for (const char* root : {"/data", "/other/deep"}) {
    index.addRoot(root);
    entries[folderComponents(root)] = true;
    directories.push_back(folderComponents(root));
  }

  int operations = in.ConsumeIntegralInRange<int>(0, 60);
  for (int op = 0; op < operations && in.remaining_bytes() > 0; ++op) {
    const Components parent = directories[in.ConsumeIntegralInRange<size_t>(0, directories.size() - 1)];
    // Skips a parent that is gone from the model or is now a file.
    if (auto p = entries.find(parent); p == entries.end() || !p->second) continue;
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
      // Remove the directory (never a root) or one of its children, with everything below.
      if (parent == directories[0] || parent == directories[1]) continue;
      index.removeEntry(index.findPath(join(parent)));
      // Component lists sort so that everything below a folder follows it directly: {data,a},
      // {data,a,b}, then {data,b}. The loop can stop at the first entry without the prefix.
      for (auto it = entries.lower_bound(parent); it != entries.end() && startsWith(it->first, parent);)
        it = entries.erase(it);
      continue;
    }
    Components child = parent;
    child.push_back(someName(in));
    bool isDirectory = in.ConsumeBool();
    trovex::EntryId parentId = index.findPath(join(parent));
    if (parentId == trovex::kNoEntry) abort();
    index.addEntry(parentId, child.back(), isDirectory);
    auto existing = entries.find(child);
    // Adding an existing name with the other kind replaces it, and whatever was below it goes too.
    // With the same kind the contents stay.
    if (existing != entries.end() && existing->second != isDirectory) {
      for (auto it = entries.lower_bound(child); it != entries.end() && startsWith(it->first, child);)
        it = entries.erase(it);
    }
    entries[child] = isDirectory;
    if (isDirectory) directories.push_back(child);
  }
  if (index.liveCount() != entries.size()) abort();
  // The copy is queried beside the original below, so compacting must change neither the hits nor
  // their order.
  const trovex::Index compacted = index.compacted();

  for (int queries = 0; queries < 8 && in.remaining_bytes() > 0; ++queries) {
    trovex::QueryOptions o;
    uint8_t flags = in.ConsumeIntegral<uint8_t>();
    o.matchAny = flags & 1;
    o.wholeWord = flags & 2;
    o.caseSensitive = flags & 4;
    // With neither kind requested the reference list is empty, and the search must agree.
    o.returnDirs = flags & 8;
    o.returnFiles = flags & 16;
    size_t words = in.ConsumeIntegralInRange<size_t>(0, 3);
    // The number of words is only a starting point: names can contain blanks themselves, which
    // split the text further.
    for (size_t w = 0; w < words; ++w) {
      if (w > 0) o.text += in.ConsumeBool() ? " " : "\t";
      // A leading slash turns the word into one for the full path, a leading '*' into a wildcard
      // word.
      switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: o.text += "/"; break;
        case 1: o.text += "*"; break;
        default: break;
      }
      o.text += someName(in);
      if (in.ConsumeIntegralInRange<int>(0, 4) == 0) o.text += in.ConsumeBool() ? "/" + someName(in) : "?";
    }
    // Gives a folder in different spellings: "/data/" and "//data" must act like "/data", while
    // "/dat" names no folder unless an entry happens to have that path. The folder may also have
    // been removed earlier.
    auto someFolder = [&]() {
      std::string dir = join(directories[in.ConsumeIntegralInRange<size_t>(0, directories.size() - 1)]);
      switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return dir + "/";
        case 1: return "/" + dir;
        case 2: return dir.substr(0, dir.size() - 1);  // a prefix that is no folder
        default: return dir;
      }
    };
    if (flags & 32) o.includeDir = someFolder();
    if (flags & 64) o.excludeDir = someFolder();

    const std::vector<std::string> expected = reference(entries, o);
    const trovex::Query query(o);
    // Compares whole lists, so a wrong order fails just as a wrong hit does.
    if (actual(index, query) != expected || actual(compacted, query) != expected) abort();
    size_t matched = 0;
    // Asks about each id directly instead of through search(); the total can agree only if ids
    // without a live entry do not add matches.
    for (trovex::EntryId id = 0; id < index.size(); ++id) matched += query.matches(index, id);
    if (matched != expected.size()) abort();
  }
  return 0;
}
