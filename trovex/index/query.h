// Name searches over an Index. The rules are described for users in
// docs/search-syntax.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/lexical_path.h"
#include "trovex/index/index.h"
#include "trovex/index/regex_term.h"

namespace trovex {

// What a search asks for, one value from the request to the compiled query.
// The folders are kept normalised (repeated and trailing slashes dropped) as
// they are set, so the query and the key of its result list read one spelling.
class QueryOptions {
 public:
  std::string text;  // words separated by blanks (space, tab)
  bool matchAny = false, wholeWord = false, caseSensitive = false, returnDirs = false, returnFiles = true;

  // Absolute; only entries strictly below it. Empty when unset.
  const std::string& includeDir() const { return includeDir_; }
  void setIncludeDir(std::string_view dir) { includeDir_ = normalisePath(dir); }
  // Absolute; drops it and everything below it. Empty when unset.
  const std::string& excludeDir() const { return excludeDir_; }
  void setExcludeDir(std::string_view dir) { excludeDir_ = normalisePath(dir); }

 private:
  std::string includeDir_, excludeDir_;
};

// One alternative of a word of the search text, compiled.
struct QueryWord {
  enum class Kind : uint8_t {
    kNameSubstring,  // occurs in the name
    kNamePattern,    // '*'/'?' pattern over the whole name
    kPathSubstring,  // occurs in the full path
    kPathPattern,    // pattern over the whole path
    kNameSuffix,     // the name ends in it (an ext: item, with its dot)
    kNameRegex,      // regular expression somewhere in the name
    kPathRegex,      // regular expression somewhere in the full path
  };
  Kind kind = Kind::kNameSubstring;
  std::string text;           // lowercased (ASCII) unless the query is case-sensitive; a regex as given
  bool impossible = false;    // holds a NUL (or an ext: item a '/'): no name or path can contain it
  bool always = false;        // the empty regex: every entry matches
  std::shared_ptr<const RegexTerm> regex;  // the regex kinds, unless always
};

// A word: it matches when one of its alternatives does; a negated word
// must not match. With matchAny every plain word's alternatives form one
// clause, so an entry matches when every positive clause and no negated
// one does.
struct QueryClause {
  std::vector<size_t> words;  // indexes into Query::words()
  bool negated = false;
};

// Thrown by the Query constructor when the search text cannot be run (a
// regular expression that does not compile, or is too large); what() says
// why in one line.
class QueryRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A compiled query: the words are parsed once, the matcher chosen once.
class Query {
 public:
  // Throws QueryRejected.
  explicit Query(const QueryOptions& options);

  // Whether the live entry id matches every rule (false for removed ids).
  // This is the straightforward per-entry check; search() gives the same
  // answers much faster.
  bool matches(const Index& index, EntryId id) const;

  const std::vector<QueryWord>& words() const { return words_; }
  const std::vector<QueryClause>& clauses() const { return clauses_; }
  bool matchAny() const { return options_.matchAny; }
  bool wholeWord() const { return options_.wholeWord; }
  bool caseSensitive() const { return options_.caseSensitive; }
  bool returnDirs() const { return options_.returnDirs; }
  bool returnFiles() const { return options_.returnFiles; }
  const std::string& includeDir() const { return options_.includeDir(); }
  const std::string& excludeDir() const { return options_.excludeDir(); }
  // True when no entry can match, whatever the index holds.
  bool matchesNothing() const;

  // Whether word matches an entry of that name and full path.
  bool wordMatches(const QueryWord& word, std::string_view name, std::string_view path) const;
  bool clauseMatches(const QueryClause& clause, std::string_view name, std::string_view path) const;

 private:
  void addClause(QueryClause clause, std::vector<QueryWord> alternatives);

  std::vector<QueryWord> words_;
  std::vector<QueryClause> clauses_;
  QueryOptions options_;
  bool excludesAll_ = false;  // a negated word matches every entry
};

// Up to two flags, set from other threads, that ask a running search to give
// up: the service sets one when the client has gone, the other when it stops.
// Read between words and every few thousand entries, never per entry.
class SearchStop {
 public:
  SearchStop() = default;  // never asks
  explicit SearchStop(const std::atomic<bool>* flag, const std::atomic<bool>* otherFlag = nullptr)
      : flags_{flag, otherFlag} {}
  bool requested() const {
    for (const std::atomic<bool>* f : flags_)
      if (f && f->load(std::memory_order_relaxed)) return true;
    return false;
  }

 private:
  const std::atomic<bool>* flags_[2] = {nullptr, nullptr};
};

// Thrown by search() when its SearchStop asked it to give up: what it had
// found so far is not the answer.
struct SearchAbandoned : std::exception {
  const char* what() const noexcept override { return "search abandoned"; }
};

// Every live entry matching query, in tree order: a directory right before
// its contents, siblings ordered by the bytes of their names. The same index
// state always gives the same list. Throws SearchAbandoned once stop asks.
std::vector<EntryId> search(const Index& index, const Query& query, const SearchStop& stop = SearchStop());

}  // namespace trovex
