// The binding to the search service's client library.
#pragma once
#include <cstdint>
#include <string>

#include "librivovidir/rivovidir.h"

// Hands one page request to the library: the strings as zero-terminated views,
// the flags as 0 or 1, and returns the library's status unchanged.
int32_t Find(const std::string& searchText, TFindCallback callback, const std::string& includeDir,
             const std::string& excludeDir, const std::string& unusedText, int32_t pageSize,
             int32_t startIndex, bool matchAny, bool wholeWord, bool caseSensitive, bool returnDirs,
             bool returnFiles, uint16_t timeoutValue);
