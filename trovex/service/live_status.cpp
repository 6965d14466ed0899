/*
 * Turns one LiveStatus into labelled text pairs, appended to the caller's vector in a fixed order.
 * It takes no lock, so the struct must be a copy or the board's lock must be held meanwhile.
 */
#include "trovex/service/live_status.h"

namespace trovex {

void appendStatusLines(const LiveStatus& s, std::vector<std::pair<std::string, std::string>>& out) {
  std::string live = s.notifications;
  if (s.notifications == "inotify") live += ", " + std::to_string(s.watchedDirectories) + " directories watched";
  if (s.notifications == "fanotify") live += ", whole file systems marked";
  out.emplace_back("live updates", live);
  out.emplace_back("events", std::to_string(s.eventsHandled) + " handled, " + std::to_string(s.eventsLost) +
                                 " lost, " + std::to_string(s.overflows) + " overflows");
  std::string unwatched = std::to_string(s.unwatchedDirectories);
  // The reason and the interval appear only with a nonzero count: 3 with "limit" and 2000 ms gives
  // "3 (limit), checked every 2000 ms".
  if (s.unwatchedDirectories > 0)
    unwatched += " (" + s.lastUnwatchedWhy + "), checked every " + std::to_string(s.pollUnwatched.count()) + " ms";
  out.emplace_back("unwatched directories", unwatched);
  std::string pending = std::to_string(s.pendingRelists) + " directories";
  if (s.fullScanRunning) pending += ", full rescan running";
  out.emplace_back("pending rescans", pending);
  out.emplace_back("index file", s.indexFile);
  out.emplace_back("last save", s.lastSave);
  std::string reconcile = s.reconciliation;
  // Progress counters show only until a result text is set, as in "running: 40 of 100 directories
  // checked, 2 changed".
  if (reconcile.empty())
    reconcile = "running: " + std::to_string(s.walkChecked) + " of " + std::to_string(s.walkTotal) +
                " directories checked, " + std::to_string(s.walkChanged) + " changed";
  out.emplace_back("reconciliation", reconcile);
}

}  // namespace trovex
