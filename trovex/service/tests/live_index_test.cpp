// The updater end to end in one process: a tree on the disk, notifications
// from a fake change source that the test feeds, and the index checked once
// a last, real notification has come through.
#include "trovex/service/live_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace trovex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

class FakeChangeSource : public ChangeSource {
 public:
  // perDirectory: it asks for a watch per directory; watching the
  // directory failing (a path) throws.
  explicit FakeChangeSource(bool perDirectory = false, std::string failing = "")
      : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), perDirectory_(perDirectory), failing_(std::move(failing)) {}

  // Called by the test: the updater reads it at its next round.
  void push(ChangeBatch batch) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(batch));
    }
    uint64_t one = 1;
    ASSERT_EQ(::write(ready_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  std::vector<std::string> forgotten() const {
    std::lock_guard lock(mutex_);
    return forgotten_;
  }

  const char* kind() const override { return "fake"; }
  int fd() const override { return ready_.get(); }
  void readEvents(ChangeBatch& batch) override {
    uint64_t count;
    ssize_t ignored = ::read(ready_.get(), &count, sizeof count);
    (void)ignored;
    std::lock_guard lock(mutex_);
    for (ChangeBatch& b : pending_) {
      batch.changes.insert(batch.changes.end(), b.changes.begin(), b.changes.end());
      batch.directoriesGone.insert(batch.directoriesGone.end(), b.directoriesGone.begin(), b.directoriesGone.end());
      batch.overflow |= b.overflow;
      batch.events += std::max<uint64_t>(1, b.changes.size() + b.directoriesGone.size());
    }
    pending_.clear();
  }
  bool perDirectory() const override { return perDirectory_; }
  WatchResult watch(const std::string& path, bool, std::string&) override {
    if (path == failing_) throw std::runtime_error("cannot watch " + path);
    return WatchResult::kOk;
  }
  void forgetTree(const std::string& path) override {
    std::lock_guard lock(mutex_);
    forgotten_.push_back(path);
  }
  void settle() override {}
  uint64_t watchedDirectories() const override { return 0; }

 private:
  UniqueFd ready_;
  bool perDirectory_;
  std::string failing_;
  mutable std::mutex mutex_;
  std::vector<ChangeBatch> pending_;
  std::vector<std::string> forgotten_;
};

class Updater {
 public:
  // perDirectory, failing: those of the fake change source, failing
  // relative to the root.
  explicit Updater(const TempDir& t, bool perDirectory = false, const std::string& failing = "")
      : root_(t / "root") {
    writeFile(root_ + "/kept", "");
    writeFile(root_ + "/old/a/b", "");
    LiveIndexOptions options;
    options.scope.roots = {root_};
    options.openSource = [this, perDirectory, failing] {
      auto fake = std::make_unique<FakeChangeSource>(perDirectory, failing.empty() ? "" : root_ + "/" + failing);
      source_ = fake.get();
      return fake;
    };
    live_ = std::make_unique<LiveIndex>(std::move(options), owner_, progress_, log_);
    live_->start();
    EXPECT_TRUE(owner_.waitReady(std::chrono::seconds(10)));
  }
  ~Updater() { live_->stop(); }

  const std::string& root() const { return root_; }
  FakeChangeSource& source() { return *source_; }

  // Notifies a file made for the purpose and waits for it: everything
  // notified before has been handled then.
  bool settle() {
    std::string mark = "mark-" + std::to_string(++marks_);
    writeFile(root_ + "/" + mark, "");
    ChangeBatch batch;
    batch.changes.push_back(Change{root_, mark, true});
    source_->push(std::move(batch));
    return waitFor([&](const std::vector<std::string>& paths) {
      return std::find(paths.begin(), paths.end(), mark) != paths.end();
    });
  }

  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& holds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!holds(paths())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Every indexed path below the root, relative to it, without the marks.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    IndexOwner::ReadAccess access = owner_.read();
    const Index& index = access.index();
    for (EntryId e = 0; e < index.size(); ++e) {
      if (!index.isLive(e) || index.parentOf(e) == kNoEntry) continue;
      out.push_back(index.pathOf(e).substr(root_.size() + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> pathsWithoutMarks() {
    std::vector<std::string> out = paths();
    std::erase_if(out, [](const std::string& p) { return p.rfind("mark-", 0) == 0; });
    return out;
  }

 private:
  std::string root_;
  IndexOwner owner_;
  ScanProgress progress_;
  Logger log_;
  FakeChangeSource* source_ = nullptr;
  std::unique_ptr<LiveIndex> live_;
  int marks_ = 0;
};

TEST(LiveIndex, FollowsWhatTheChangeSourceNotifies) {
  struct Row {
    const char* what;
    std::function<ChangeBatch(const std::string& root)> change;  // changes the disk, returns what is notified
    std::vector<std::string> after;
  };
  const Row rows[] = {
      {"a file made", [](const std::string& root) {
         writeFile(root + "/new", "");
         ChangeBatch b;
         b.changes.push_back(Change{root, "new", true});
         return b;
       }, {"kept", "new", "old", "old/a", "old/a/b"}},
      {"a notification of what is not there", [](const std::string& root) {
         ChangeBatch b;
         b.changes.push_back(Change{root, "ghost", true});
         return b;
       }, {"kept", "old", "old/a", "old/a/b"}},
      {"a directory moved in, with all below it", [](const std::string& root) {
         writeFile(root + "/../elsewhere/x/y", "");
         fs::rename(root + "/../elsewhere", root + "/moved");
         ChangeBatch b;
         b.changes.push_back(Change{root, "moved", true});
         return b;
       }, {"kept", "moved", "moved/x", "moved/x/y", "old", "old/a", "old/a/b"}},
      {"a directory removed, with all below it", [](const std::string& root) {
         fs::remove_all(root + "/old");
         ChangeBatch b;
         b.changes.push_back(Change{root, "old"});
         return b;
       }, {"kept"}},
      {"notifications lost: the disk is looked at again", [](const std::string& root) {
         writeFile(root + "/old/a/unnotified", "");
         fs::remove(root + "/kept");
         ChangeBatch b;
         b.overflow = true;
         return b;
       }, {"old", "old/a", "old/a/b", "old/a/unnotified"}},
  };
  for (const Row& row : rows) {
    TempDir t;
    Updater updater(t);
    ASSERT_TRUE(updater.settle()) << row.what;
    updater.source().push(row.change(updater.root()));
    if (row.after != updater.pathsWithoutMarks()) {
      // A lost batch is made good in the background: wait for the result.
      updater.waitFor([&](const std::vector<std::string>&) { return updater.pathsWithoutMarks() == row.after; });
    }
    ASSERT_TRUE(updater.settle()) << row.what;
    EXPECT_EQ(updater.pathsWithoutMarks(), row.after) << row.what;
  }
}

TEST(LiveIndex, ACheckOfTheDirectoriesThatFailsLeavesTheUpdaterFollowing) {
  // After the first scan every directory is watched and checked on the
  // background reader's thread; the watch of old/a fails there.
  TempDir t;
  Updater updater(t, true, "old/a");
  writeFile(updater.root() + "/new", "");
  ChangeBatch batch;
  batch.changes.push_back(Change{updater.root(), "new", true});
  updater.source().push(std::move(batch));
  ASSERT_TRUE(updater.settle());
  EXPECT_EQ(updater.pathsWithoutMarks(), (std::vector<std::string>{"kept", "new", "old", "old/a", "old/a/b"}));
}

TEST(LiveIndex, ARootGoneIsRemovedAndReadAgainOnceItIsBack) {
  TempDir t;
  Updater updater(t);
  fs::remove_all(updater.root());
  ChangeBatch gone;
  gone.directoriesGone.push_back(updater.root());
  updater.source().push(std::move(gone));
  ASSERT_TRUE(updater.waitFor([](const std::vector<std::string>& paths) { return paths.empty(); }));
  EXPECT_EQ(updater.source().forgotten(), std::vector<std::string>{updater.root()});
  writeFile(updater.root() + "/back", "");
  // Nothing notifies a root made again: the roots are looked at every second.
  EXPECT_TRUE(updater.waitFor([](const std::vector<std::string>& paths) {
    return paths == std::vector<std::string>{"back"};
  }));
}


TEST(LiveIndex, AStopQueuedJustBeforeTheFirstScanEndsWaitsForNothing) {
  // The updater is held in its read of notifications while the stop is
  // queued and, half a second later, the end of the first scan: it takes both at
  // once, the stop first, and must not then wait for a scan that has ended.
  TempDir t;
  std::string root = t / "root";
  writeFile(root + "/kept", "");
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false, released = false;
  struct HeldSource : FakeChangeSource {
    std::function<void()> hold;
    void readEvents(ChangeBatch& batch) override {
      if (hold) std::exchange(hold, nullptr)();
      FakeChangeSource::readEvents(batch);
    }
  };
  LiveIndexOptions options;
  options.scope.roots = {root};
  options.hooks.scanDelayMs = 500;
  options.firstScanAtStop = std::chrono::seconds(10);
  options.openSource = [&] {
    auto source = std::make_unique<HeldSource>();
    source->hold = [&] {
      std::unique_lock lock(mutex);
      reading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    source->push(ChangeBatch{});
    return source;
  };
  IndexOwner owner;
  ScanProgress progress;
  std::string logPath = t / "log";
  Logger log(UniqueFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
  LiveIndex live(std::move(options), owner, progress, log);
  live.start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return reading; }));
  }
  std::thread stopper([&] { live.stop(); });
  // Should the stop or the scan's end come later than this on a loaded
  // machine, the stop is taken alone and the test passes without the case.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  stopper.join();
  std::ifstream in(logPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("stopping before the first scan ended"), std::string::npos) << text;
}

}  // namespace
}  // namespace trovex
