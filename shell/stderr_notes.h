// Notes for the person at the terminal, on standard error, so that standard
// output keeps exactly the bytes that scripts read. A note that cannot be
// written is dropped: it never turns a run into a failure.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// "xtrov: unknown switch '--all' ignored", one line per name.
void NoteUnknownSwitches(const std::vector<std::string>& names);

// "100 of 635 shown; -all shows every one", when standard error is a terminal.
void NoteLimitCut(int32_t written, int32_t total);
