// A regular expression of the search text, compiled once with RE2 (linear in
// the subject's length whatever the pattern, as patterns come from any user
// of the service). It works on bytes: `.` is one byte, a newline included,
// and unless case counts only the ASCII letters match either case.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace trovex {

class RegexTerm {
 public:
  // Null, with error saying why, when the pattern does not compile or its
  // program is over the memory bound.
  static std::unique_ptr<RegexTerm> compile(std::string_view pattern, bool caseSensitive, std::string& error);
  // The whole subject matched by a '*'/'?' pattern in which only the bytes
  // marked in wildcard are wildcards.
  static std::unique_ptr<RegexTerm> forPattern(std::string_view text, const std::vector<bool>& wildcard,
                                               bool caseSensitive, std::string& error);
  ~RegexTerm();

  // Somewhere in subject (the pattern is unanchored unless it anchors itself).
  // Safe from any number of threads; threads that hold different
  // MatchSlots match on copies of their own.
  bool matches(std::string_view subject) const;

  // While one lives, this thread's matches use copy `slot` of every
  // RegexTerm (made on first use): RE2 guards its match cache with one lock
  // per object, and parts of a scan sharing one object wait on each other
  // more than they match. Slot 0 is the object itself; a scan gives each
  // of its parts running at once a slot of its own, below kMatchSlots.
  class MatchSlot {
   public:
    explicit MatchSlot(size_t slot);
    ~MatchSlot();
    MatchSlot(const MatchSlot&) = delete;
    MatchSlot& operator=(const MatchSlot&) = delete;

   private:
    size_t previous_;
  };
  static constexpr size_t kMatchSlots = 16;
  // Over names stored one after another, each ended by a NUL: the first
  // match of a looser form of the pattern in [from, end) of text, as
  // [start, stop), or false. Every name the pattern matches holds such a
  // match or starts right after one's first byte (a NUL standing for `^`);
  // the names a match touches may still not match, and each needs
  // matches(). One call per match instead of one per name; false from
  // canScanNames() when no looser form compiled.
  bool canScanNames() const { return scan_ != nullptr; }
  bool findInNames(std::string_view text, size_t from, size_t end, size_t& start, size_t& stop) const;

  // Every subject matching holds one of these (ASCII lowercased, whatever the
  // letter case rule); empty when nothing narrows it.
  const std::vector<std::string>& requiredLiterals() const { return required_; }

 private:
  RegexTerm() = default;
  // One of re_ or scan_ (and its copies) for this thread.
  struct Copies {
    mutable std::once_flag made[kMatchSlots];
    mutable std::unique_ptr<re2::RE2> copy[kMatchSlots];
  };
  static const re2::RE2& forThisThread(const re2::RE2& re, const Copies& copies);

  std::unique_ptr<re2::RE2> re_, scan_;
  std::vector<std::string> required_;
  Copies reCopies_, scanCopies_;
};

// The program of one pattern may take this much memory; a pattern needing
// more fails to compile instead of slowing every search down.
inline constexpr long kRegexMemoryBytes = long{8} << 20;

}  // namespace trovex
