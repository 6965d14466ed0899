// The service's log: one line per event, with a timestamp, written with a
// single write() so lines from different threads never interleave.
//
// It stays bounded while the service runs: a log file that grows past its
// limit is moved aside to "<path>.old" (replacing the one before) and begun
// again, and a complaint that comes again and again (a bad connection each
// time, say) is written once a minute at most, with the count of those held
// back. Any thread may log; the mutex guards the file and the counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace trovex {

// A log file opened by openLogFile, with what its rotation needs.
struct LogFile {
  UniqueFd fd;
  std::string path;
  size_t maxBytes = 0;
  size_t bytes = 0;  // its size when opened
};

class Logger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Logs to standard error.
  explicit Logger(Clock clock = std::chrono::steady_clock::now);
  // Logs to a file opened for appending (owned), without a bound.
  explicit Logger(UniqueFd file);

  void log(std::string_view message);
  // `subject: message`, unless the same message came within the last
  // minute: then it is counted, and written with the count when the minute
  // is over (at its next coming, or at flushComplaints).
  void complain(std::string_view subject, std::string_view message);
  // Writes the counts of complaints held back for a minute or more; for a timer.
  void flushComplaints();

  // Points the log at another descriptor (the detached service moves from
  // standard error to its log file).
  void redirect(UniqueFd file);
  // The same, for a file moved aside and begun again when it grows past its limit.
  void redirect(LogFile file);

 private:
  void writeLine(std::string_view message);  // mutex_ held
  void rotateIfFull(size_t nextLine);         // mutex_ held
  void writeHeldBack(const std::string& message, uint64_t count);  // mutex_ held

  Clock clock_;
  std::mutex mutex_;
  UniqueFd file_;
  int fd_;
  std::string path_;  // empty: no rotation
  size_t maxBytes_ = 0;
  size_t bytes_ = 0;
  struct Complaint {
    std::chrono::steady_clock::time_point since;  // of the line last written
    uint64_t heldBack = 0;
  };
  // At most kMaxComplaintKinds texts; beyond them, complaints are written
  // as they come (they are still bounded by the file's rotation).
  static constexpr size_t kMaxComplaintKinds = 256;
  std::map<std::string, Complaint, std::less<>> complaints_;
};

// Opens (creating mode 0600) the log file for appending, first moving a log
// grown past maxBytes aside to "<path>.old". Throws std::system_error.
LogFile openLogFile(const std::string& path, size_t maxBytes);

}  // namespace trovex
