// The system hands the arguments over already split; they are taken as they
// come, except that empty ones are left out: a command line cut by the tool's
// own splitting rules can never yield an empty argument (a "" standing alone
// gives none), so `xtrov ""` means what it would mean there, no arguments.
#include "platform/arguments.h"

namespace platform {

namespace {
std::vector<std::string> processArguments;
}

void SetProcessArguments(int argc, char** argv) {
  processArguments.clear();
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i][0] != '\0') processArguments.emplace_back(argv[i]);
  }
}

std::vector<std::string> ProcessArguments() { return processArguments; }

}  // namespace platform
