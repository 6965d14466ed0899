/*
 * Writes timestamped lines to standard error or an owned file, with one mutex over the descriptor,
 * byte count and complaint table. Plain messages and complaints both end in writeLine, which lets
 * rotateIfFull swap the file before it writes. Rotation needs the path and limit that
 * redirect(LogFile) supplies.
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

namespace {

// The text in writeHeldBack says "minute", so the two must change together.
constexpr auto kComplaintWindow = std::chrono::minutes(1);

}  // namespace

Logger::Logger(Clock clock) : clock_(std::move(clock)), fd_(STDERR_FILENO) {}

Logger::Logger(UniqueFd file) : clock_(std::chrono::steady_clock::now), file_(std::move(file)), fd_(file_.get()) {}

void Logger::redirect(UniqueFd file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
  fd_ = file_.valid() ? file_.get() : STDERR_FILENO;
  // A bare descriptor has no name to rename, and the empty path turns rotation off.
  path_.clear();
}

void Logger::redirect(LogFile file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file.fd);
  fd_ = file_.valid() ? file_.get() : STDERR_FILENO;
  path_ = file_.valid() ? std::move(file.path) : std::string();
  maxBytes_ = file.maxBytes;
  bytes_ = file.bytes;
}

void Logger::log(std::string_view message) {
  std::lock_guard lock(mutex_);
  writeLine(message);
}

void Logger::complain(std::string_view subject, std::string_view message) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  // The key is the message without its subject, so the same message from two subjects shares one
  // window and one count.
  auto it = complaints_.find(message);
  if (it != complaints_.end() && now - it->second.since < kComplaintWindow) {
    ++it->second.heldBack;
    return;
  }
  if (it != complaints_.end()) {
    if (it->second.heldBack > 0) writeHeldBack(it->first, it->second.heldBack);
    it->second = Complaint{now, 0};
  } else if (complaints_.size() < kMaxComplaintKinds) {
    // With the table full, a new text is not remembered and so is written each time.
    complaints_.emplace(std::string(message), Complaint{now, 0});
  }
  std::string line;
  line.reserve(subject.size() + 2 + message.size());
  line.append(subject).append(": ").append(message);
  writeLine(line);
}

void Logger::flushComplaints() {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  for (auto it = complaints_.begin(); it != complaints_.end();) {
    if (now - it->second.since < kComplaintWindow) {
      ++it;
      continue;
    }
    if (it->second.heldBack > 0) writeHeldBack(it->first, it->second.heldBack);
    // Entries with nothing held back go too, which frees places for new texts.
    it = complaints_.erase(it);
  }
}

void Logger::writeHeldBack(const std::string& message, uint64_t count) {
  writeLine(std::to_string(count) + " more in the minute after the last such line: " + message);
}

void Logger::rotateIfFull(size_t nextLine) {
  // A line that exactly fills the file still fits: with a limit of 100 and 90 bytes written, 10
  // more stay and 11 rotate.
  if (path_.empty() || bytes_ + nextLine <= maxBytes_) return;
  try {
    // The file is renamed away first: openLogFile then begins a new one.
    if (::rename(path_.c_str(), (path_ + ".old").c_str()) != 0) return;
    LogFile fresh = openLogFile(path_, maxBytes_);
    file_ = std::move(fresh.fd);
    // The raw copy must follow the owner, as the assignment above closes the old descriptor.
    fd_ = file_.get();
    bytes_ = fresh.bytes;
  } catch (const std::exception&) {
    // Nowhere new to write: the lines go on to the file moved aside, and
    // the next line tries again.
    bytes_ = 0;
  }
}

void Logger::writeLine(std::string_view message) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // Milliseconds are padded to three digits: 45000000 ns becomes ".045 ".
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ld ", now.tv_nsec / 1000000);

  std::string line;
  line.reserve(32 + message.size());
  line.append(stamp);
  line.append(message);
  line.push_back('\n');

  // Rotating before the write keeps a line from being split between two files.
  rotateIfFull(line.size());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere left to report a failing log
    p += w;
    left -= static_cast<size_t>(w);
    bytes_ += static_cast<size_t>(w);
  }
}

LogFile openLogFile(const std::string& path, size_t maxBytes) {
  struct stat st {};
  // A failed rename is ignored, and the oversized file is then appended to.
  if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > maxBytes)
    ::rename(path.c_str(), (path + ".old").c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
  // The checks use the open descriptor, so they describe the file actually written. Mode 0644
  // passes, 0664 does not. This call also refreshes the size returned below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    throw std::runtime_error("the log file " + path + " is not this user's own file (type, owner or mode)");
  return LogFile{std::move(fd), path, maxBytes, static_cast<size_t>(st.st_size)};
}

}  // namespace trovex
