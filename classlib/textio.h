// Buffered text I/O on standard input and output.
//
// Writes and reads never raise by themselves: a failure is kept as the
// calling thread's pending I/O failure, and IOTest() raises it as an
// EInOutError and clears it. Every write or read statement of the tool is
// followed by IOTest().
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

class TTextOutput {
 public:
  // On a terminal each line end writes the line out at once; elsewhere
  // bytes go out when the buffer fills, at Flush() and at process end.
  TTextOutput(platform::FileHandle handle, bool flushAtLineEnd, size_t bufferSize);
  ~TTextOutput();

  void Write(std::string_view text);
  void WriteInt(int64_t value);
  void WriteLn();  // a single LF
  void WriteLn(std::string_view text) {
    Write(text);
    WriteLn();
  }
  void Flush();

 private:
  platform::FileHandle FHandle;
  bool FFlushAtLineEnd;
  // Not zero-filled: short output touches only the first page; longer output
  // has the whole buffer backed in one go.
  static constexpr size_t kSmallOutput = 4096;
  std::unique_ptr<char[]> FBuffer;
  size_t FSize;
  size_t FUsed = 0;
  bool FPrefaulted = false;
};

class TTextInput {
 public:
  explicit TTextInput(platform::FileHandle handle);

  static constexpr char kEndOfInput = 0x1A;
  // The next character; kEndOfInput at the end of input or on failure.
  char ReadChar();
  // Skips up to and including the next line end, or to the end of input.
  void ReadLn();

 private:
  bool Fill();
  platform::FileHandle FHandle;
  char FBuffer[4096];
  size_t FPos = 0, FEnd = 0;
};

TTextOutput& StdOut();
TTextInput& StdIn();

// Records `code` as the calling thread's pending I/O failure.
void SetInOutResult(int code);
// The calling thread's pending failure code, 0 when none; clears it.
int TakeInOutResult();
// Raises the calling thread's pending I/O failure, if any, as EInOutError.
void IOTest();
