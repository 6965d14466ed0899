/*
 * Collects output in a buffer and serves input from another, calling the platform layer when the
 * first is full or flushed and the second is used up. A failed call leaves only a code in a
 * per-thread variable; IOTest takes it out and throws, so it has to be called on the thread that
 * did the I/O.
 */
#include "classlib/textio.h"

#include <charconv>

#include "classlib/exceptions.h"
#include "platform/memory.h"

namespace {
thread_local int pendingInOutResult = 0;
}

void SetInOutResult(int code) {
  // The first failure stays until it is taken, so a later one cannot hide the cause.
  if (pendingInOutResult == 0) pendingInOutResult = code;
}

int TakeInOutResult() {
  int code = pendingInOutResult;
  pendingInOutResult = 0;
  return code;
}

void IOTest() {
  if (int code = TakeInOutResult()) throw EInOutError(code);
}

TTextOutput::TTextOutput(platform::FileHandle handle, bool flushAtLineEnd, size_t bufferSize)
    : FHandle(handle), FFlushAtLineEnd(flushAtLineEnd), FBuffer(new char[bufferSize]), FSize(bufferSize) {}

TTextOutput::~TTextOutput() {
  Flush();
  // Clears a failure of this last flush, which would otherwise surface at an unrelated IOTest.
  TakeInOutResult();
}

void TTextOutput::Flush() {
  if (FUsed == 0) return;
  int error = 0;
  if (!platform::WriteAll(FHandle, FBuffer.get(), FUsed, error))
    SetInOutResult(platform::IoErrorCode(error));
  // Done after a failure too: the bytes are dropped, so Write finds room again and its loop ends.
  FUsed = 0;
}

void TTextOutput::Write(std::string_view text) {
  if (!FPrefaulted && FUsed + text.size() > kSmallOutput) {
    // Output that fills more than a page is likely to fill the buffer.
    platform::PrefaultForWriting(FBuffer.get(), FSize);
    FPrefaulted = true;
  }
  while (!text.empty()) {
    if (FUsed == FSize) Flush();
    size_t n = std::min(text.size(), FSize - FUsed);
    std::copy(text.data(), text.data() + n, FBuffer.get() + FUsed);
    FUsed += n;
    text.remove_prefix(n);
  }
}

void TTextOutput::WriteInt(int64_t value) {
  // Room enough for the longest value, 19 digits and a minus sign.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  Write(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

void TTextOutput::WriteLn() {
  Write("\n");
  if (FFlushAtLineEnd) Flush();
}

TTextInput::TTextInput(platform::FileHandle handle) : FHandle(handle) {}

bool TTextInput::Fill() {
  if (FPos < FEnd) return true;
  int error = 0;
  long got = platform::ReadSome(FHandle, FBuffer, sizeof FBuffer, error);
  if (got < 0) {
    SetInOutResult(platform::IoErrorCode(error));
    // FPos still equals FEnd here, so the next call tries to read again.
    return false;
  }
  FPos = 0;
  FEnd = static_cast<size_t>(got);
  return got > 0;
}

char TTextInput::ReadChar() {
  if (!Fill()) return kEndOfInput;
  return FBuffer[FPos++];
}

void TTextInput::ReadLn() {
  while (Fill()) {
    char c = FBuffer[FPos++];
    if (c == '\n') return;
  }
}

TTextOutput& StdOut() {
  // 16 KB: every page of a fresh buffer is a fresh page for the process, which
  // costs more than the few more writes of a long listing.
  static TTextOutput output(platform::StdHandle(platform::StdStream::Output),
                            platform::IsTerminal(platform::StdHandle(platform::StdStream::Output)),
                            16 * 1024);
  return output;
}

TTextInput& StdIn() {
  static TTextInput input(platform::StdHandle(platform::StdStream::Input));
  return input;
}
