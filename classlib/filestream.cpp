/*
 * Opens the output file on construction, writes blocks to it and closes it on destruction. A
 * failed open throws out of the constructor, so no object exists then and neither Write nor the
 * destructor meets an invalid handle.
 */
#include "classlib/filestream.h"

#include "classlib/exceptions.h"

TFileStream::TFileStream(const std::string& fileName, Mode mode) {
  int error = 0;
  if (mode == Mode::Create) {
    FHandle = platform::CreateFileForWrite(fileName, error);
    if (FHandle == platform::kInvalidHandle)
      throw EFCreateError("Cannot create file \"" + platform::ExpandFileName(fileName) + "\". " +
                          platform::SystemErrorText(error));
  } else {
    FHandle = platform::OpenFileForAppend(fileName, error);
    if (FHandle == platform::kInvalidHandle)
      throw EFOpenError("Cannot open file \"" + platform::ExpandFileName(fileName) + "\". " +
                        platform::SystemErrorText(error));
  }
}

TFileStream::~TFileStream() { platform::CloseFile(FHandle); }

void TFileStream::Write(const char* data, size_t size) {
  int error = 0;
  // The system's error code is not passed on in the message.
  if (!platform::WriteAll(FHandle, data, size, error)) throw EWriteError("Stream write error");
}
