#include "search/cmdfind.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "classlib/textio.h"
#include "commandline/options.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "search/product_address.h"
#include "search/rivovidir.h"
#include "search/terminal_quoting.h"

TTrovexCLI* TrovexCLI = nullptr;

namespace {

constexpr int32_t kDefaultPageSize = 2000;
constexpr int32_t kFallbackPageSize = 25;
constexpr uint16_t kLibraryTimeoutValue = 1000;
constexpr int kBatchTimeoutMs = 30000;
constexpr char kPausePrompt[] = "Press anykey to continue...";

// How long the loop waits for the batch of a request the library accepted.
// Test hook: XTROV_TEST_CALLBACK_TIMEOUT_MS shortens it so that a test of a
// batch that never comes need not wait half a minute.
int BatchTimeoutMs() {
  const char* text = std::getenv("XTROV_TEST_CALLBACK_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') return kBatchTimeoutMs;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > kBatchTimeoutMs) return kBatchTimeoutMs;
  return static_cast<int>(value);
}

std::string_view PathOf(const char* match) { return match ? std::string_view(match) : std::string_view(); }

// What ends each result with -0, instead of a line end.
constexpr std::string_view kNul("\0", 1);

}  // namespace

std::string StatusMessage(int32_t status) {
  switch (status) {
    case kRivovidirTimeout: return "Search timeout, no result returned";
    case kRivovidirNotRunning: return "Trovex is not running";
    case kRivovidirCommunicationFailed: return "Communication with trovex failed";
    case kRivovidirTooOld:
      return std::string("Trovex version is too old, please update Trovex first at ") + kProductWebAddress;
    case kRivovidirNotInstalled:
      return std::string("Trovex is not installed please install Trovex first at ") + kProductWebAddress;
    case kRivovidirUnknownError: return "Opps, unknown error occured.";
    default: return std::string();
  }
}

TTrovexCLI::TTrovexCLI()
    : FWindow(new platform::TUtilWindow()), FDone(false), FIndex(0), FLimit(0), FPageSize(kDefaultPageSize) {}

TTrovexCLI::~TTrovexCLI() {
  EndSearch();
  delete FWindow;
}

void TTrovexCLI::SetPageSize(int32_t value) { FPageSize = value; }

void TTrovexCLI::Run() {
  // A negative start would make later pages overlap earlier ones.
  FIndex = std::max<int32_t>(FindOption.StartIndex, 0);
  FLimit = FindOption.Total;
  FWritten = 0;
  FCut = TCut{};
  // NUL-separated output is for programs, which need the raw bytes.
  FQuoteForTerminal = !NulSeparated && platform::IsTerminal(platform::StdHandle(platform::StdStream::Output));
  FTerminalUtf8 = platform::TerminalDecodesUtf8();
  if (FLimit > 0 && FLimit < kDefaultPageSize) FPageSize = std::min(FLimit, FPageSize);
  if (FPageSize <= 0) FPageSize = kFallbackPageSize;
  FDone = false;
  const int timeoutMs = BatchTimeoutMs();
  try {
    RequestPage();
    while (!FDone) {
      uint32_t message = 0;
      if (!FWindow->WaitMessage(message, timeoutMs)) {
        if (AbandonOverdueRequest()) ReportStatus(kRivovidirTimeout);
        continue;
      }
      if (message == WM_CLOSE) {
        FDone = true;
      } else if (message == WM_NEXTPAGE) {
        if (PagedDisplay) {
          Pause();
        } else {
          // What is written goes out before the next page is asked for, so
          // that a reader at the other end of a pipe is not kept waiting.
          StdOut().Flush();
          IOTest();
        }
        RequestPage();
      }
    }
  } catch (...) {
    EndSearch();
    throw;
  }
  EndSearch();
  if (FCallbackFailure) std::rethrow_exception(FCallbackFailure);
}

void TTrovexCLI::RequestPage() {
  static const std::string kEmpty;
  int32_t asked;
  int32_t index;
  {
    std::lock_guard<std::mutex> hold(FBatchLock);
    // With a limit, never ask for more than is still missing.
    asked = FLimit > 0 ? std::min(FPageSize, FLimit - FWritten) : FPageSize;
    index = FIndex;
    FRequested = asked;
    FAwaitingBatch = true;
  }
  int32_t status = Find(SearchTerm, OnFindResults, FindOption.IncludeDir, FindOption.ExcludeDir, kEmpty, asked,
                        index, FindOption.MatchAny, FindOption.WholeWord, FindOption.CaseSensitive,
                        FindOption.ReturnDirs, FindOption.ReturnFiles, kLibraryTimeoutValue);
  if (status != kRivovidirOk) {
    {
      // Waits for a batch still being written on the library's thread, so the
      // status line comes after it and no batch follows.
      std::lock_guard<std::mutex> hold(FBatchLock);
      FAwaitingBatch = false;
    }
    ReportStatus(status);
  }
}

TTrovexCLI::TCut TTrovexCLI::LimitCut() {
  std::lock_guard<std::mutex> hold(FBatchLock);
  return FCut;
}

void TTrovexCLI::ReportStatus(int32_t status) {
  FDone = true;
  FStatusReported = true;
  StdOut().WriteLn(StatusMessage(status));
  IOTest();
}

void TTrovexCLI::Finish() { FWindow->PostMessage(WM_CLOSE); }

void TTrovexCLI::RequestNextPage() { FWindow->PostMessage(WM_NEXTPAGE); }

void TTrovexCLI::Pause() {
  StdOut().WriteLn();
  IOTest();
  StdOut().WriteLn(kPausePrompt);
  IOTest();
  StdOut().WriteLn();
  IOTest();
  // The prompt has to be visible before the read waits, also on a pipe.
  StdOut().Flush();
  IOTest();
  StdIn().ReadLn();
  IOTest();
}

bool TTrovexCLI::AbandonOverdueRequest() {
  std::lock_guard<std::mutex> hold(FBatchLock);
  if (!FAwaitingBatch) return false;  // the batch came meanwhile; its messages are queued
  FAwaitingBatch = false;
  return true;
}

void TTrovexCLI::EndSearch() {
  std::lock_guard<std::mutex> hold(FBatchLock);
  FAwaitingBatch = false;
  FOutputFile.reset();
}

void TTrovexCLI::TakeBatch(const char* const* matches, int32_t count, int32_t total) {
  if (CountOnly) {
    StdOut().WriteInt(total);
    StdOut().WriteLn();
    IOTest();
    Finish();
    return;
  }
  const int32_t delivered = matches != nullptr && count > 0 ? count : 0;
  // A library that sends more than asked for still gets no more than the limit written.
  const int32_t writable = FLimit > 0 ? std::min(delivered, FLimit - FWritten) : delivered;
  const int64_t next = static_cast<int64_t>(FIndex) + delivered;
  const bool complete = (FLimit > 0 && FWritten + writable >= FLimit) || total <= next ||
                        delivered < FRequested || next > std::numeric_limits<int32_t>::max();
  WriteBatch(matches, writable);
  FWritten += writable;
  // The limit ended the list while the library counts matches after it.
  if (FLimit > 0 && FWritten >= FLimit && total > static_cast<int64_t>(FIndex) + writable)
    FCut = {true, FWritten, total};
  if (!complete) FIndex = static_cast<int32_t>(next);
  // Posted only once the batch is out: the loop must not end the search while
  // the batch is still being written on the library's thread.
  if (complete) Finish();
  RequestNextPage();
}

void TTrovexCLI::WriteBatch(const char* const* matches, int32_t count) {
  if (OutputFileName.empty()) {
    for (int32_t i = 0; i < count; ++i) {
      std::string_view path = PathOf(matches[i]);
      if (FQuoteForTerminal && NeedsTerminalQuoting(path, FTerminalUtf8)) {
        FQuotedPath.clear();
        AppendTerminalQuoted(FQuotedPath, path, FTerminalUtf8);
        path = FQuotedPath;
      }
      StdOut().Write(QuoteString);
      StdOut().Write(path);
      StdOut().Write(QuoteString);
      if (NulSeparated)
        StdOut().Write(kNul);
      else
        StdOut().WriteLn();
      IOTest();
    }
    return;
  }
  // The first batch creates the file, replacing an old one, even when it is empty.
  if (!FOutputFile) FOutputFile = std::make_unique<TFileStream>(OutputFileName, TFileStream::Mode::Create);
  FFileBatch.clear();
  for (int32_t i = 0; i < count; ++i) {
    FFileBatch += QuoteString;
    FFileBatch += PathOf(matches[i]);
    FFileBatch += QuoteString;
    FFileBatch += NulSeparated ? kNul : std::string_view("\r\n");
  }
  if (!FFileBatch.empty()) FOutputFile->Write(FFileBatch.data(), FFileBatch.size());
}

void RIVOVIDIR_CALL OnFindResults(const char* const* matches, int32_t count, int32_t total, uint32_t /*reserved*/) {
  TTrovexCLI* client = TrovexCLI;
  if (client == nullptr) return;
  std::lock_guard<std::mutex> hold(client->FBatchLock);
  // A batch nobody waits for (a second one for a request, or one after the
  // search ended) is dropped.
  if (!client->FAwaitingBatch) return;
  client->FAwaitingBatch = false;
  try {
    client->TakeBatch(matches, count, total);
  } catch (...) {
    // Nothing may unwind into the library; Run raises it on the main thread.
    client->FCallbackFailure = std::current_exception();
    client->Finish();
  }
}
