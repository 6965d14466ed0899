#include "librivovidir/progress_line.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/full_io.h"

namespace rivovidir {

// Shared with the service.
using trovex::deadlineAfter;
using trovex::writeFull;

namespace {

// A terminal that does not drain its output must not hold up the search.
constexpr std::chrono::milliseconds kTerminalWriteTimeout{200};

// Carriage return, then erase to the end of the line.
constexpr char kEraseLine[] = "\r\033[K";

void writeToTerminal(const char* text, size_t length) {
  writeFull(STDERR_FILENO, text, length, deadlineAfter(kTerminalWriteTimeout));
}

}  // namespace

ProgressLine::ProgressLine() : enabled_(::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
  if (shown_) writeToTerminal(kEraseLine, sizeof kEraseLine - 1);
}

void ProgressLine::show(uint64_t entriesScanned) {
  // No count means a slow answer from a complete index: nothing to show.
  if (!enabled_ || entriesScanned == 0) return;
  char line[96];
  int length = std::snprintf(line, sizeof line, "%sIndexing files: %llu entries so far...",
                             kEraseLine, static_cast<unsigned long long>(entriesScanned));
  if (length <= 0) return;
  writeToTerminal(line, static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                                  : sizeof line - 1);
  shown_ = true;
}

}  // namespace rivovidir
