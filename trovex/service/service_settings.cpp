/*
 * Builds the settings in layers. Config entries are checked in file order and their roots and
 * excludes gathered apart from those of the command line; then the two are merged, and "/" with
 * the default excludes is filled in when neither gave a root. Paths are made absolute before they
 * are compared for duplicates. Whether the roots exist is a separate question, answered by
 * rootProblems, so a missing root does not stop the settings from being resolved.
 */
#include "trovex/service/service_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "protocol/runtime_paths.h"
#include "common/lexical_path.h"
#include "common/unique_fd.h"
#include "trovex/service/config_file.h"

namespace trovex {

const std::vector<std::string>& defaultExcludes() {
  static const std::vector<std::string> excludes = {
      "/tmp",  "/var/tmp", "/var/spool", "/media", "/var/lib/os-prober", "/var/lib/ceph", "/home/.ecryptfs",
      "/var/lib/schroot", "/proc", "/sys", "/dev", "/run"};
  return excludes;
}

namespace {

// Keeps the order of first appearance. The comparison is of plain strings, so callers resolve a
// path before passing it.
void addUnique(std::vector<std::string>& list, std::string path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

ConfigError badLine(const ConfigEntry& e, const std::string& file, const std::string& why) {
  return ConfigError(file + ":" + std::to_string(e.line) + ": " + why);
}

std::string configPathValue(const ConfigEntry& e, const std::string& file) {
  // The empty test has to come first, as front() needs at least one character.
  if (e.value.empty() || e.value.front() != '/') {
    // A bare name is a likely mix-up of the two exclude keys: "exclude = build" gets the hint
    // about exclude_name, while "root = build" gets the plain message below.
    if (e.key == "exclude" && isDirectoryName(e.value))
      throw badLine(e, file, "exclude needs an absolute path; 'exclude_name = " + e.value + "' leaves out every directory of that name");
    throw badLine(e, file, e.key + " needs an absolute path");
  }
  return resolveLexically("/", e.value);
}

bool configYesNo(const ConfigEntry& e, const std::string& file) {
  if (e.value == "yes") return true;
  if (e.value == "no") return false;
  throw badLine(e, file, e.key + " is yes or no, not '" + e.value + "'");
}

// Config files are small; anything over this is not one.
constexpr size_t kMaxConfigBytes = 1u << 20;

std::string readConfigText(const std::string& path) {
  // Non-blocking, so that a pipe there is refused instead of waited on
  // (a device such as /dev/null still reads as it does).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " is a pipe, not a file");
  std::string text;
  char buffer[8192];
  // Reads until read() reports the end instead of relying on st_size, which says nothing about how
  // much a device will deliver. A signal only repeats the read.
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    // Tested after each piece, so a source without an end stops the loop after at most one buffer
    // beyond the limit. Exactly 1048576 bytes still pass.
    if (text.size() > kMaxConfigBytes) throw std::runtime_error(path + ": larger than 1 MiB, not a config file");
  }
}

}  // namespace

ServiceSettings resolveSettings(const CommandLine& commandLine, std::string_view cwd) {
  ServiceSettings s;
  bool explicitConfig = commandLine.configFile.has_value();
  s.configPath = explicitConfig ? resolveLexically(cwd, *commandLine.configFile) : xdgConfigHome() + "/trovex/config";

  std::vector<std::string> configRoots, configExcludes;
  std::optional<std::vector<std::string>> fileSystems;  // set by the first exclude_fs line
  struct stat st {};
  bool present = ::stat(s.configPath.c_str(), &st) == 0;
  // Only a default file that does not exist is excused. A missing --config file, or a default one
  // behind a directory that may not be searched (EACCES), is an error. errno is still that of
  // stat() here.
  if (!present && (explicitConfig || errno != ENOENT))
    throw std::runtime_error("cannot read " + s.configPath + ": " + std::strerror(errno));
  if (present) {
    for (const ConfigEntry& e : parseConfig(readConfigText(s.configPath), s.configPath)) {
      if (e.key == "root")
        addUnique(configRoots, configPathValue(e, s.configPath));
      else if (e.key == "exclude")
        addUnique(configExcludes, configPathValue(e, s.configPath));
      else if (e.key == "exclude_name") {
        if (!isDirectoryName(e.value)) throw badLine(e, s.configPath, "exclude_name needs a directory name without '/'");
        addUnique(s.scope.excludedNames, e.value);
      } else if (e.key == "exclude_fs") {
        // The list is created even for an empty value, so a lone "exclude_fs =" ends as an empty
        // list that replaces the built-in types below. Without such a line the scope keeps the
        // types it started with.
        if (!fileSystems) fileSystems.emplace();
        if (e.value.find_first_of(" \t/") != std::string::npos)
          throw badLine(e, s.configPath, "exclude_fs needs one file-system type, such as nfs4");
        if (!e.value.empty()) addUnique(*fileSystems, e.value);
      } else if (e.key == "follow_bind_mounts")
        s.scope.followBindMounts = configYesNo(e, s.configPath);
      else
        throw ConfigError(s.configPath + ":" + std::to_string(e.line) + ": unknown key '" + e.key + "'");
    }
    s.configRead = true;
  }

  if (!commandLine.roots.empty()) {
    for (const std::string& r : commandLine.roots) addUnique(s.scope.roots, resolveLexically(cwd, r));
  } else {
    s.scope.roots = configRoots;
  }
  s.scope.excludedPaths = configExcludes;
  for (const std::string& e : commandLine.excludes) addUnique(s.scope.excludedPaths, resolveLexically(cwd, e));
  for (const std::string& n : commandLine.excludeNames) addUnique(s.scope.excludedNames, n);
  if (fileSystems) s.scope.excludedFileSystems = std::move(*fileSystems);

  // Reached with no root from either side, and the default excludes join those already given. A
  // "/" named by the user does not come here: defaultRoots stays false and no default excludes are
  // added.
  if (s.scope.roots.empty()) {
    s.defaultRoots = true;
    s.scope.roots = {"/"};
    for (const std::string& e : defaultExcludes()) addUnique(s.scope.excludedPaths, e);
  }
  return s;
}

}  // namespace trovex

namespace trovex {

std::vector<std::string> rootProblems(const IndexScope& scope) {
  std::vector<std::string> problems;
  for (const std::string& r : scope.roots) {
    struct stat st {};
    // stat() follows symbolic links, so a root that is a link to a directory counts as a
    // directory.
    if (::stat(r.c_str(), &st) != 0)
      problems.push_back("root " + r + ": " + std::strerror(errno));
    else if (!S_ISDIR(st.st_mode))
      problems.push_back("root " + r + ": not a directory");
  }
  return problems;
}

}  // namespace trovex
