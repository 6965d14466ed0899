/*
 * Turns one set of facts into the status text. Lines are appended to one string in a fixed order,
 * lists and decimals being made into text first; a line whose fact is not known or does not apply
 * is left out, and the extra lines come last.
 */
#include "trovex/service/status_report.h"

#include <cstdio>

namespace trovex {

namespace {
void line(std::string& out, const char* key, const std::string& value) {
  out.append(key);
  out.append(": ");
  out.append(value);
  out.push_back('\n');
}

std::string joined(const std::vector<std::string>& items) {
  if (items.empty()) return "(none)";
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out.append(", ");
    out.append(i);
  }
  return out;
}

std::string fixed1(double v) {
  char buf[32];
  // snprintf cuts a number too long for the buffer and still ends it with a NUL.
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}
}  // namespace

std::string formatStatus(const StatusFacts& f) {
  std::string out;
  line(out, "version", f.version + " (protocol " + std::to_string(f.protocolVersion) + ")");
  line(out, "pid", std::to_string(f.pid));
  line(out, "uptime", std::to_string(f.uptimeSeconds) + " s");
  // ready is tested first and wins over loadingIndexFile; scanning is what remains when neither is
  // set.
  if (f.ready)
    line(out, "state", "ready");
  else if (f.loadingIndexFile)
    line(out, "state", "loading the index file");
  else
    line(out, "state", "scanning (" + std::to_string(f.scannedEntries) + " entries so far)");
  line(out, "roots", joined(f.scope.roots));
  if (!f.rootProblems.empty()) line(out, "root problems", joined(f.rootProblems));
  line(out, "excludes", joined(f.scope.excludedPaths));
  line(out, "excluded names", joined(f.scope.excludedNames));
  std::string types = joined(f.scope.excludedFileSystems);
  // The lists are compared whole, order included: the default types configured in another order
  // are not marked, while the same list written out in the config file is.
  if (f.scope.excludedFileSystems == defaultExcludedFileSystems()) types = "(default) " + types;
  line(out, "excluded file systems", types);
  line(out, "bind mounts", f.scope.followBindMounts ? "followed" : "not entered");
  line(out, "entries", std::to_string(f.entries));
  std::string memory = std::to_string(f.memoryBytes) + " bytes";
  // The test avoids a division by zero while there are no entries. For example, 1000 bytes and 8
  // entries give "125.0 bytes per entry".
  if (f.entries > 0)
    memory += " (" + fixed1(static_cast<double>(f.memoryBytes) / static_cast<double>(f.entries)) + " bytes per entry)";
  line(out, "memory", memory);
  if (f.residentBytes > 0)
    line(out, "resident size", std::to_string(f.residentBytes) + " bytes (peak " + std::to_string(f.peakResidentBytes) +
                                   " bytes)");
  if (f.ready) line(out, "last scan", fixed1(f.scanSeconds) + " s, " + std::to_string(f.scanErrors) + " errors");
  line(out, "connections", std::to_string(f.connectionsOpen) + " open, " + std::to_string(f.connectionsTotal) +
                               " accepted, " + std::to_string(f.connectionsRefused) + " refused");
  line(out, "cached result lists",
       std::to_string(f.cachedLists) + " (" + std::to_string(f.cachedBytes) + " bytes)");
  for (const auto& [key, value] : f.extra) line(out, key.c_str(), value);
  return out;
}

}  // namespace trovex
