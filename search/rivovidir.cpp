#include "search/rivovidir.h"

int32_t Find(const std::string& searchText, TFindCallback callback, const std::string& includeDir,
             const std::string& excludeDir, const std::string& unusedText, int32_t pageSize,
             int32_t startIndex, bool matchAny, bool wholeWord, bool caseSensitive, bool returnDirs,
             bool returnFiles, uint16_t timeoutValue) {
  // c_str() is the zero-terminated view the library expects; an empty text is
  // a pointer to a single zero byte, never null.
  return rivovidir_find(searchText.c_str(), callback, includeDir.c_str(), excludeDir.c_str(),
                        unusedText.c_str(), pageSize, startIndex, matchAny ? 1u : 0u,
                        wholeWord ? 1u : 0u, caseSensitive ? 1u : 0u, returnDirs ? 1u : 0u,
                        returnFiles ? 1u : 0u, timeoutValue);
}
