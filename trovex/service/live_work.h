// The work the live index's updater takes from its one queue, and the queue.
//
// The background reader posts what it finds (a scan's index, directories that
// changed or cannot be watched, the end of its job); the service posts Stop.
// The updater is the only one to take items, and handles each kind in one
// switch (LiveIndex::handle). Notified changes and mount changes are read by
// the updater itself when their descriptors are readable, and handled as
// items of the same switch.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/unique_fd.h"
#include "trovex/index/index.h"
#include "trovex/service/change_source.h"

namespace trovex {

namespace work {

// A full scan read the roots into this index.
struct ScanFinished {
  Index index;
  double seconds;
};
// A full scan failed; first: there is no index yet.
struct ScanFailed {
  bool first;
};
// The check of every entered directory against its change time ended;
// failed: it could not go on (what it did not check may be stale).
struct WalkFinished {
  uint64_t checked;
  uint64_t changed;
  bool failed = false;
};
// Directories the check found changed since they were read: listed again.
struct DirectoriesChanged {
  std::vector<std::string> paths;
};
// Directories found without a watch (the limit, a refusal), with why.
struct DirectoriesUnwatched {
  std::vector<std::pair<std::string, std::string>> paths;
};
// Notifications read from the change source.
struct ChangesNotified {
  ChangeBatch batch;
};
// The mount table changed.
struct MountsChanged {};
// The service stops.
struct Stop {};

}  // namespace work

using WorkItem = std::variant<work::ScanFinished, work::ScanFailed, work::WalkFinished, work::DirectoriesChanged,
                              work::DirectoriesUnwatched, work::ChangesNotified, work::MountsChanged, work::Stop>;

// Many post, one takes. fd() is readable while items wait, for poll().
class WorkQueue {
 public:
  WorkQueue() : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!ready_) throw std::system_error(errno, std::generic_category(), "eventfd");
  }

  void post(WorkItem item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    posted_.notify_one();
    uint64_t one = 1;
    ssize_t ignored = ::write(ready_.get(), &one, sizeof one);  // non-blocking; a pending count is enough
    (void)ignored;
  }

  // Everything waiting now, in the order posted.
  std::deque<WorkItem> takeAll() {
    uint64_t count;
    ssize_t ignored = ::read(ready_.get(), &count, sizeof count);
    (void)ignored;
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

  // Waits until an item is there or `until` has passed.
  void waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    posted_.wait_until(lock, until, [this] { return !items_.empty(); });
  }

  int fd() const { return ready_.get(); }

 private:
  UniqueFd ready_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<WorkItem> items_;
};

}  // namespace trovex
