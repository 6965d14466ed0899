/*
 * Writes timestamped lines to a descriptor, standard error until a file is given, and opens the
 * log file. A Logger owns the file it is given. One mutex covers both the switch of descriptor and
 * the writing of a line.
 */
#include "trovex/service/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace trovex {

Logger::Logger() : fd_(STDERR_FILENO) {}

// file_ is declared before fd_, so it is already set when fd_ reads it.
Logger::Logger(UniqueFd file) : file_(std::move(file)), fd_(file_.get()) {}

void Logger::redirect(UniqueFd file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
  fd_ = file_.valid() ? file_.get() : STDERR_FILENO;
}

void Logger::log(std::string_view message) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ld ", now.tv_nsec / 1000000);

  std::string line;
  line.reserve(32 + message.size());
  line.append(stamp);
  line.append(message);
  line.push_back('\n');

  // Held over the whole loop, so a line written in parts stays in one piece and redirect cannot
  // close the descriptor midway.
  std::lock_guard lock(mutex_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere left to report a failing log
    p += w;
    left -= static_cast<size_t>(w);
  }
}

UniqueFd openLogFile(const std::string& path, size_t maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > maxBytes)
    ::rename(path.c_str(), (path + ".old").c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
  // Checked on the open descriptor, not the path, so the file checked is the one written to. The
  // mode given to open applies only to a new file; 022 are the write bits of group and others.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    throw std::runtime_error("the log file " + path + " is not this user's own file (type, owner or mode)");
  return fd;
}

}  // namespace trovex
