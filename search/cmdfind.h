// The search client: requests the pages of one search, writes the results and
// decides when the search is complete.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "classlib/filestream.h"
#include "platform/util_window.h"
#include "librivovidir/rivovidir.h"

inline constexpr uint32_t WM_CLOSE = 16;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_NEXTPAGE = WM_USER + 100;

// The line printed for a nonzero library status; empty for an unknown one.
std::string StatusMessage(int32_t status);

class TTrovexCLI {
 public:
  TTrovexCLI();
  virtual ~TTrovexCLI();

  void SetPageSize(int32_t value);
  // Runs the search to its end. Raises a failure that arose while results
  // were written, whatever thread the library called back on.
  void Run();
  void RequestPage();
  void ReportStatus(int32_t status);
  void Finish();
  void RequestNextPage();

  // True when the search stopped on a library status instead of running to its end.
  bool StatusReported() const { return FStatusReported; }

  // After Run: whether the limit ended the list while the library had more
  // matches; then how many results were written, and the library's total of
  // all matches, from the batch that reached the limit.
  struct TCut {
    bool Cut = false;
    int32_t Written = 0;
    int32_t Total = 0;
  };
  TCut LimitCut();

 private:
  friend void RIVOVIDIR_CALL OnFindResults(const char* const* matches, int32_t count, int32_t total, uint32_t reserved);

  platform::TUtilWindow* FWindow;
  bool FDone;
  int32_t FIndex;
  int32_t FLimit;
  int32_t FPageSize;

  bool FStatusReported = false;
  std::exception_ptr FCallbackFailure;  // kept by the callback, raised again by Run

  // One batch, on whatever thread the library called back on.
  void TakeBatch(const char* const* matches, int32_t count, int32_t total);
  void WriteBatch(const char* const* matches, int32_t count);
  void Pause();
  // True when the request in flight never got its batch; it is then abandoned.
  bool AbandonOverdueRequest();
  // Refuses every batch from now on and closes the output file.
  void EndSearch();

  // Guards what a batch changes, so that a batch delivered on the library's
  // thread never overlaps the loop's next request or the end of the search.
  std::mutex FBatchLock;
  bool FAwaitingBatch = false;  // a request returned 0 and its batch has not come yet
  int32_t FRequested = 0;       // matches asked for by the request in flight
  int32_t FWritten = 0;         // results written so far, counted from the first one asked for
  std::unique_ptr<TFileStream> FOutputFile;
  std::string FFileBatch;       // one batch's lines for the output file, reused
  TCut FCut;

  // Decided once per run: paths to standard output are quoted when they could
  // act on the terminal that shows them.
  bool FQuoteForTerminal = false;
  bool FTerminalUtf8 = true;
  std::string FQuotedPath;  // one path in its quoted form, reused
};

extern TTrovexCLI* TrovexCLI;

// The client's result callback.
void RIVOVIDIR_CALL OnFindResults(const char* const* matches, int32_t count, int32_t total, uint32_t reserved);
