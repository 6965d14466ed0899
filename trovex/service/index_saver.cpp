/*
 * Decides when a changed index is due for writing and hands a snapshot to a thread that writes it.
 * The caller's thread alone uses unsaved_ and the two time points, so they need no lock; the
 * writing thread reports back through the atomics busy_ and failed_.
 */
#include "trovex/service/index_saver.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace trovex {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string wallClockNow() {
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

IndexSaver::IndexSaver(IndexStore& store, Timing timing, Logger& log, LiveStatusBoard& status)
    : store_(store), timing_(timing), log_(log), status_(status) {}

IndexSaver::~IndexSaver() {
  if (thread_.joinable()) thread_.join();
}

void IndexSaver::changed() {
  auto now = SteadyClock::now();
  // Keeps the time of the first unsaved change, so that a steady stream of changes cannot put off
  // a save for ever.
  if (!unsaved_) firstUnsaved_ = now;
  unsaved_ = true;
  lastChange_ = now;
}

void IndexSaver::tick(const Index& index) {
  if (!busy_.load() && failed_.exchange(false)) changed();
  if (!unsaved_ || busy_.load()) return;
  auto now = SteadyClock::now();
  // With 10 s quiet and 60 s every, a change each 5 s never falls quiet, so the save starts 60 s
  // after the first.
  if (now - lastChange_ < timing_.quiet && now - firstUnsaved_ < timing_.every) return;
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.join();
  Index snapshot = index.compacted();
  unsaved_ = false;
  busy_.store(true);
  thread_ = std::thread([this, snap = std::move(snapshot)] {
    // Set before busy_ clears, so a tick() that finds the thread idle also sees the failure.
    if (!save(snap)) failed_.store(true);
    busy_.store(false);
  });
}

bool IndexSaver::saveAtStop(const Index& index) {
  if (thread_.joinable()) thread_.join();
  if (failed_.exchange(false)) unsaved_ = true;
  if (!unsaved_) return true;
  unsaved_ = false;
  // Of 1000 entries, 250 removed are written as they stand; 251 cause a compaction first.
  if (index.removedCount() * 4 > index.size()) return save(index.compacted());
  return save(index);
}

bool IndexSaver::save(const Index& index) {
  log_.log("saving the index to " + store_.path());
  auto t0 = SteadyClock::now();
  try {
    std::string setAside = store_.save(index);
    if (!setAside.empty())
      log_.log("something other than an index file stood at " + store_.path() + "; it is kept as " + setAside);
    double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", took);
    log_.log("saved " + std::to_string(index.liveCount()) + " entries in " + seconds);
    status_.update([&](LiveStatus& s) {
      s.lastSave = wallClockNow() + " to " + store_.path() + " (" + std::to_string(index.liveCount()) + " entries)";
    });
    return true;
  } catch (const std::exception& e) {
    log_.log(std::string("cannot save the index: ") + e.what());
    status_.update([&](LiveStatus& s) { s.lastSave = "failed at " + wallClockNow() + ": " + e.what(); });
    return false;
  }
}

}  // namespace trovex
