// The C entry points. Nothing beyond this file is visible to the caller, and
// nothing thrown inside gets past it.
#include <cxxabi.h>

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "librivovidir/service_client.h"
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
    trovex::FindArguments arguments;
    arguments.searchText = textOrEmpty(searchText);
    arguments.includeDir = textOrEmpty(includeDir);
    arguments.excludeDir = textOrEmpty(excludeDir);
    arguments.pageSize = pageSize;
    arguments.startIndex = startIndex;
    arguments.flags = findFlags(matchAny, wholeWord, caseSensitive, returnDirs, returnFiles);
    arguments.silence = std::chrono::milliseconds(timeoutValue != 0 ? timeoutValue : kDefaultSilenceMs);

    trovex::ResultPage page;
    int32_t status = trovex::ServiceClient::instance().find(arguments, page);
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
    return trovex::ServiceClient::instance().checkRequirement();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding the caller's frames
  } catch (...) {
    return kRivovidirUnknownError;
  }
}

RIVOVIDIR_EXPORT int32_t RIVOVIDIR_CALL LaunchTrovex(void) {
  try {
    return trovex::ServiceClient::instance().launchService();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding the caller's frames
  } catch (...) {
    return kRivovidirUnknownError;
  }
}

}  // extern "C"
