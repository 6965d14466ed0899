/*
 * Runs one long job at a time on thread_, either a full scan or a check of the directories the
 * index has entered, and hands results over as items on the work queue. Starting a job joins the
 * previous one, so a start blocks until that thread has ended. A scan builds a separate index and
 * posts it whole, while a walk copies its list out of the shared index, then compares each
 * directory on disk and posts differences in batches. Atomic flags carry the requests to stop or
 * abandon, which are polled between steps.
 */
#include "trovex/service/background_reader.h"

#include <time.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "trovex/service/directory_listing.h"

namespace trovex {

namespace {

using SteadyClock = std::chrono::steady_clock;

// With 600 directories, batches go out after 256 and 512, and the call after the loop sends the
// last 88.
constexpr size_t kWalkPostEvery = 256;

struct WalkItem {
  std::string path;
  int64_t changeTime;
  bool root;
};

std::vector<WalkItem> enteredDirectories(const Index& index) {
  std::vector<WalkItem> items;
  for (EntryId e = 0; e < index.size(); ++e) {
    if (!index.isLive(e) || !index.isDirectory(e)) continue;
    int64_t m = index.directoryChangeTime(e);
    if (m == kNoChangeTime) continue;
    items.push_back(WalkItem{index.pathOf(e), m, index.parentOf(e) == kNoEntry});
  }
  return items;  // parents before children: ids grow downwards
}

}  // namespace

// Not when that time is recent: a change within the same clock tick as the
// reading leaves the time as it was on file systems with coarse timestamps.
bool unchangedSince(int64_t recordedNs, int64_t nowNs) {
  timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  int64_t wall = static_cast<int64_t>(clock.tv_sec) * 1000000000 + clock.tv_nsec;
  // Equal times count only when more than two seconds old: recorded and now both at 100 s give
  // false at wall time 101 s and true at 103 s.
  constexpr int64_t kTick = 2'000'000'000;
  return nowNs == recordedNs && recordedNs < wall - kTick;
}

BackgroundReader::BackgroundReader(WorkQueue& queue, const ScanOptions& options, const TestHooks& hooks, Logger& log,
                                   LiveStatusBoard& status)
    : queue_(queue), options_(options), hooks_(hooks), log_(log), status_(status) {}

BackgroundReader::~BackgroundReader() {
  if (thread_.joinable()) thread_.join();
}

void BackgroundReader::join() {
  if (thread_.joinable()) thread_.join();
}

// A detached scan still uses this object, the queue, the log, the status board and the progress,
// so they must outlive it.
void BackgroundReader::detach() {
  if (thread_.joinable()) thread_.detach();
}

void BackgroundReader::startScan(bool first, bool failOnPurpose, ScanProgress& progress) {
  join();
  // Set before the thread exists; set afterwards, it could overwrite the false of a scan that had
  // already ended.
  scanning_.store(true);
  try {
    thread_ = std::thread([this, first, failOnPurpose, &progress] {
      auto t0 = SteadyClock::now();
      std::optional<Index> fresh;
      try {
        if (failOnPurpose) throw std::runtime_error("test hook: this rescan fails");
        fresh = scanTree(options_, progress, [this](std::string_view m) { log_.log(m); });
      } catch (const std::exception& e) {
        log_.log(std::string("scan failed: ") + e.what());
      }
      // Cleared before the hook's delay and the post, so scanning() can be false while the result
      // is still on its way.
      scanning_.store(false);
      double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      status_.update([&](LiveStatus& s) { s.lastScanSeconds = took; });
      auto release = SteadyClock::now() + std::chrono::milliseconds(first ? hooks_.scanDelayMs : hooks_.rescanDelayMs);
      while (SteadyClock::now() < release && !stopping_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (fresh)
        queue_.post(work::ScanFinished{std::move(*fresh), took});
      else
        queue_.post(work::ScanFailed{first});
    });
  } catch (...) {
    scanning_.store(false);  // no thread: no scan is running
    throw;
  }
}

void BackgroundReader::startWalk(const IndexOwner& owner, ChangeSource* source) {
  join();
  // Reset only after the join, so the previous walk still sees its request to end. Once stopping()
  // has returned the flag stays set, and a new walk checks nothing but still posts WalkFinished.
  if (!stopping_.load()) abandon_.store(false);
  status_.update([](LiveStatus& s) { s.walkChecked = s.walkTotal = s.walkChanged = 0; });
  thread_ = std::thread([this, &owner, source] { walk(owner, source); });
}

void BackgroundReader::walk(const IndexOwner& owner, ChangeSource* source) {
  // Passed by reference so that the counts reached before an exception still go into WalkFinished.
  uint64_t checked = 0, changed = 0;
  // The updater waits for WalkFinished whatever happens here.
  try {
    walkEach(owner, source, checked, changed);
  } catch (const std::exception& e) {
    log_.log(std::string("checking the directories failed: ") + e.what());
    queue_.post(work::WalkFinished{checked, changed, true});
    return;
  }
  queue_.post(work::WalkFinished{checked, changed});
}

void BackgroundReader::walkEach(const IndexOwner& owner, ChangeSource* source, uint64_t& checked, uint64_t& changed) {
  std::vector<WalkItem> items;
  {
    // Read access lasts only for the copy; the slow disk checks below run without it.
    IndexOwner::ReadAccess access = owner.read();
    items = enteredDirectories(access.index());
  }
  status_.update([&](LiveStatus& s) { s.walkTotal = items.size(); });
  bool perDirectory = source && source->perDirectory();
  std::vector<std::string> dirty;
  std::vector<std::pair<std::string, std::string>> unwatched;
  auto post = [&] {
    // The exchange leaves an empty vector behind, so no directory is posted twice.
    if (!unwatched.empty()) queue_.post(work::DirectoriesUnwatched{std::exchange(unwatched, {})});
    if (!dirty.empty()) queue_.post(work::DirectoriesChanged{std::exchange(dirty, {})});
    status_.update([&](LiveStatus& s) {
      s.walkChecked = checked;
      s.walkChanged = changed;
    });
  };
  for (const WalkItem& item : items) {
    if (abandon_.load()) break;
    // The watch before the check: a change after the check is notified, a
    // change before it shows in the change time.
    if (perDirectory) {
      std::string why;
      WatchResult r = source->watch(item.path, item.root, why);
      if (r == WatchResult::kLimit || r == WatchResult::kFailed) unwatched.emplace_back(item.path, why);
    }
    int64_t now;
    // A directory whose time can't be had is not posted as changed, yet it counts as checked.
    if (directoryChangeTime(item.path, item.root, now) && !unchangedSince(item.changeTime, now)) {
      dirty.push_back(item.path);
      ++changed;
    }
    if (++checked % kWalkPostEvery == 0) post();
  }
  post();
}

}  // namespace trovex
