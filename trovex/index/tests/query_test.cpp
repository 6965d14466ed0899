/*
 * Checks the rules of Query and search() on small hand-made trees and on one of half a million
 * files. Tables pair query options with the exact paths expected, in tree order, and run against
 * three builds of one tree, so ordered, appended and compacted entries must answer alike;
 * Query::matches() is held to the same answers entry by entry. Further tests cover removal, words
 * dropped as repeated or covered, regex folding, rejection and literals, and a scan split across
 * threads. The tables spell out paths of kTree, so a change there has to be carried into their
 * expected lists.
 */
#include "trovex/index/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/support/index_tree.h"

namespace trovex {
namespace {

using testing::addPaths;
using testing::TreePath;
using testing::pathsOf;

// In tree order. Bytewise: blank < digits < upper case < '[' < lower case.
const std::vector<TreePath> kTree = {
    {"/r", true},
    {"/r/Alpha.txt", false},
    {"/r/CAF\xc3\x89.TXT", false},
    {"/r/a b", false},
    {"/r/alphabet", true},
    {"/r/alphabet/BETA.h", false},
    {"/r/alphabet/beta-gamma.c", false},
    {"/r/alphabet/x", false},
    {"/r/b", true},
    {"/r/b/abab.ab", false},
    {"/r/b/c.txt", false},
    {"/r/bc", true},
    {"/r/bc/c.txt", false},
    {"/r/caf\xc3\xa9.txt", false},
    {"/r/dir.with.dots", true},
    {"/r/dir.with.dots/[x].md", false},
    {"/r/dir.with.dots/star*name", false},
    {"/r/zeta", true},
    {"/s/t", true},
    {"/s/t/alpha2", false},
};

// Expected lists are compared in order, so this relies on kTree being written in tree order. With
// both flags false the result is empty.
std::vector<std::string> allPaths(bool dirs, bool files) {
  std::vector<std::string> out;
  for (const TreePath& s : kTree)
    if (s.isDirectory ? dirs : files) out.push_back(s.path);
  return out;
}

// n must not exceed v.size(), or the subtraction wraps around and resize() is asked for a huge
// vector. The one use cuts 2, "/s/t" and "/s/t/alpha2", the end of kTree.
std::vector<std::string> withoutLast(std::vector<std::string> v, size_t n) {
  v.resize(v.size() - n);
  return v;
}

// Three builds of the same tree: in order, with siblings and roots added in
// reverse (every entry appended), and the compacted form of the latter.
enum class Build { kInOrder, kReversed, kCompacted };

// Each build also checks that it has the shape it stands for, so a table can't pass on an index
// that turned out ordered when appended entries were meant. tree must be in tree order for
// kInOrder.
Index buildTree(Build build, const std::vector<TreePath>& tree = kTree) {
  Index index;
  if (build == Build::kInOrder) {
    addPaths(index, tree);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and can't be used in a
    // function that returns an Index.
    EXPECT_EQ(index.orderedEnd(), index.size());
    return index;
  }
  // Sorted by depth first so that a parent still comes before its children, then by path
  // descending so that siblings arrive backwards. By slashes, "/r" has depth 1, "/r/zeta" 2 and
  // "/r/b/c.txt" 3, and "/r/zeta" is added before "/r/b".
  std::vector<TreePath> reversed = tree;
  std::stable_sort(reversed.begin(), reversed.end(), [](const TreePath& a, const TreePath& b) {
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    if (depth(a.path) != depth(b.path)) return depth(a.path) < depth(b.path);
    return a.path > b.path;
  });
  addPaths(index, reversed);
  // Fewer than half the entries may be in the ordered region, which proves that the reversed order
  // did its work before the index is returned or compacted.
  EXPECT_LT(index.orderedEnd(), index.size() / 2);
  if (build == Build::kCompacted) return index.compacted();
  return index;
}

// One rule: the label names it in a failure, and expected holds every path found, in tree order,
// so a surplus hit fails as surely as a missing one.
struct Row {
  const char* label;
  QueryOptions options;
  std::vector<std::string> expected;
};

// Returns files only unless told otherwise, so a row that should find a directory has to pass dirs
// as true.
QueryOptions opts(std::string text, bool dirs = false, bool files = true) {
  QueryOptions o;
  o.text = std::move(text);
  o.returnDirs = dirs;
  o.returnFiles = files;
  return o;
}
// This and the next helpers take the options by value and hand back the changed copy, so they nest
// freely, as in within(withAny(opts(...)), ...).
QueryOptions withAny(QueryOptions o) { o.matchAny = true; return o; }
QueryOptions withWhole(QueryOptions o) { o.wholeWord = true; return o; }
QueryOptions withCase(QueryOptions o) { o.caseSensitive = true; return o; }
// An empty string means no filter, which is how a row sets only an exclude directory.
QueryOptions within(QueryOptions o, std::string_view include, std::string_view exclude = "") {
  o.setIncludeDir(include);
  o.setExcludeDir(exclude);
  return o;
}

// The plain-word rules, each with its edge: folding, whole words, wildcards, path words, and the
// include and exclude directories. Texts with a NUL give std::string an explicit length, 3 for a,
// NUL, b, because a plain literal would end at the NUL and search for "a" instead.
std::vector<Row> rows() {
  // The accented letters differ in their second byte, 0x89 against 0xA9, which ASCII folding
  // doesn't touch. So "CAF" with the upper letter finds only the first name, though the letters
  // around it fold.
  const std::string cafeUpper = "/r/CAF\xc3\x89.TXT", cafeLower = "/r/caf\xc3\xa9.txt";
  // A word without a slash looks at the name alone: "alpha" finds "/r/alphabet" when directories
  // are returned, but not the files in it. With "any", a name hit by several words is still listed
  // once, as "/r/b/c.txt" is for "c.t txt".
  return {
      {"word in the name, files by default", opts("alpha"), {"/r/Alpha.txt", "/s/t/alpha2"}},
      {"directories too", opts("alpha", true, true), {"/r/Alpha.txt", "/r/alphabet", "/s/t/alpha2"}},
      {"only directories", opts("alpha", true, false), {"/r/alphabet"}},
      {"neither kind", opts("alpha", false, false), {}},
      {"case sensitive", withCase(opts("alpha", true, true)), {"/r/alphabet", "/s/t/alpha2"}},
      {"case sensitive upper", withCase(opts("ALPHA", true, true)), {}},
      {"upper case word folds", opts("BEta"), {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c"}},
      {"all words", opts("beta gamma"), {"/r/alphabet/beta-gamma.c"}},
      {"blanks and tabs split", opts(" \tgamma \t beta\t"), {"/r/alphabet/beta-gamma.c"}},
      {"any word", withAny(opts("gamma zeta", true, true)), {"/r/alphabet/beta-gamma.c", "/r/zeta"}},
      {"any of three words, overlapping", withAny(opts("zeta gamma beta", true, true)),
       {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c", "/r/zeta"}},
      {"a word given twice", opts("beta BETA beta"), {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c"}},
      {"any word, overlapping hits once", withAny(opts("c.t txt")),
       {"/r/Alpha.txt", cafeUpper, "/r/b/c.txt", "/r/bc/c.txt", cafeLower}},
      {"empty text: every file", opts(""), allPaths(false, true)},
      {"only blanks: every directory", opts(" \t ", true, false), allPaths(true, false)},
      {"everything", opts("", true, true), allPaths(true, true)},
      {"whole word between punctuation", withWhole(opts("beta")), {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c"}},
      {"whole word: a digit is alphanumeric", withWhole(opts("alpha")), {"/r/Alpha.txt"}},
      {"whole word: inside a word", withWhole(opts("gam")), {}},
      {"whole word: a later occurrence qualifies", withWhole(opts("ab")), {"/r/b/abab.ab"}},
      {"whole word: at both ends of the name", withWhole(opts("zeta", true, true)), {"/r/zeta"}},
      {"pattern over the whole name", opts("*.txt"), {"/r/Alpha.txt", cafeUpper, "/r/b/c.txt", "/r/bc/c.txt", cafeLower}},
      {"pattern case sensitive", withCase(opts("*.TXT")), {cafeUpper}},
      {"question mark is one byte", opts("?.txt"), {"/r/b/c.txt", "/r/bc/c.txt"}},
      {"question mark against a two-byte character", opts("caf?.txt"), {}},
      {"two question marks for a two-byte character", opts("caf??.txt"), {cafeUpper, cafeLower}},
      {"bracket is literal", opts("[x]*"), {"/r/dir.with.dots/[x].md"}},
      {"pattern is anchored", opts("lpha*", true, true), {}},
      {"star alone: every file", opts("*"), allPaths(false, true)},
      {"star matches a literal star", opts("star*name"), {"/r/dir.with.dots/star*name"}},
      {"whole word does not apply to patterns", withWhole(opts("alph*", true, true)),
       {"/r/Alpha.txt", "/r/alphabet", "/s/t/alpha2"}},
      {"pattern and word", opts("*.c beta"), {"/r/alphabet/beta-gamma.c"}},
      {"non-ASCII bytes compared exactly", opts("\xc3\xa9"), {cafeLower}},
      {"non-ASCII upper", opts("\xc3\x89"), {cafeUpper}},
      {"ASCII folded, the rest exact", opts("CAF\xc3\x89"), {cafeUpper}},
      {"path word", opts("b/c"), {"/r/b/c.txt"}},
      {"path word with a leading slash", opts("/r/b", true, true),
       {"/r/b", "/r/b/abab.ab", "/r/b/c.txt", "/r/bc", "/r/bc/c.txt"}},
      {"path word folds case", opts("ALPHABET/b"), {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c"}},
      {"path pattern", opts("/r/*/c.txt"), {"/r/b/c.txt", "/r/bc/c.txt"}},
      {"path pattern is anchored", opts("r/*/c.txt"), {}},
      {"path pattern, star crosses slashes", opts("*/alphabet/*", true, true),
       {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c", "/r/alphabet/x"}},
      {"path word and name word", opts("/b/ c"), {"/r/b/c.txt"}},
      {"path word, whole word", withWhole(opts("r/b", true, true)), {"/r/b", "/r/b/abab.ab", "/r/b/c.txt"}},
      {"path word, any", withAny(opts("s/t zeta", true, true)), {"/r/zeta", "/s/t", "/s/t/alpha2"}},
      {"include: strictly below", within(opts("", true, true), "/r/b"), {"/r/b/abab.ab", "/r/b/c.txt"}},
      {"include: trailing slash", within(opts("", true, true), "/r/b/"), {"/r/b/abab.ab", "/r/b/c.txt"}},
      {"include: duplicate slashes", within(opts("c"), "/r//b"), {"/r/b/c.txt"}},
      {"include above a root", within(opts("", true, true), "/s"), {"/s/t", "/s/t/alpha2"}},
      {"include the file system root", within(opts("alpha"), "/"), {"/r/Alpha.txt", "/s/t/alpha2"}},
      {"include missing", within(opts(""), "/r/nothing"), {}},
      {"include a file", within(opts(""), "/r/Alpha.txt"), {}},
      {"include relative", within(opts(""), "r"), {}},
      {"exclude: it and below", within(opts("c", true, true), "", "/r/b"),
       {cafeUpper, "/r/alphabet/beta-gamma.c", "/r/bc", "/r/bc/c.txt", cafeLower}},
      {"exclude: trailing slashes", within(opts("c", true, true), "", "/r/b//"),
       {cafeUpper, "/r/alphabet/beta-gamma.c", "/r/bc", "/r/bc/c.txt", cafeLower}},
      {"exclude a root from above", within(opts("", true, true), "", "/s"),
       withoutLast(allPaths(true, true), 2)},
      {"exclude a file", within(opts("c.txt"), "", "/r/b/c.txt"), {"/r/bc/c.txt"}},
      {"exclude everything", within(opts(""), "", "/"), {}},
      {"include and exclude", within(opts("a"), "/r", "/r/alphabet"),
       {"/r/Alpha.txt", cafeUpper, "/r/a b", "/r/b/abab.ab", cafeLower, "/r/dir.with.dots/star*name"}},
      {"exclude inside include, any word", within(withAny(opts("x zeta", true, true)), "/r", "/r/dir.with.dots"),
       {"/r/Alpha.txt", cafeUpper, "/r/alphabet/x", "/r/b/c.txt", "/r/bc/c.txt", cafeLower, "/r/zeta"}},
      {"roots are entries", opts("t", true, false), {"/r/alphabet", "/r/dir.with.dots", "/r/zeta", "/s/t"}},
      {"a NUL byte matches nothing", opts(std::string("a\0b", 3), true, true), {}},
      {"a NUL word under any", withAny(opts(std::string("zeta a\0b", 8), true, true)), {"/r/zeta"}},
      {"a NUL word alone under any", withAny(opts(std::string("a\0b", 3), true, true)), {}},
  };
}

// The forms of a word beyond plain words: quotes, !, |, ext:, regex:.
std::vector<Row> formRows() {
  // The same two names as in rows(), needed again because folding applies to extensions and
  // regexes as well: "EXT:TXT" finds both, and finds only the upper one when case counts.
  const std::string cafeUpper = "/r/CAF\xc3\x89.TXT", cafeLower = "/r/caf\xc3\xa9.txt";
  const std::vector<std::string> txt = {"/r/Alpha.txt", cafeUpper, "/r/b/c.txt", "/r/bc/c.txt", cafeLower};
  // The other 8 of the 13 files in kTree, so this and txt together are every file. A file added to
  // the tree belongs in one of the two lists.
  const std::vector<std::string> noTxt = {"/r/a b", "/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c",
                                          "/r/alphabet/x", "/r/b/abab.ab", "/r/dir.with.dots/[x].md",
                                          "/r/dir.with.dots/star*name", "/s/t/alpha2"};
  // Negation covers the whole word, so "!txt|h" drops names with "txt" and names with "h".
  // "/r/alphabet/x" stays, since the 'h' is in its directory and not in its name. Under "any",
  // "gamma zeta !beta" loses beta-gamma.c even though "gamma" matched it.
  return {
      {"quoted blank", opts("\"a b\""), {"/r/a b"}},
      {"quotes inside a word", opts("a\" \"b"), {"/r/a b"}},
      {"unclosed quote runs to the end", opts("\"a b"), {"/r/a b"}},
      {"empty quotes are no word", opts("\"\" \"\""), allPaths(false, true)},
      {"quoted star is literal", opts("\"*\""), {"/r/dir.with.dots/star*name"}},
      {"quoted star beside a wildcard", opts("star\"*\"*"), {"/r/dir.with.dots/star*name"}},
      {"quoted star and question mark wildcard", opts("?tar\"*\"name"), {"/r/dir.with.dots/star*name"}},
      {"quoted star is not a wildcard", opts("\"*\"*"), {}},
      {"quoted operators are literal", opts("\"!zeta\" \"ext:txt\" \"regex:a\" \"beta|gamma\""), {}},
      {"quoted prefix is literal", withAny(opts("\"ext:\"txt \"regex:\"a")), {}},
      {"quoted path word", opts("\"b/c\""), {"/r/b/c.txt"}},
      {"quoted word, whole word", withWhole(opts("\"a b\"")), {"/r/a b"}},
      {"quoted word, case counts", withCase(opts("\"A b\"")), {}},
      {"not", opts("!txt"), noTxt},
      {"word and not", opts("beta !gamma"), {"/r/alphabet/BETA.h"}},
      {"only a first ! negates", opts("!!x"), allPaths(false, true)},
      {"a lone ! is plain", opts("!", true, true), {}},
      {"not applies to every alternative", opts("!txt|h"),
       {"/r/a b", "/r/alphabet/beta-gamma.c", "/r/alphabet/x", "/r/b/abab.ab", "/r/dir.with.dots/[x].md",
        "/r/dir.with.dots/star*name"}},
      {"not, whole word", withWhole(opts("!alpha")),
       {cafeUpper, "/r/a b", "/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c", "/r/alphabet/x", "/r/b/abab.ab",
        "/r/b/c.txt", "/r/bc/c.txt", cafeLower, "/r/dir.with.dots/[x].md", "/r/dir.with.dots/star*name",
        "/s/t/alpha2"}},
      {"not, case counts", withCase(opts("beta|BETA !BETA")), {"/r/alphabet/beta-gamma.c"}},
      {"not a path word", opts("c.txt !/bc/"), {"/r/b/c.txt"}},
      {"any: positive words, not always excludes", withAny(opts("gamma zeta !beta", true, true)), {"/r/zeta"}},
      {"any: only not words", withAny(opts("!txt !h !md")),
       {"/r/a b", "/r/alphabet/beta-gamma.c", "/r/alphabet/x", "/r/b/abab.ab", "/r/dir.with.dots/star*name"}},
      {"not a pattern", opts("!*.*"), {"/r/a b", "/r/alphabet/x", "/r/dir.with.dots/star*name", "/s/t/alpha2"}},
      {"alternatives", opts("zeta|gamma", true, true), {"/r/alphabet/beta-gamma.c", "/r/zeta"}},
      {"alternatives and a word", opts("beta|zz c"), {"/r/alphabet/beta-gamma.c"}},
      {"alternative patterns", opts("*.h|*.md"), {"/r/alphabet/BETA.h", "/r/dir.with.dots/[x].md"}},
      {"alternative path word", opts("b/c|zeta", true, true), {"/r/b/c.txt", "/r/zeta"}},
      {"only bars is plain", opts("| ||", true, true), {}},
      {"empty alternatives dropped", opts("zeta||", true, true), {"/r/zeta"}},
      {"! inside an alternative is plain", opts("zeta|!b", true, true), {"/r/zeta"}},
      {"alternatives, whole word", withWhole(opts("gam|beta")), {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c"}},
      {"alternatives, case counts", withCase(opts("BETA|ZETA", true, true)), {"/r/alphabet/BETA.h"}},
      {"alternatives under any", withAny(opts("zeta|x.md gamma", true, true)),
       {"/r/alphabet/beta-gamma.c", "/r/zeta"}},
      {"two alternatives words", opts("c|h beta|zz"), {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c"}},
      {"alternatives without literals", opts("*|? beta"), {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c"}},
      {"extensions", opts("ext:h;md"), {"/r/alphabet/BETA.h", "/r/dir.with.dots/[x].md"}},
      {"extension with its dot, empty items dropped", opts("ext:;.c;"), {"/r/alphabet/beta-gamma.c"}},
      {"extension prefix in any case, folded", opts("EXT:TXT"), txt},
      {"extension, case counts", withCase(opts("ext:TXT")), {cafeUpper}},
      {"extension with no item is plain", opts("ext: ext:;", true, true), {}},
      {"extension with dots inside", opts("ext:with.dots", true, false), {"/r/dir.with.dots"}},
      {"extension: the name's end only", opts("ext:tx"), {}},
      {"extension: wildcards are plain", opts("ext:* ext:?"), {}},
      {"extension: whole word does not apply", withWhole(opts("ext:ab")), {"/r/b/abab.ab"}},
      {"extension alternatives", opts("ext:h|ext:md|zz"), {"/r/alphabet/BETA.h", "/r/dir.with.dots/[x].md"}},
      {"not an extension", opts("!ext:txt"), noTxt},
      {"extension under any", withAny(opts("ext:h zeta", true, true)), {"/r/alphabet/BETA.h", "/r/zeta"}},
      {"regex", opts("regex:^c.*\\.txt$"), {cafeUpper, "/r/b/c.txt", "/r/bc/c.txt", cafeLower}},
      {"regex, case counts", withCase(opts("regex:^c.*\\.txt$")), {"/r/b/c.txt", "/r/bc/c.txt", cafeLower}},
      {"regex prefix in any case", opts("REGEX:beta"), {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c"}},
      {"empty regex: every name", opts("regex:", true, false), allPaths(true, false)},
      {"not the empty regex: nothing", opts("!regex: a", true, true), {}},
      {"regex takes the bars", opts("regex:^(zeta|x)$", true, true), {"/r/alphabet/x", "/r/zeta"}},
      {"regex: a dot is one byte", opts("regex:caf.\\.txt"), {}},
      {"regex: two dots for a two-byte letter", opts("regex:caf..\\.txt"), {cafeUpper, cafeLower}},
      {"regex over the path", opts("regex:^/r/b/"), {"/r/b/abab.ab", "/r/b/c.txt"}},
      {"regex: whole word does not apply", withWhole(opts("regex:gam")), {"/r/alphabet/beta-gamma.c"}},
      {"regex under any", withAny(opts("regex:^x$ zeta", true, true)), {"/r/alphabet/x", "/r/zeta"}},
      {"not a regex", opts("!regex:\\."), {"/r/a b", "/r/alphabet/x", "/r/dir.with.dots/star*name", "/s/t/alpha2"}},
      {"regex of either literal", opts("regex:zeta|gamma", true, true), {"/r/alphabet/beta-gamma.c", "/r/zeta"}},
      {"regex with literals and a word", opts("regex:b.t.* c"), {"/r/alphabet/beta-gamma.c"}},
      {"regex without a literal", opts("regex:^.$ !regex:[a-w]", true, true), {"/r/alphabet/x"}},
      {"a word after regex: is plain", opts("beta|regex:x"), {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c"}},
      // Over the names in one go, a class that takes a NUL reaches into the
      // next name: each name is still checked on its own.
      {"regex: no match across names", opts("regex:\\Wb", true, true), {"/r/a b"}},
      {"regex: an end, then the next name's first byte", opts("regex:$.?", true, true), allPaths(true, true)},
      {"regex: two ends in a row", opts("regex:$$", true, true), allPaths(true, true)},
      {"regex: a start inside", opts("regex:(^b|^z)e", true, true),
       {"/r/alphabet/BETA.h", "/r/alphabet/beta-gamma.c", "/r/zeta"}},
      {"regex: anchors of two names", opts("regex:(x$|^b)\\W", true, true), {}},
  };
}

// The parameter is the way the index is built, so one body checks every row against all three
// builds.
class QueryTableTest : public ::testing::TestWithParam<Build> {};

// Runs each row through two routes, search() and Query::matches(), which have to agree with the
// table and so with each other. Failures are not fatal, so one run reports every broken row.
TEST_P(QueryTableTest, EveryRule) {
  Index index = buildTree(GetParam());
  std::vector<Row> all = rows(), forms = formRows();
  all.insert(all.end(), forms.begin(), forms.end());
  for (const Row& row : all) {
    Query query(row.options);
    // Compared unsorted, so this also checks tree order, which in the reversed build doesn't
    // follow the ids.
    EXPECT_EQ(pathsOf(index, search(index, query)), row.expected) << row.label;
    // The per-entry check agrees with the search.
    std::vector<std::string> matched;
    for (EntryId e = 0; e < index.size(); ++e)
      if (query.matches(index, e)) matched.push_back(index.pathOf(e));
    // The loop above collects paths by id, which is tree order only for some builds, so both sides
    // are sorted and only the set is compared here.
    std::vector<std::string> expectedSorted = row.expected;
    std::sort(matched.begin(), matched.end());
    std::sort(expectedSorted.begin(), expectedSorted.end());
    EXPECT_EQ(matched, expectedSorted) << row.label << " (matches)";
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, QueryTableTest, ::testing::Values(Build::kInOrder, Build::kReversed, Build::kCompacted),
                         [](const ::testing::TestParamInfo<Build>& param) {
                           // Becomes the last part of the test's name, where gtest wants distinct
                           // names of plain letters and digits.
                           switch (param.param) {
                             case Build::kInOrder: return std::string("InOrder");
                             case Build::kReversed: return std::string("Reversed");
                             default: return std::string("Compacted");
                           }
                         });

// Follows one query through a removal and a re-adding. Ids taken before the removal must still
// give their paths, while search() and matches() must no longer report them.
TEST(QueryTest, RemovedEntriesLeaveResultsButStayRenderable) {
  Index index = buildTree(Build::kInOrder);
  Query query(opts("c.txt"));
  std::vector<EntryId> before = search(index, query);
  // Fatal, because before[0] is read further down and needs the list to have an element.
  ASSERT_EQ(pathsOf(index, before), (std::vector<std::string>{"/r/b/c.txt", "/r/bc/c.txt"}));
  // Removes only the directory by name; its c.txt has to disappear from the results along with it.
  index.removeEntry(index.findPath("/r/b"));
  EXPECT_EQ(pathsOf(index, search(index, query)), (std::vector<std::string>{"/r/bc/c.txt"}));
  // A list taken earlier still renders.
  EXPECT_EQ(pathsOf(index, before), (std::vector<std::string>{"/r/b/c.txt", "/r/bc/c.txt"}));
  // before[0] is the old "/r/b/c.txt", whose id still renders but must not match.
  EXPECT_FALSE(query.matches(index, before[0]));

  // Re-added under new ids, found in tree order again.
  EntryId b = index.addEntry(index.findPath("/r"), "b", true);
  // Added last, after "/r/bc/c.txt", yet expected before it: the search has to merge appended
  // entries into tree order.
  index.addEntry(b, "c.txt", false);
  EXPECT_EQ(pathsOf(index, search(index, query)), (std::vector<std::string>{"/r/b/c.txt", "/r/bc/c.txt"}));
  // The path "/r/b" now belongs to both a removed and a live directory; the include filter, and
  // the exclude filter after it, must resolve it to the live one.
  EXPECT_EQ(pathsOf(index, search(index, Query(within(opts(""), "/r/b")))), (std::vector<std::string>{"/r/b/c.txt"}));
  EXPECT_EQ(pathsOf(index, search(index, Query(within(opts("c.txt"), "", "/r/b")))),
            (std::vector<std::string>{"/r/bc/c.txt"}));
}

// Repeats are recognised after folding, so the three spellings count as one word when case is
// ignored and as two, "beta" and "BETA", when it counts.
TEST(QueryTest, AWordGivenTwiceIsSearchedOnce) {
  EXPECT_EQ(Query(opts("beta BETA beta")).words().size(), 1u);
  EXPECT_EQ(Query(withCase(opts("beta BETA beta"))).words().size(), 2u);
  // Many copies under "any word" cost what one does, not a pass and a list each.
  Index index = buildTree(Build::kInOrder);
  // Builds 20000 words that fold to the same "gamma"; with "zeta" added, exactly two may be left
  // in the query.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += i % 2 ? "GAMMA " : "gamma ";
  Query repeated(withAny(opts(many + "zeta", true, true)));
  EXPECT_EQ(repeated.words().size(), 2u);
  EXPECT_EQ(pathsOf(index, search(index, repeated)), (std::vector<std::string>{"/r/alphabet/beta-gamma.c", "/r/zeta"}));
}

// Folding has to change ASCII letters inside a pattern without treating it as Latin-1 text, in
// which 0xE9 and 0xC9 would fold to each other. The cases write the byte raw, as an escape, in a
// class and in a negated class.
TEST(QueryTest, RegexFoldsOnlyAsciiLetters) {
  // Bytes 0xE9 and 0xC9 are a letter pair in Latin-1; here they are two bytes.
  Index index;
  addPaths(index, {{"/r", true}, {"/r/\xe9t\xe9", false}, {"/r/\xc9T\xc9", false}, {"/r/\xe9T", false},
                   {"/r/ete", false}, {"/r/ETE", false}});
  struct Case {
    std::string text;
    bool caseSensitive;
    std::vector<std::string> expected;
  };
  // Where both "\xe9T" and "\xe9t\xe9" are found, the first leads because 'T' (0x54) sorts before
  // 't' (0x74). For the negated class, folding makes 't' exclude 'T' too, so "\xe9T" is refused by
  // its last byte and the three names ending in E, e and \xc9 remain.
  const std::vector<Case> cases = {
      {"regex:\xe9t", false, {"/r/\xe9T", "/r/\xe9t\xe9"}},
      {"regex:\\xe9t", false, {"/r/\xe9T", "/r/\xe9t\xe9"}},
      {"regex:[\\xe9]T", false, {"/r/\xe9T", "/r/\xe9t\xe9"}},
      {"regex:\\x{c9}", false, {"/r/\xc9T\xc9"}},
      {"regex:[^\\xe9t]$", false, {"/r/ETE", "/r/ete", "/r/\xc9T\xc9"}},
      {"regex:\\P{Lu}T", false, {"/r/\xe9T", "/r/\xe9t\xe9"}},  // not upper case: no ASCII letter, but \xe9
      {"regex:\xe9t", true, {"/r/\xe9t\xe9"}},
      {"regex:^(?P<first>E)t\\pL$", false, {"/r/ETE", "/r/ete"}},
      {"regex:\\Qet\\E", false, {"/r/ETE", "/r/ete"}},
      {"\xe9t*", false, {"/r/\xe9T", "/r/\xe9t\xe9"}},
  };
  for (const Case& c : cases) {
    QueryOptions o = opts(c.text);
    o.caseSensitive = c.caseSensitive;
    EXPECT_EQ(pathsOf(index, search(index, Query(o))), c.expected) << c.text;
  }
}

// A pattern that can't be compiled must throw QueryRejected from the Query constructor, before any
// index is searched, with a reason that fits on one line.
TEST(QueryTest, ARegexThatCannotRunRejectsTheQuery) {
  struct Case {
    std::string text;
    std::string reason;  // part of the message
  };
  // The bad pattern isn't always the first word or a positive one: a negated regex, and one
  // following an ordinary word with alternatives, must reject the query too.
  std::vector<Case> cases = {
      {"regex:a(b", "missing )"},
      {"ok !regex:[z-a]", "invalid character class range"},
      {"regex:\\", "trailing \\"},
      {"regex:(a{1000}){1000}", "invalid repetition size"},
      {"regex:a**", "bad repetition operator"},
      {"regex:\\xe9(", "missing )"},
      {"zz|x regex:(?P<n>a)(?P<n)b)", "invalid named capture group"},
  };
  // Each repeat of 1000 is accepted by itself, but 1000 of them together ask for a million copies
  // of the class, so it is the size of the compiled pattern that fails. The nested repeat in the
  // table is refused earlier, for its repetition count.
  std::string large = "regex:";
  for (int i = 0; i < 1000; ++i) large += "[a-q]{1000}";
  cases.push_back({large, "pattern too large"});
  for (const Case& c : cases) {
    // Under "any", another word could answer without the regex, so this checks that the query is
    // rejected even then.
    for (bool any : {false, true}) {
      QueryOptions o = opts(c.text);
      o.matchAny = any;
      try {
        Query query(o);
        // Reached only when the constructor didn't throw. An exception of another type isn't
        // caught here and fails the test through gtest.
        ADD_FAILURE() << c.text << " compiled";
      } catch (const QueryRejected& rejected) {
        std::string message = rejected.what();
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << ": " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      }
    }
  }
  // A pattern that is only long is no failure, and a long reason is cut.
  EXPECT_NO_THROW(Query(opts("regex:" + std::string(100000, 'a'))));
  // The pattern is 100001 bytes long, so a message that quoted it whole would go far beyond the
  // limit of 300.
  try {
    Query query(opts("regex:(" + std::string(100000, 'a')));
  } catch (const QueryRejected& rejected) {
    EXPECT_LT(std::string(rejected.what()).size(), 300u);
  }
}

// The literals let a scan look for plain bytes first and run the regex only where one occurs. That
// is correct only if every match holds at least one of them, and an empty list means that there is
// nothing to look for.
TEST(QueryTest, RegexLiteralsChooseWhatIsScanned) {
  struct Case {
    const char* pattern;
    std::vector<std::string> literals;  // one of which every match holds
  };
  // For an alternation, the set has to cover both branches, so "foo|bar" needs both. In
  // "(abc|abd)x" the x is joined to each branch. "x[0-9]+yz" keeps the longer "yz" and drops "x".
  // "a*" can match nothing at all, so no literal is required.
  const std::vector<Case> cases = {
      {"READme.*\\.txt", {"readme"}},
      {"foo|bar", {"bar", "foo"}},
      {"x[0-9]+yz", {"yz"}},
      {"(abc|abd)x", {"abcx", "abdx"}},
      {"a*", {}},
      {".", {}},
  };
  for (const Case& c : cases) {
    std::string error;
    // Returns null and fills error for a pattern that doesn't compile, so the assertion must come
    // before term is used.
    std::unique_ptr<RegexTerm> term = RegexTerm::compile(c.pattern, false, error);
    ASSERT_TRUE(term) << error;
    std::vector<std::string> literals = term->requiredLiterals();
    // Sorted so that the test doesn't depend on the order in which the literals are handed back.
    std::sort(literals.begin(), literals.end());
    EXPECT_EQ(literals, c.literals) << c.pattern;
  }
}

// Shows which words are left once the constructor has dropped those it doesn't need, in the order
// the query holds them.
std::vector<std::string> wordTexts(const Query& q) {
  std::vector<std::string> out;
  for (const QueryWord& w : q.words()) out.push_back(w.text);
  return out;
}

// Under "any", a word is redundant when each entry it matches is also matched by another word.
// Dropping it saves a scan, but dropping one word too many loses results, so the table has pairs
// on both sides of that line.
TEST(QueryTest, AnyWordDropsWordsThatOnlyMatchWhereAnotherDoes) {
  struct Case {
    const char* label;
    QueryOptions options;
    std::vector<std::string> kept;
  };
  // "foo-bar" goes because "foo" stands whole inside it, but "foobar" stays because there 'b'
  // follows "foo". "*.txt?" and whole word "txt" are both kept, as "a.txt2" matches the first
  // while the digit spoils the second. "b/c" stays beside "b", since "/r/b/c.txt" has no 'b' in
  // its name.
  const Case cases[] = {
      {"a word holding another", withAny(opts("xabcx a abc")), {"a"}},
      {"folded before comparing", withAny(opts("ABC b")), {"b"}},
      {"case sensitive", withCase(withAny(opts("Abc A abc"))), {"A", "abc"}},
      {"all words keeps every word", opts("xabcx a abc"), {"xabcx", "a", "abc"}},
      {"whole word: bounded inside the longer word", withWhole(withAny(opts("foo-bar foobar foo"))),
       {"foobar", "foo"}},
      {"whole word: at the longer word's ends", withWhole(withAny(opts("bar foo-bar"))), {"bar"}},
      {"pattern holding a word", withAny(opts("*c.txt c.t")), {"c.t"}},
      {"pattern run beside a wildcard", withAny(opts("al?ha alp")), {"al?ha", "alp"}},
      {"whole word: pattern end bounds", withWhole(withAny(opts("*.txt txt"))), {"txt"}},
      {"whole word: a wildcard does not bound", withWhole(withAny(opts("*.txt? txt alp* alp"))),
       {"*.txt?", "txt", "alp*", "alp"}},
      {"not whole: the same run is covered", withAny(opts("*.txt? txt alp* alp")), {"txt", "alp"}},
      {"a name word does not cover a path word", withAny(opts("b/c b")), {"b/c", "b"}},
      {"a path word covers a longer one", withAny(opts("/r/b /r/")), {"/r/"}},
      {"a path word covers a path pattern", withAny(opts("/r/*/c.txt r/")), {"r/"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wordTexts(Query(c.options)), c.kept) << c.label;
}

// Any word must find what each word finds on its own, also when most words
// are dropped as covered or some have no literal to scan for. The names tell
// apart a word inside another word from a whole one, and a pattern's run
// beside a wildcard from one at its end.
TEST(QueryTest, AnyWordFindsTheUnionOfItsWords) {
  // Close neighbours such as "alpha.txt" and "alpha.txt2", or "foo-bar" and "foobar", are there so
  // that a word dropped wrongly leaves a visible gap in the result.
  const std::vector<TreePath> tree = {
      {"/u", true},           {"/u/ABC", false},       {"/u/Foo.md", false},   {"/u/alp", false},
      {"/u/alp-x", false},    {"/u/alpha.txt", false}, {"/u/alpha.txt2", false}, {"/u/alpine", false},
      {"/u/b", true},         {"/u/b/c.txt", false},   {"/u/b/c.txtx", false}, {"/u/foo-bar", false},
      {"/u/foobar", false},   {"/u/r", true},          {"/u/r/b", true},       {"/u/r/b/one", false},
      {"/u/xabcx", false},
  };
  // Neighbouring words often cover one another, and neighbours are what the runs below combine, so
  // reordering this list changes which pairs are tested.
  const std::vector<std::string> words = {
      "a",   "al",     "alp",    "alpha", "txt",    "c.t", "c.txt", "*.txt", "*.txt?", "?.txt",     "alp*",
      "al?ha", "b",    "b/c",    "/u/r",  "/u/r/b", "r/",  "r/b/",  "one",   "foo",    "foo-bar",   "bar",
      "ABC", "abc",    "Foo",    "x",     "*",      "xabcx", "u/*/c.txt", "*/b/*"};
  for (Build build : {Build::kInOrder, Build::kReversed, Build::kCompacted}) {
    Index index = buildTree(build, tree);
    // The two low bits of variant choose whole word and case, so 0 to 3 goes through all four
    // combinations.
    for (int variant = 0; variant < 4; ++variant) {
      for (size_t first = 0; first < words.size(); ++first) {
        // Runs of words, wrapping around, so that coverers come before and
        // after what they cover.
        for (size_t count : {2u, 3u, 7u}) {
          QueryOptions o = opts("", true, true);
          o.wholeWord = variant & 1;
          o.caseSensitive = variant & 2;
          std::vector<EntryId> expected;
          for (size_t k = 0; k < count; ++k) {
            const std::string& w = words[(first + k) % words.size()];
            o.text += w + " ";
            // Copied from o to take over the kinds, whole word and case of this variant, then
            // reduced to a single word, for which no covering can take place.
            QueryOptions one = o;
            one.text = w;
            std::vector<EntryId> found = search(index, Query(one));
            expected.insert(expected.end(), found.begin(), found.end());
          }
          // The results of the single words are strung together, so they have to be brought into
          // tree order. Ids won't do as the key, because in the reversed build they don't follow
          // the tree. Sorting also puts equal ids side by side, as std::unique requires.
          std::sort(expected.begin(), expected.end(), [&index](EntryId x, EntryId y) {
            return index.compareTreeOrder(x, y) < 0;
          });
          expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
          // Set only now, so the single searches above ran without it and form an independent
          // answer.
          o.matchAny = true;
          EXPECT_EQ(pathsOf(index, search(index, Query(o))), pathsOf(index, expected))
              << o.text << " whole=" << o.wholeWord << " case=" << o.caseSensitive;
        }
      }
    }
  }
}

// Compares ids rather than paths, on the build whose entries are mostly appended, so the order
// comes from sorting during the search and not from the way the index is stored.
TEST(QueryTest, SameStateSameOrder) {
  Index index = buildTree(Build::kReversed);
  Query query(opts("", true, true));
  std::vector<EntryId> first = search(index, query);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(search(index, query), first);
}

// Half a million files in 500 directories, in tree order, searched with and without a usable
// literal and from several threads at once. Parts that were joined wrongly would show up as
// misplaced, missing or doubled results.
TEST(QueryTest, LargeIndexSplitAcrossThreadsKeepsOrder) {
  // Big enough for the search to split the name scan in four.
  Index index;
  EntryId root = index.addRoot("/big");
  std::vector<std::string> expected;
  // The numbers are padded with zeros, so counting up is also byte order and each entry goes into
  // the ordered region. Without the padding, "d10" would come after "d9" here but before it in the
  // tree.
  for (int d = 0; d < 500; ++d) {
    char dirName[16];
    std::snprintf(dirName, sizeof dirName, "d%03d", d);
    EntryId dir = index.addEntry(root, dirName, true);
    for (int f = 0; f < 1000; ++f) {
      char name[64];
      std::snprintf(name, sizeof name, "file-%04d-%s.dat", f, f % 97 == 0 ? "needle" : "hay");
      index.addEntry(dir, name, false);
      // Taken for f = 0, 97, ..., 970, which is 11 files in each directory and 5500 in all,
      // recorded in creation order.
      if (f % 97 == 0) expected.push_back(std::string("/big/") + dirName + "/" + name);
    }
  }
  ASSERT_EQ(index.orderedEnd(), index.size());
  // File names add up to 494500 times 17 bytes plus 5500 times 20, or 8516500, not far above the
  // 8388608 asked for. Shortening the names or lowering the counts can take the index below the
  // size this test needs.
  ASSERT_GT(index.nameArena().size(), size_t{8} << 20);
  EXPECT_EQ(pathsOf(index, search(index, Query(opts("NEEDLE")))), expected);
  // Every name holds "dat": no block can be skipped, so this scan reads the
  // names without the filter and is split, and the parts must join in tree
  // order. Searches at once share the helper threads.
  std::vector<std::thread> others;
  // Sized before the threads start, so each writes to its own element and the vector never moves
  // under them.
  std::vector<size_t> othersFound(3);
  for (size_t t = 0; t < othersFound.size(); ++t)
    others.emplace_back([&, t] { othersFound[t] = search(index, Query(opts("hay"))).size(); });
  std::vector<EntryId> all = search(index, Query(opts("dat")));
  // The counts may be read only after this, and the threads use local variables of the test, so
  // they have to end before it does.
  for (std::thread& t : others) t.join();
  EXPECT_EQ(all.size(), 500000u);
  // Ids were given out in tree order here, so rising ids are enough to show tree order without
  // rendering half a million paths.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (size_t found : othersFound) EXPECT_EQ(found, 500000u - expected.size());
  // A regex without a literal, anchored, searched over the names in parts on
  // copies of their own; and with one.
  EXPECT_EQ(pathsOf(index, search(index, Query(opts("regex:^f.{9}NEE")))), expected);
  // Here "needle.dat" is fixed text that can be scanned for, but the anchors and the digits still
  // have to be checked by the regex on each name.
  EXPECT_EQ(pathsOf(index, search(index, Query(opts("regex:^file-[0-9]+-needle\\.dat$")))), expected);
  // No 'h' in the whole name leaves exactly the needle files, because the others contain "hay";
  // the class would also accept a separator between names, so a match running over several names
  // would spoil the count.
  EXPECT_EQ(search(index, Query(opts("regex:^[^h]*$"))).size(), expected.size());
}

}  // namespace
}  // namespace trovex
