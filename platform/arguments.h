// The process's arguments 1 to n. Where the system hands them over already
// split they are taken as they come; where it hands over one command-line
// text, they are cut from it by the tool's splitting rules.
#pragma once
#include <string>
#include <vector>

namespace platform {

// Called first thing by main with what the C runtime received.
void SetProcessArguments(int argc, char** argv);
std::vector<std::string> ProcessArguments();

}  // namespace platform
