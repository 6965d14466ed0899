// Starting the service in the background on the caller's behalf.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>

namespace rivovidir {

// Starts `executable` with no arguments in a session of its own, stdin,
// stdout and stderr on /dev/null, no other descriptor of the caller, default
// signal dispositions and an empty signal mask. Returns the child's pid, or
// -1 with errno set.
pid_t spawnDetached(const std::string& executable);

// Reaps `child` if it has exited; true once it is gone (reaped here or by
// someone else). `exitedWithFailure` tells whether it ended unsuccessfully.
bool reapIfExited(pid_t child, bool& exitedWithFailure);

// Leaves a still running `child` to a detached thread that waits for it, so
// the caller is not left with a zombie.
void reapInBackground(pid_t child);

}  // namespace rivovidir
