// Cutting a command line handed over as one 8-bit text into arguments.
//
// Blanks and control characters (codes 1 to 32) separate arguments; double
// quotes group, never escape, and never become part of an argument; a "" pair
// where an argument would begin is skipped. The first argument, the program's
// own path, is dropped. A NUL byte ends the text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// True for a byte that begins a two-byte character in the text's code page.
using LeadByteTest = bool (*)(unsigned char byte);

// Arguments 1 to n of `commandLine`. With a lead-byte test, the byte after a
// lead byte is taken with it, so it is never read as a quote or a separator;
// nullptr stands for a single-byte code page.
std::vector<std::string> SplitCommandLine(std::string_view commandLine, LeadByteTest isLeadByte = nullptr);
