// The client library's public C interface (C99 or C++): three exported
// functions and the result callback. Installed for other programs; the tool,
// the real library and the scripted test library all include this one
// declaration so that the argument order and widths cannot drift apart.
//
// Every argument is one 32-bit slot: strings are zero-terminated 8-bit texts
// (never null; empty is a pointer to a zero byte), flags are exactly 0 or 1,
// the 16-bit time-out is zero-extended.
#pragma once
#include <stdint.h>

// The calling convention of the three functions and the callback: on 32-bit
// Windows that of system libraries (arguments pushed last to first, removed
// by the called function), elsewhere the platform's only one.
#if defined(_WIN32) && defined(__i386__)
#define RIVOVIDIR_CALL __stdcall
#else
#define RIVOVIDIR_CALL
#endif

// The symbol that stands for _Find: on 32-bit Windows in its stdcall form
// (leading underscore, argument bytes), which the import library maps to the
// exported name _Find.
#if defined(_WIN32) && defined(__i386__)
#define RIVOVIDIR_FIND_SYMBOL "__Find@52"
#else
#define RIVOVIDIR_FIND_SYMBOL "_Find"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Receives one batch: `matches` holds `count` path pointers valid only during
// the call; `total` counts the matches of the whole search; `reserved` is any value.
typedef void(RIVOVIDIR_CALL* TFindCallback)(const char* const* matches, int32_t count, int32_t total,
                                             uint32_t reserved);

// The symbol is named _Find; that spelling is reserved in C++, so the
// declaration carries it as an assembler label instead.
int32_t RIVOVIDIR_CALL rivovidir_find(const char* searchText, TFindCallback callback, const char* includeDir,
                                      const char* excludeDir, const char* unusedText, int32_t pageSize,
                                      int32_t startIndex, uint32_t matchAny, uint32_t wholeWord,
                                      uint32_t caseSensitive, uint32_t returnDirs, uint32_t returnFiles,
                                      uint32_t timeoutValue) __asm__(RIVOVIDIR_FIND_SYMBOL);

int32_t RIVOVIDIR_CALL CheckRequirement(void);
int32_t RIVOVIDIR_CALL LaunchTrovex(void);

#ifdef __cplusplus
}
#endif

// Statuses of _Find and CheckRequirement.
enum {
  kRivovidirOk = 0,
  kRivovidirTimeout = 1,
  kRivovidirNotRunning = 2,
  kRivovidirCommunicationFailed = 3,
  kRivovidirTooOld = 4,
  kRivovidirNotInstalled = 9,
  // The service will not run this search text (a regular expression that
  // does not compile, or is too large); the library has written why as one
  // line on standard error. For the tool it is a status without a message of
  // its own: an empty line.
  kRivovidirBadSearch = 10,
  kRivovidirUnknownError = 99,
};
