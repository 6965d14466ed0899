// What the service indexes: the config file merged with the command line,
// with the defaults filled in and every path made absolute.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trovex/index/index_scope.h"
#include "trovex/service/command_line.h"

namespace trovex {

struct ServiceSettings {
  IndexScope scope;
  bool defaultRoots = false;  // nothing configured: "/" with the usual prunes
  std::string configPath;
  bool configRead = false;  // false when the default file does not exist
};

// Directories left out when indexing "/" by default: temporary, spool and
// removable-media trees and the kernel's pseudo trees.
const std::vector<std::string>& defaultExcludes();

// Reads the config file (--config, else $XDG_CONFIG_HOME/trovex/config, which
// may be missing) and merges: --root replaces the configured roots, --exclude
// and --exclude-name add to the configured excludes. Relative command-line paths are taken
// against cwd; the config file must give absolute paths. Throws ConfigError
// for a bad file and std::runtime_error when it cannot be read.
ServiceSettings resolveSettings(const CommandLine& commandLine, std::string_view cwd);

// One line for each root that cannot be indexed as it stands: missing, out
// of reach, or not a directory ("root /x: No such file or directory").
std::vector<std::string> rootProblems(const IndexScope& scope);

}  // namespace trovex
