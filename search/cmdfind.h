// The search client: requests the pages of one search, writes the results and
// decides when the search is complete.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "platform/util_window.h"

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

 private:
  friend void OnFindResults(const char* const* matches, int32_t count, int32_t total, uint32_t reserved);

  platform::TUtilWindow* FWindow;
  bool FDone;
  int32_t FIndex;
  int32_t FLimit;
  int32_t FPageSize;

  bool FStatusReported = false;
  std::exception_ptr FCallbackFailure;  // kept by the callback, raised again by Run
};

extern TTrovexCLI* TrovexCLI;

// The client's result callback.
void OnFindResults(const char* const* matches, int32_t count, int32_t total, uint32_t reserved);
