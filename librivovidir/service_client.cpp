#include "librivovidir/service_client.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "librivovidir/directory_resolution.h"
#include "librivovidir/executable_locator.h"
#include "librivovidir/progress_line.h"
#include "librivovidir/service_launcher.h"
#include "librivovidir/session_id.h"
#include "common/full_io.h"
#include "librivovidir/rivovidir.h"

namespace rivovidir {

// Shared with the service.
namespace protocol = trovex::protocol;
using trovex::Clock;
using trovex::Deadline;
using trovex::deadlineAfter;
using trovex::RuntimePaths;
using trovex::runtimePaths;

namespace {

// A service that does not greet within this time is as good as broken to
// the caller. A busy one greets late: a few hundred clients at once on a
// few processors kept some of them waiting more than a second.
constexpr std::chrono::milliseconds kCheckTimeout{5000};
// How long a launch may take before the caller gets its answer anyway.
constexpr std::chrono::milliseconds kLaunchTimeout{10000};
constexpr std::chrono::milliseconds kLaunchPollPause{50};

// Two requests of one search, whatever page each asks for.
bool sameSearch(const protocol::FindRequest& a, const protocol::FindRequest& b) {
  return a.sessionId == b.sessionId && a.flags == b.flags && a.pageSize == b.pageSize &&
         a.searchText == b.searchText && a.includeDir == b.includeDir && a.excludeDir == b.excludeDir;
}

}  // namespace

ServiceClient& ServiceClient::instance() {
  static ServiceClient* client = new ServiceClient;
  return *client;
}

int32_t ServiceClient::ensureConnected(std::chrono::milliseconds timeout, bool& reused, bool& dropped) {
  reused = false;
  dropped = false;
  dropSentAhead();
  pid_t self = ::getpid();
  if (owner_ != self) {
    // A forked child shares the parent's socket; talking over it would
    // interleave both processes' frames. Close our copy, leave theirs.
    connection_.close();
    owner_ = self;
  }
  RuntimePaths paths = runtimePaths();
  if (connection_.isOpen() && (connection_.socketPath() != paths.socket || !connection_.isIdle())) {
    dropped = connection_.socketPath() == paths.socket;
    connection_.close();
  }
  if (connection_.isOpen()) {
    reused = true;
    return kRivovidirOk;
  }
  if (!droppedAheadSocket_.empty()) {
    dropped = droppedAheadSocket_ == paths.socket;
    droppedAheadSocket_.clear();
  }
  return connection_.open(paths, timeout);
}

void ServiceClient::dropSentAhead() {
  if (!sentAhead_) return;
  protocol::FindRequest ahead = std::move(*sentAhead_);
  sentAhead_.reset();
  // A forked child must leave the reply to the parent.
  if (owner_ != ::getpid() || !connection_.isOpen()) return;
  // The reply is read and let go: closing the connection instead would tell
  // the service that this process has ended, and it would let the session's
  // lists go, of which the next request may want a page.
  std::string socket = connection_.socketPath();
  ProgressLine progress;
  ResultPage unwanted;
  HangUp hangUp = HangUp::None;
  if (connection_.receivePage(ahead.startIndex, ahead.pageSize, sentAheadSilence_, progress, unwanted, hangUp) !=
      kRivovidirOk) {
    // Gone, or broken: as a kept connection found so.
    droppedAheadSocket_ = std::move(socket);
  }
}

bool ServiceClient::takeSentAhead(const protocol::FindRequest& request) {
  if (!sentAhead_) return false;
  bool answers = owner_ == ::getpid() && connection_.isOpen() && connection_.socketPath() == runtimePaths().socket &&
                 sentAhead_->startIndex == request.startIndex && sameSearch(*sentAhead_, request);
  if (!answers) {
    dropSentAhead();
    return false;
  }
  sentAhead_.reset();
  return true;
}

void ServiceClient::delivered(const protocol::FindRequest& request, const ResultPage& page,
                              std::chrono::milliseconds timeout) {
  const int64_t start = std::max<int32_t>(request.startIndex, 0);
  // Only a caller that went on from the page before is likely to go on
  // again: a search of one page (most are) costs nothing more.
  bool readsOn = lastDelivered_ && sameSearch(*lastDelivered_, request) &&
                 std::max<int32_t>(lastDelivered_->startIndex, 0) + static_cast<int64_t>(lastDeliveredCount_) == start &&
                 start > 0;
  const int64_t next = start + static_cast<int64_t>(page.paths.size());
  lastDelivered_ = request;
  lastDeliveredCount_ = page.paths.size();
  if (!readsOn || request.pageSize <= 0 || page.paths.size() != static_cast<size_t>(request.pageSize) ||
      next >= page.total || next > std::numeric_limits<int32_t>::max()) {
    return;
  }
  protocol::FindRequest ahead = request;
  ahead.startIndex = static_cast<int32_t>(next);
  if (connection_.sendFindAhead(ahead, timeout)) {
    sentAhead_ = std::move(ahead);
    sentAheadSilence_ = timeout;
  }
}

int32_t ServiceClient::ensureConnected(std::chrono::milliseconds timeout) {
  bool reused = false, dropped = false;
  return ensureConnected(timeout, reused, dropped);
}

int32_t ServiceClient::checkRequirement() {
  std::lock_guard<std::mutex> lock(mutex_);
  int32_t status = ensureConnected(kCheckTimeout);
  if (status == kRivovidirNotRunning) {
    return findServiceExecutable() ? kRivovidirNotRunning : kRivovidirNotInstalled;
  }
  if (status == kRivovidirTimeout) return kRivovidirCommunicationFailed;
  return status;
}

int32_t ServiceClient::launchService(std::string& refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  int32_t status = ensureConnected(kCheckTimeout);
  if (status == kRivovidirOk || status == kRivovidirTooOld) return status;
  // Something listens but does not serve us (busy for the whole check, a
  // broken greeting): a second service would only find the first running.
  if (status != kRivovidirNotRunning) return status == kRivovidirTimeout ? kRivovidirCommunicationFailed : status;

  std::optional<std::string> executable = findServiceExecutable();
  if (!executable) return kRivovidirNotInstalled;
  // Started with the caller's rights, root's perhaps.
  if (std::string fault = untrustedExecutableReason(*executable, ::geteuid()); !fault.empty()) {
    refusal = "trovex not started: " + fault;
    return kRivovidirNotInstalled;
  }
  pid_t child = spawnDetached(*executable);
  if (child < 0) return kRivovidirUnknownError;

  // The service forks into the background itself and its first process
  // exits once the socket listens (or it gave up); reap that one here.
  Deadline deadline = deadlineAfter(kLaunchTimeout);
  bool reaped = false;
  bool childFailed = false;
  for (;;) {
    if (!reaped) reaped = reapIfExited(child, childFailed);
    // Each try within what is left of the launch's time, not a check's own.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    status = ensureConnected(std::clamp(left, std::chrono::milliseconds(1), kCheckTimeout));
    if (status == kRivovidirOk || status == kRivovidirTooOld) break;
    if (reaped && childFailed) {
      if (status == kRivovidirTimeout) status = kRivovidirCommunicationFailed;
      break;
    }
    if (Clock::now() >= deadline) {
      status = kRivovidirTimeout;
      break;
    }
    std::this_thread::sleep_for(kLaunchPollPause);
  }
  if (!reaped) reapInBackground(child);
  return status;
}

int32_t ServiceClient::find(const FindArguments& arguments, ResultPage& page) {
  std::optional<std::string> includeDir = resolveSearchDirectory(arguments.includeDir);
  std::optional<std::string> excludeDir = resolveSearchDirectory(arguments.excludeDir);
  if (!includeDir || !excludeDir) return kRivovidirUnknownError;
  // The service would refuse these with an error reply; saying so here keeps
  // an oversized request off the wire.
  if (arguments.searchText.size() > protocol::kMaxSearchTextBytes ||
      includeDir->size() > protocol::kMaxDirBytes || excludeDir->size() > protocol::kMaxDirBytes) {
    return kRivovidirCommunicationFailed;
  }

  protocol::FindRequest request;
  request.sessionId = processSessionId();
  request.flags = arguments.flags;
  request.startIndex = arguments.startIndex;
  request.pageSize = arguments.pageSize;
  request.searchText = arguments.searchText;
  request.includeDir = std::move(*includeDir);
  request.excludeDir = std::move(*excludeDir);

  std::lock_guard<std::mutex> lock(mutex_);
  // A reply asked for ahead comes over a kept connection, like the retry
  // below: if it broke (the service dropped a caller that left it unread
  // for long, or went away), the request is asked again afresh.
  bool answeredAhead = takeSentAhead(request);
  // A kept connection the service closed in the meantime (idle limit,
  // restart) gets one fresh try: whether the close showed before the request
  // went out or only as an end of file instead of a reply. A search only
  // reads, so asking twice cannot do harm; a fresh connection failing is a
  // real failure.
  for (int attempt = 0;; ++attempt) {
    bool mayRetry = answeredAhead;
    if (!answeredAhead) {
      bool reused = false, dropped = false;
      int32_t status = ensureConnected(arguments.silence, reused, dropped);
      // No service on the fresh try, or none behind the connection kept from
      // the last page: it went away in the middle (killed mid-search), a broken
      // exchange rather than a service never started.
      if (status == kRivovidirNotRunning && (attempt > 0 || dropped)) return kRivovidirCommunicationFailed;
      if (status != kRivovidirOk) return status;
      mayRetry = reused && attempt == 0;
      SendOutcome sent = connection_.sendFind(request, arguments.silence);
      if (sent == SendOutcome::TimedOut) return kRivovidirTimeout;
      if (sent == SendOutcome::Failed) {
        if (mayRetry) continue;
        return kRivovidirCommunicationFailed;
      }
    }
    ProgressLine progress;
    HangUp hangUp = HangUp::None;
    int32_t status = connection_.receivePage(arguments.startIndex, arguments.pageSize, arguments.silence, progress,
                                             page, hangUp);
    if (answeredAhead && hangUp != HangUp::None) {
      answeredAhead = false;
      continue;
    }
    if (hangUp == HangUp::BeforeReply && mayRetry) continue;
    if (status == kRivovidirOk) delivered(request, page, arguments.silence);
    return status;
  }
}

}  // namespace rivovidir
