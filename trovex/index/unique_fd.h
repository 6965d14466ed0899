// A file descriptor that closes itself, and full reads and writes.
#pragma once

#include <cstddef>
#include <utility>

namespace trovex {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Closes now and reports close()'s result (0 or an errno value), which
  // matters after writes.
  int close();

 private:
  int fd_ = -1;
};

// Reads exactly size bytes unless end of file comes first; retries EINTR and
// short reads. Returns the bytes read, or -1 with errno set.
long long readFull(int fd, void* buffer, size_t size);
// Writes all size bytes, retrying EINTR and short writes. Returns 0, or -1
// with errno set.
int writeFull(int fd, const void* buffer, size_t size);

}  // namespace trovex
