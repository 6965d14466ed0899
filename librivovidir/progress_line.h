// The one status line a search shows on the terminal while the service is
// still building its first index.
#pragma once
#include <cstdint>

namespace rivovidir {

// Writes to stderr only when stderr is a terminal: anything else (a file, a
// pipe, a test) would keep the carriage returns and erase sequences as
// garbage. The line is erased again when the object goes away, so the caller's
// output starts on a clean line.
class ProgressLine {
 public:
  ProgressLine();
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void show(uint64_t entriesScanned);

 private:
  bool enabled_;
  bool shown_ = false;
};

}  // namespace rivovidir
