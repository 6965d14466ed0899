// The C entry points. Nothing beyond this file is visible to the caller, and
// nothing thrown inside gets past it.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "librivovidir/service_client.h"
#include "common/full_io.h"
#include "protocol/messages.h"
#include "librivovidir/rivovidir.h"

#define RIVOVIDIR_EXPORT __attribute__((visibility("default")))

namespace {

std::string_view textOrEmpty(const char* text) { return text != nullptr ? text : ""; }

uint32_t findFlags(uint32_t matchAny, uint32_t wholeWord, uint32_t caseSensitive, uint32_t returnDirs,
                   uint32_t returnFiles) {
  using namespace trovex::protocol;
  return (matchAny ? kFindMatchAny : 0) | (wholeWord ? kFindWholeWord : 0) |
         (caseSensitive ? kFindCaseSensitive : 0) | (returnDirs ? kFindReturnDirs : 0) |
         (returnFiles ? kFindReturnFiles : 0);
}

// A standard error nobody drains must not hold up the caller.
constexpr std::chrono::milliseconds kRefusalWriteTimeout{1000};

// Why a call failed that only the library can tell (the service's own words
// refusing a search text, a program it would not start), as one line on
// standard error: the caller's standard output stays free of it. Control
// bytes would break the line or drive a terminal.
void writeReason(std::string_view reason) {
  std::string line;
  for (char c : reason) line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  line.push_back('\n');
  trovex::writeFull(STDERR_FILENO, line.data(), line.size(), trovex::deadlineAfter(kRefusalWriteTimeout));
}

// The time-out argument is the longest silence from the service we accept;
// 0 would mean never waiting at all, so it takes the tool's usual value.
constexpr uint32_t kDefaultSilenceMs = 1000;

}  // namespace

extern "C" {

RIVOVIDIR_EXPORT int32_t RIVOVIDIR_CALL rivovidir_find(const char* searchText, TFindCallback callback,
                                                       const char* includeDir, const char* excludeDir,
                                                       const char* /*unusedText*/, int32_t pageSize,
                                                       int32_t startIndex, uint32_t matchAny, uint32_t wholeWord,
                                                       uint32_t caseSensitive, uint32_t returnDirs,
                                                       uint32_t returnFiles, uint32_t timeoutValue) {
  try {
    if (callback == nullptr) return kRivovidirUnknownError;
    rivovidir::FindArguments arguments;
    arguments.searchText = textOrEmpty(searchText);
    arguments.includeDir = textOrEmpty(includeDir);
    arguments.excludeDir = textOrEmpty(excludeDir);
    arguments.pageSize = pageSize;
    arguments.startIndex = startIndex;
    arguments.flags = findFlags(matchAny, wholeWord, caseSensitive, returnDirs, returnFiles);
    arguments.silence = std::chrono::milliseconds(timeoutValue != 0 ? timeoutValue : kDefaultSilenceMs);

    rivovidir::ResultPage page;
    int32_t status = rivovidir::ServiceClient::instance().find(arguments, page);
    if (status == kRivovidirBadSearch) writeReason(page.refusal.empty() ? "the search text cannot be run" : page.refusal);
    if (status != kRivovidirOk) return status;

    // The page holds at most pageSize paths, so its size fits the count.
    int32_t count = static_cast<int32_t>(page.paths.size());
    page.paths.push_back(nullptr);  // never hand out a null array, even for an empty page
    constexpr int64_t kMaxTotal = std::numeric_limits<int32_t>::max();
    int32_t total = static_cast<int32_t>(page.total < kMaxTotal ? page.total : kMaxTotal);
    callback(page.paths.data(), count, total, 0);
    return kRivovidirOk;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding the caller's frames
  } catch (...) {
    return kRivovidirUnknownError;
  }
}

RIVOVIDIR_EXPORT int32_t RIVOVIDIR_CALL CheckRequirement(void) {
  try {
    return rivovidir::ServiceClient::instance().checkRequirement();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding the caller's frames
  } catch (...) {
    return kRivovidirUnknownError;
  }
}

RIVOVIDIR_EXPORT int32_t RIVOVIDIR_CALL LaunchTrovex(void) {
  try {
    std::string refusal;
    int32_t status = rivovidir::ServiceClient::instance().launchService(refusal);
    // The caller may not look at the status: the user must still learn why
    // nothing started.
    if (!refusal.empty()) writeReason(refusal);
    return status;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding the caller's frames
  } catch (...) {
    return kRivovidirUnknownError;
  }
}

}  // extern "C"
