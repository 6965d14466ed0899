#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/console.h"

namespace platform {

namespace {

int16_t RowsOf(HANDLE output) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(output, &info)) return -1;
  // The visible window, not the whole screen buffer.
  return static_cast<int16_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
}

// Shift, Ctrl, Alt, the Windows keys and the lock keys give no key press of
// their own.
bool IsModifierKey(WORD virtualKey) {
  switch (virtualKey) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL: return true;
    default: return false;
  }
}

}  // namespace

void ConsoleStartup() {
  // A write to a closed pipe already fails with an error here. What must not
  // happen is a message box for a drive without a medium when the output
  // file is created there: the failure goes to the report instead.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

int16_t ConsoleWindowHeight() {
  int16_t rows = RowsOf(GetStdHandle(STD_OUTPUT_HANDLE));
  if (rows >= 0) return rows;
  HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return 0;
  rows = RowsOf(console);
  CloseHandle(console);
  return rows < 0 ? 0 : rows;
}

void ReadKeyNoEcho() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  // No console input (a pipe, a file, none at all): no key can arrive.
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &saved)) return;
  // Raw: no line input, no echo, Ctrl+C arrives as a key.
  SetConsoleMode(input, 0);
  for (;;) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!ReadConsoleInputA(input, &record, 1, &read)) break;
    if (read == 0 || record.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    if (key.bKeyDown && (key.uChar.AsciiChar != 0 || !IsModifierKey(key.wVirtualKeyCode))) break;
  }
  SetConsoleMode(input, saved);
}

// The console shows bytes in its output code page: only in UTF-8 (65001) is
// there such a thing as an invalid byte.
bool TerminalDecodesUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

}  // namespace platform
