// The system hands a process its command line as one text; the arguments are
// cut from it by the tool's own rules, walking the text in the ANSI code page
// so that the second byte of a double-byte character is never a quote or a
// separator. What the C runtime split from it is not used: its rules differ
// (backslashes escape quotes there).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "commandline/command_line_split.h"
#include "platform/arguments.h"

namespace platform {

namespace {

std::vector<std::string> processArguments;

bool IsAnsiLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != 0; }

}  // namespace

void SetProcessArguments(int, char**) { processArguments = SplitCommandLine(GetCommandLineA(), IsAnsiLeadByte); }

std::vector<std::string> ProcessArguments() { return processArguments; }

}  // namespace platform
