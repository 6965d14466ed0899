// The query parser and matcher against a slow reference written from the
// search rules: the input builds a small index (additions, kind changes,
// removals, additions out of tree order), then asks queries; search() on the
// index and on its compacted copy, and Query::matches entry by entry, must
// all give the reference's list. Texts with regex: words are checked the
// same way without the reference (the three must agree, a pattern RE2
// refuses must reject the query and nothing else).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "trovex/index/query.h"

namespace {

using Components = std::vector<std::string>;

// Bytes that make the rules meet: letters of both cases, digits, boundary
// characters, wildcards and brackets, blanks, a two-byte letter.
// The forms' operators, and a Latin-1 letter pair.
const char kAlphabet[] = {'a', 'A', 'b', 'B', '1', '.', '-', '_', '*', '?', '[', ' ', '\t', '\xc3', '\xa9', 'z',
                          '"', '!', '|', ';', ':', '\xe9', '\xc9', '(', '+', '^', '$', '\\'};

std::string join(const Components& c) {
  std::string path;
  for (const std::string& part : c) path += "/" + part;
  return path.empty() ? "/" : path;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool letterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool same(char a, char b, bool fold) { return fold ? lower(a) == lower(b) : a == b; }


// A word's bytes with quotes taken away; quoted[i] for each byte.
struct Marked {
  std::string bytes;
  std::vector<bool> quoted;
};

// Whole-subject wildcard match by plain recursion over both positions; a
// quoted '*' or '?' is a plain byte.
bool globAt(const Marked& p, size_t i, const std::string& s, size_t j, bool fold,
            std::map<std::pair<size_t, size_t>, bool>& memo) {
  auto key = std::make_pair(i, j);
  if (auto hit = memo.find(key); hit != memo.end()) return hit->second;
  bool result;
  const std::string& b = p.bytes;
  if (i == b.size())
    result = j == s.size();
  else if (b[i] == '*' && !p.quoted[i])
    result = globAt(p, i + 1, s, j, fold, memo) || (j < s.size() && globAt(p, i, s, j + 1, fold, memo));
  else
    result = j < s.size() && ((b[i] == '?' && !p.quoted[i]) || same(b[i], s[j], fold)) &&
             globAt(p, i + 1, s, j + 1, fold, memo);
  memo[key] = result;
  return result;
}

struct Alternative {
  bool suffix = false;  // an ext: item with its dot, else a plain word
  Marked text;
};

struct Word {
  bool negated = false, regex = false;
  std::vector<Alternative> alternatives;
};

bool prefixed(const Marked& m, const std::string& prefix) {
  if (m.bytes.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (m.quoted[i] || lower(m.bytes[i]) != prefix[i]) return false;
  return true;
}

Marked slice(const Marked& m, size_t from, size_t to) {
  return {m.bytes.substr(from, to - from), std::vector<bool>(m.quoted.begin() + from, m.quoted.begin() + to)};
}

std::vector<Marked> splitAt(const Marked& m, char separator) {
  std::vector<Marked> parts;
  size_t start = 0;
  for (size_t i = 0; i <= m.bytes.size(); ++i) {
    if (i < m.bytes.size() && !(m.bytes[i] == separator && !m.quoted[i])) continue;
    parts.push_back(slice(m, start, i));
    start = i + 1;
  }
  return parts;
}

std::vector<Word> parse(const std::string& text) {
  std::vector<Marked> raw;
  Marked cur;
  bool inQuote = false;
  for (char ch : text) {
    if (ch == '"') {
      inQuote = !inQuote;
    } else if (!inQuote && (ch == ' ' || ch == '\t')) {
      if (!cur.bytes.empty()) raw.push_back(cur);
      cur = Marked();
    } else {
      cur.bytes += ch;
      cur.quoted.push_back(inQuote);
    }
  }
  if (!cur.bytes.empty()) raw.push_back(cur);
  std::vector<Word> words;
  for (Marked m : raw) {
    Word w;
    if (m.bytes.size() > 1 && m.bytes[0] == '!' && !m.quoted[0]) {
      w.negated = true;
      m = slice(m, 1, m.bytes.size());
    }
    if (prefixed(m, "regex:")) {
      w.regex = true;
      words.push_back(w);
      continue;
    }
    for (const Marked& part : splitAt(m, '|')) {
      if (part.bytes.empty()) continue;
      bool items = false;
      if (prefixed(part, "ext:")) {
        for (Marked item : splitAt(slice(part, 4, part.bytes.size()), ';')) {
          if (!item.bytes.empty() && item.bytes[0] == '.') item = slice(item, 1, item.bytes.size());
          if (item.bytes.empty()) continue;
          w.alternatives.push_back({true, {"." + item.bytes, {}}});
          items = true;
        }
      }
      if (!items) w.alternatives.push_back({false, part});
    }
    if (w.alternatives.empty()) w.alternatives.push_back({false, m});
    words.push_back(w);
  }
  return words;
}

bool wordMatches(const Alternative& alternative, const Components& entry, bool fold, bool whole) {
  const std::string& word = alternative.text.bytes;
  if (alternative.suffix) {
    const std::string& name = entry.back();
    if (name.size() < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (!same(word[k], name[name.size() - word.size() + k], fold)) return false;
    return true;
  }
  const std::string subject = word.find('/') != std::string::npos ? join(entry) : entry.back();
  bool pattern = false;
  for (size_t i = 0; i < word.size(); ++i) pattern |= (word[i] == '*' || word[i] == '?') && !alternative.text.quoted[i];
  if (pattern) {
    std::map<std::pair<size_t, size_t>, bool> memo;
    return globAt(alternative.text, 0, subject, 0, fold, memo);
  }
  for (size_t at = 0; at + word.size() <= subject.size(); ++at) {
    bool equal = true;
    for (size_t k = 0; equal && k < word.size(); ++k) equal = same(word[k], subject[at + k], fold);
    if (!equal) continue;
    if (!whole) return true;
    size_t after = at + word.size();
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

// Null when the text holds a regex: word, which the reference leaves alone.
// The folders are the raw ones the options were given, so that the
// reference reads them on its own.
std::optional<std::vector<std::string>> reference(const std::map<Components, bool>& entries,
                                                  const trovex::QueryOptions& o, const std::string& includeDir,
                                                  const std::string& excludeDir) {
  const std::vector<Word> words = parse(o.text);
  for (const Word& w : words)
    if (w.regex) return std::nullopt;
  const bool fold = !o.caseSensitive;
  const Components include = folderComponents(includeDir), exclude = folderComponents(excludeDir);
  std::vector<std::string> hits;
  // The map's order of component lists is the tree order of these roots.
  for (const auto& [entry, isDirectory] : entries) {
    if (!(isDirectory ? o.returnDirs : o.returnFiles)) continue;
    if (!includeDir.empty() && !(startsWith(entry, include) && entry.size() > include.size())) continue;
    if (!excludeDir.empty() && startsWith(entry, exclude)) continue;
    bool excluded = false, anyPositive = false, positiveMatched = false, allPositive = true;
    for (const Word& w : words) {
      bool m = false;
      for (const Alternative& a : w.alternatives) m = m || wordMatches(a, entry, fold, o.wholeWord);
      if (w.negated) {
        excluded |= m;
      } else {
        anyPositive = true;
        positiveMatched |= m;
        allPositive &= m;
      }
    }
    if (excluded || (o.matchAny ? anyPositive && !positiveMatched : !allPositive)) continue;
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
  std::vector<Components> directories;
  for (const char* root : {"/data", "/other/deep"}) {
    index.addRoot(root);
    entries[folderComponents(root)] = true;
    directories.push_back(folderComponents(root));
  }

  int operations = in.ConsumeIntegralInRange<int>(0, 60);
  for (int op = 0; op < operations && in.remaining_bytes() > 0; ++op) {
    const Components parent = directories[in.ConsumeIntegralInRange<size_t>(0, directories.size() - 1)];
    if (auto p = entries.find(parent); p == entries.end() || !p->second) continue;
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
      // Remove the directory (never a root) or one of its children, with everything below.
      if (parent == directories[0] || parent == directories[1]) continue;
      index.removeEntry(index.findPath(join(parent)));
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
    if (existing != entries.end() && existing->second != isDirectory) {
      for (auto it = entries.lower_bound(child); it != entries.end() && startsWith(it->first, child);)
        it = entries.erase(it);
    }
    entries[child] = isDirectory;
    if (isDirectory) directories.push_back(child);
  }
  if (index.liveCount() != entries.size()) abort();
  const trovex::Index compacted = index.compacted();

  for (int queries = 0; queries < 8 && in.remaining_bytes() > 0; ++queries) {
    trovex::QueryOptions o;
    uint8_t flags = in.ConsumeIntegral<uint8_t>();
    o.matchAny = flags & 1;
    o.wholeWord = flags & 2;
    o.caseSensitive = flags & 4;
    o.returnDirs = flags & 8;
    o.returnFiles = flags & 16;
    size_t words = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t w = 0; w < words; ++w) {
      if (w > 0) o.text += in.ConsumeBool() ? " " : "\t";
      switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0: o.text += "/"; break;
        case 1: o.text += "*"; break;
        case 2: o.text += "!"; break;
        case 3: o.text += in.ConsumeBool() ? "ext:" : "EXT:."; break;
        case 4: o.text += in.ConsumeBool() ? "regex:" : "!Regex:"; break;
        case 5: o.text += "\""; break;
        default: break;
      }
      o.text += someName(in);
      switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: o.text += "/" + someName(in); break;
        case 1: o.text += "?"; break;
        case 2: o.text += "|" + someName(in); break;
        case 3: o.text += ";" + someName(in); break;
        default: break;
      }
    }
    auto someFolder = [&]() {
      std::string dir = join(directories[in.ConsumeIntegralInRange<size_t>(0, directories.size() - 1)]);
      switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return dir + "/";
        case 1: return "/" + dir;
        case 2: return dir.substr(0, dir.size() - 1);  // a prefix that is no folder
        default: return dir;
      }
    };
    std::string includeDir, excludeDir;
    if (flags & 32) o.setIncludeDir(includeDir = someFolder());
    if (flags & 64) o.setExcludeDir(excludeDir = someFolder());

    const std::optional<std::vector<std::string>> expected = reference(entries, o, includeDir, excludeDir);
    std::optional<trovex::Query> query;
    try {
      query.emplace(o);
    } catch (const trovex::QueryRejected&) {
      if (expected) abort();  // only a regex may make a text fail
      continue;
    }
    const std::vector<std::string> found = actual(index, *query);
    if (expected && found != *expected) abort();
    if (actual(compacted, *query) != found) abort();
    size_t matched = 0;
    for (trovex::EntryId id = 0; id < index.size(); ++id) matched += query->matches(index, id);
    if (matched != found.size()) abort();
  }
  return 0;
}
