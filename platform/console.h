// The console services the tool needs: start-up of the standard streams, the
// height of the visible window, and one key press read without echo.
#pragma once
#include <cstdint>

namespace platform {

// Prepares the standard streams before the tool runs. A write to a closed
// pipe must become an I/O failure of that write, not a killed process.
void ConsoleStartup();

// Rows of the visible window of the terminal that standard output shows on;
// when standard output is no terminal, those of the controlling terminal;
// 0 when there is none.
int16_t ConsoleWindowHeight();

// Waits for one key press on the terminal of standard input, without echo and
// with line editing and signal keys off; returns at once when standard input
// is no terminal.
void ReadKeyNoEcho();

// True when the terminal reads the bytes written to it as UTF-8, so that
// bytes which are no valid UTF-8 show as garbage; false where it shows every
// byte as a character of a single-byte code page.
bool TerminalDecodesUtf8();

}  // namespace platform
