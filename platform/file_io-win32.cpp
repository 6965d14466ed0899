#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <limits>
#include <vector>

#include "platform/file_io.h"

namespace platform {

namespace {

HANDLE AsHandle(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }
FileHandle FromHandle(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

FileHandle OpenWith(const std::string& path, DWORD access, DWORD disposition, int& systemError) {
  // Not inheritable: a service that the tool starts must not keep the output file open.
  HANDLE handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    systemError = static_cast<int>(GetLastError());
    return kInvalidHandle;
  }
  return FromHandle(handle);
}

}  // namespace

FileHandle StdHandle(StdStream stream) {
  DWORD which = STD_INPUT_HANDLE;
  if (stream == StdStream::Output) which = STD_OUTPUT_HANDLE;
  if (stream == StdStream::Error) which = STD_ERROR_HANDLE;
  HANDLE handle = GetStdHandle(which);
  // A process started without standard handles gets null here.
  if (handle == nullptr) return kInvalidHandle;
  return FromHandle(handle);
}

bool IsTerminal(FileHandle handle) {
  // The NUL device is a character device too, but it has no console mode.
  DWORD mode = 0;
  return GetFileType(AsHandle(handle)) == FILE_TYPE_CHAR && GetConsoleMode(AsHandle(handle), &mode) != 0;
}

FileHandle CreateFileForWrite(const std::string& path, int& systemError) {
  return OpenWith(path, GENERIC_WRITE, CREATE_ALWAYS, systemError);
}

FileHandle OpenFileForAppend(const std::string& path, int& systemError) {
  // Append access alone: every write goes to the end of the file.
  return OpenWith(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING, systemError);
}

void CloseFile(FileHandle handle) {
  if (handle != kInvalidHandle) CloseHandle(AsHandle(handle));
}

bool WriteAll(FileHandle handle, const char* data, size_t size, int& systemError) {
  constexpr size_t kMostPerCall = std::numeric_limits<DWORD>::max() / 2;
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(size < kMostPerCall ? size : kMostPerCall);
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle), data, chunk, &written, nullptr)) {
      systemError = static_cast<int>(GetLastError());
      return false;
    }
    if (written == 0) {
      systemError = ERROR_WRITE_FAULT;
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

long ReadSome(FileHandle handle, char* data, size_t size, int& systemError) {
  constexpr size_t kMostPerCall = 1 << 20;
  DWORD got = 0;
  if (ReadFile(AsHandle(handle), data, static_cast<DWORD>(size < kMostPerCall ? size : kMostPerCall), &got,
               nullptr))
    return static_cast<long>(got);
  DWORD error = GetLastError();
  // A pipe whose writer has gone is at its end, not broken.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  systemError = static_cast<int>(error);
  return -1;
}

int IoErrorCode(int systemError) {
  // The system's codes for a missing file or path, too many open files and
  // access denied are already 2, 3, 4 and 5.
  switch (systemError) {
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return 101;
    default: return systemError;
  }
}

std::string SystemErrorText(int systemError) {
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(systemError), 0, reinterpret_cast<char*>(&text), 0,
                                nullptr);
  if (length == 0 || text == nullptr) return "System error " + std::to_string(systemError);
  std::string message(text, length);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  return message;
}

std::string ExpandFileName(const std::string& path) {
  std::vector<char> full(MAX_PATH + 1);
  for (;;) {
    DWORD length = GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    if (length < full.size()) return std::string(full.data(), length);
    full.resize(length + 1);  // the size asked for includes the terminating zero
  }
}

}  // namespace platform
