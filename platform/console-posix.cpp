#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace platform {

void ConsoleStartup() { signal(SIGPIPE, SIG_IGN); }

static int16_t RowsOf(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return -1;
  return static_cast<int16_t>(size.ws_row);
}

int16_t ConsoleWindowHeight() {
  int16_t rows = RowsOf(STDOUT_FILENO);
  if (rows >= 0) return rows;
  int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return 0;
  rows = RowsOf(tty);
  close(tty);
  return rows < 0 ? 0 : rows;
}

void ReadKeyNoEcho() {
  termios saved{};
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  // One read takes the whole key: a key that sends a sequence of bytes (an
  // arrow, a function key) must not leave the rest behind for the shell.
  char key[32];
  while (read(STDIN_FILENO, key, sizeof key) < 0 && errno == EINTR) {
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

// Paths on Linux are bytes, shown by terminals that decode UTF-8.
bool TerminalDecodesUtf8() { return true; }

}  // namespace platform
