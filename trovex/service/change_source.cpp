#include "trovex/service/change_source.h"

#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "trovex/service/fanotify_source.h"
#include "trovex/service/inotify_source.h"

namespace trovex {

namespace {

// fanotify reports the paths the kernel resolves: a root reached through a
// symbolic link would never match them.
bool rootsAreCanonical(const std::vector<std::string>& roots, std::string& which) {
  for (const std::string& r : roots) {
    char real[PATH_MAX];
    if (::realpath(r.c_str(), real) == nullptr) continue;  // missing now: nothing to compare
    // Any difference from the resolved path counts, so a link in a parent directory or a trailing
    // slash also rules the root out.
    if (r != real) {
      which = r;
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<ChangeSource> openChangeSource(WatcherChoice choice, const IndexScope& scope, uint64_t maxWatches,
                                               Logger& log) {
  if (choice == WatcherChoice::kNone) throw std::runtime_error("notifications turned off");
  if (choice != WatcherChoice::kInotify) {
    std::string why, link;
    if (!rootsAreCanonical(scope.roots, link)) {
      why = "root " + link + " is reached through a symbolic link";
    } else {
      try {
        auto source = std::make_unique<FanotifySource>(scope, log);
        log.log("live updates: fanotify, " + std::to_string(source->fileSystems()) + " file system(s) marked, " +
                (source->unlimitedQueue() ? "a queue of any length" : "the kernel's queue length"));
        return source;
      } catch (const std::system_error& e) {
        why = e.what();
      }
    }
    log.log("live updates: fanotify not available (" + why + "); using inotify");
  }
  auto source = std::make_unique<InotifySource>(maxWatches);
  log.log("live updates: inotify, a watch per directory");
  return source;
}

}  // namespace trovex
