// The service's log: one line per event, with a timestamp, written with a
// single write() so lines from different threads never interleave.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace trovex {

class Logger {
 public:
  // Logs to standard error.
  Logger();
  // Logs to a file opened for appending (owned).
  explicit Logger(UniqueFd file);

  void log(std::string_view message);
  // Points the log at another descriptor (the detached service moves from
  // standard error to its log file).
  void redirect(UniqueFd file);

 private:
  std::mutex mutex_;
  UniqueFd file_;
  int fd_;
};

// Opens (creating mode 0600) the log file for appending, first moving a log
// grown past maxBytes aside to "<path>.old". Throws std::system_error.
UniqueFd openLogFile(const std::string& path, size_t maxBytes);

}  // namespace trovex
