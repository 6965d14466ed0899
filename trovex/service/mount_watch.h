// Mounts and unmounts below the roots. Neither kind of change notification
// reports them, yet each replaces a directory's whole content; the kernel
// flags /proc/self/mountinfo to poll(2) (POLLPRI) whenever this namespace's
// mount table changes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace trovex {

class MountWatch {
 public:
  // Throws std::system_error when the mount table cannot be opened.
  MountWatch();

  // Poll for POLLPRI.
  int fd() const { return fd_.get(); }

  // Mount points mounted, unmounted or mounted anew since the last call (or
  // since construction), in order.
  std::vector<std::string> changedPoints();

 private:
  std::map<std::string, std::string> readTable();  // mount point -> ids of the mounts there

  UniqueFd fd_;
  std::map<std::string, std::string> last_;
};

}  // namespace trovex
