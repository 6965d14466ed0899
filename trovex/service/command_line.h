// The trovex command line: what to do, and the options of the service,
// parsed from one table (command_line.cpp) that also gives their help.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "trovex/service/test_hooks.h"

namespace trovex {

enum class CommandMode { Run, Status, Stop, Help, Version };

struct CommandLine {
  CommandMode mode = CommandMode::Run;
  bool foreground = false;
  std::vector<std::string> roots;     // as given; may be relative
  std::vector<std::string> excludes;  // as given; may be relative
  std::vector<std::string> excludeNames;
  std::optional<std::string> configFile;
  TestHooks hooks;  // the --test-* options
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string usageText();

}  // namespace trovex
