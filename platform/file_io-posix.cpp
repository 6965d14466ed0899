/*
 * Implements the platform file calls on plain POSIX descriptors. A FileHandle is the descriptor
 * number itself, so the -1 of a failed open is already kInvalidHandle. The open, read and write
 * calls store errno through systemError when they fail and leave it alone when they succeed;
 * IoErrorCode and SystemErrorText then turn that number into a code or a text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/lexical_path.h"
#include "platform/file_io.h"

namespace platform {

FileHandle StdHandle(StdStream stream) {
  switch (stream) {
    case StdStream::Input: return STDIN_FILENO;
    case StdStream::Output: return STDOUT_FILENO;
    case StdStream::Error: return STDERR_FILENO;
  }
  return kInvalidHandle;
}

bool IsTerminal(FileHandle handle) { return isatty(static_cast<int>(handle)) == 1; }

static FileHandle OpenWith(const std::string& path, int flags, int& systemError) {
  // O_CLOEXEC keeps the descriptor out of programs started with exec. The mode 0666 is cut down by
  // the umask and counts only with O_CREAT; appending passes no O_CREAT, so a missing file fails
  // there with ENOENT.
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) systemError = errno;
  return fd;
}

FileHandle CreateFileForWrite(const std::string& path, int& systemError) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC, systemError);
}

FileHandle OpenFileForAppend(const std::string& path, int& systemError) {
  return OpenWith(path, O_WRONLY | O_APPEND, systemError);
}

void CloseFile(FileHandle handle) {
  if (handle != kInvalidHandle) close(static_cast<int>(handle));
}

bool WriteAll(FileHandle handle, const char* data, size_t size, int& systemError) {
  while (size > 0) {
    ssize_t written = write(static_cast<int>(handle), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      systemError = errno;
      return false;
    }
    // A count of 0 sets no errno, and trying again could loop forever.
    if (written == 0) {
      systemError = EIO;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

long ReadSome(FileHandle handle, char* data, size_t size, int& systemError) {
  for (;;) {
    ssize_t got = read(static_cast<int>(handle), data, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    systemError = errno;
    return -1;
  }
}

int IoErrorCode(int systemError) {
  switch (systemError) {
    case ENOENT: return 2;
    case ENAMETOOLONG: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM: return 5;
    case ENOSPC:
    case EDQUOT: return 101;
    // These numbers are named codes too (a device error would read "File
    // access denied"): they take the Windows code of the same failure.
    case EIO: return 1117;           // ERROR_IO_DEVICE
    case ENETDOWN: return 10050;     // WSAENETDOWN
    case ENETUNREACH: return 10051;  // WSAENETUNREACH
    case EISCONN: return 10056;      // WSAEISCONN
    default: return systemError;
  }
}

std::string SystemErrorText(int systemError) {
  char buffer[256];
  // The GNU strerror_r returns the text and may leave the buffer unused, so the result is what
  // must be read.
  return strerror_r(systemError, buffer, sizeof buffer);
}

std::string ExpandFileName(const std::string& path) {
  std::string cwd;
  if (path.empty() || path[0] != '/') {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      // ERANGE means the buffer was too small; after any other failure the path goes back
      // unchanged.
      if (errno != ERANGE) return path;
      buffer.resize(buffer.size() * 2);
    }
    cwd = buffer.data();
  }
  // "." and ".." are resolved by name, links not followed, as the Windows
  // call does: the text only names the file in a message.
  std::string full = trovex::resolveLexically(cwd, path);
  // An empty path gives the current directory with a slash at its end.
  if (full != "/" && (path.empty() || path.back() == '/')) full += '/';
  return full;
}

}  // namespace platform
