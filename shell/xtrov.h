// The program unit: command-line reading, banner, help and version output.
#pragma once
#include <string>
#include <vector>

// Fills the option values from the process's arguments; false when there are none.
bool ParseCommandLine();
// The same over a given argument list (arguments 1 to n, without the program's path).
bool ParseCommandLine(const std::vector<std::string>& arguments);

void ShowBanner();
void ShowHelp();
void ShowVersion();
