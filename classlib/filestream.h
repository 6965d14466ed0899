// A write-only file stream: the output file of a search.
#pragma once
#include <cstddef>
#include <string>

#include "platform/file_io.h"

class TFileStream {
 public:
  enum class Mode { Create, Append };
  // Raises EFCreateError (Create) or EFOpenError (Append) naming the full path.
  TFileStream(const std::string& fileName, Mode mode);
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Raises EWriteError when not every byte could be written.
  void Write(const char* data, size_t size);

 private:
  platform::FileHandle FHandle;
};
