// Files and standard streams as the operating system provides them. The class
// library's streams and text I/O sit on these few calls, so a port replaces
// this file's implementation and nothing above it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using FileHandle = intptr_t;
inline constexpr FileHandle kInvalidHandle = -1;

enum class StdStream { Input, Output, Error };

FileHandle StdHandle(StdStream stream);
bool IsTerminal(FileHandle handle);

// Each returns kInvalidHandle and stores the system's error number on failure.
FileHandle CreateFileForWrite(const std::string& path, int& systemError);  // replaces an old file
FileHandle OpenFileForAppend(const std::string& path, int& systemError);
void CloseFile(FileHandle handle);

// Writes every byte, retrying interrupted and short writes.
bool WriteAll(FileHandle handle, const char* data, size_t size, int& systemError);
// Reads what is there, up to `size` bytes: 0 at the end of input, -1 on failure.
long ReadSome(FileHandle handle, char* data, size_t size, int& systemError);

// The I/O failure code for a system error: the codes the class library has a
// text for where one fits, the system's own number otherwise.
int IoErrorCode(int systemError);
// The system's reason for an error, as a sentence.
std::string SystemErrorText(int systemError);
// `path` made absolute against the current directory.
std::string ExpandFileName(const std::string& path);

}  // namespace platform
