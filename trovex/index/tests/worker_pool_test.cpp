#include "trovex/index/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace trovex {
namespace {

using namespace std::chrono_literals;

// Waits until pred holds, at most a few seconds.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(WorkerPool, OneAfterAnotherReusesTheThread) {
  WorkerPool pool(2);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> ran;
    auto got = ran.get_future();
    pool.run([&ran] { ran.set_value(std::this_thread::get_id()); });
    threads.insert(got.get());
    // The worker goes back to waiting once its job returned.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(WorkerPool, JobsAtOnceEachGetAThreadAndAllRun) {
  WorkerPool pool(2);
  std::atomic<int> started{0}, done{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 6; ++i) {
    pool.run([&, gate] {
      ++started;
      gate.wait();
      ++done;
    });
  }
  // None waits for another: six blocked jobs run side by side.
  EXPECT_TRUE(eventually([&] { return started.load() == 6; }));
  release.set_value();
  EXPECT_TRUE(eventually([&] { return done.load() == 6; }));
  // The two kept threads serve later jobs.
  std::atomic<int> later{0};
  for (int i = 0; i < 4; ++i) pool.run([&] { ++later; });
  EXPECT_TRUE(eventually([&] { return later.load() == 4; }));
}

TEST(WorkerPool, AJobStillRunningOutlivesThePool) {
  std::atomic<bool> finished{false};
  std::promise<void> release;
  auto gate = release.get_future().share();
  {
    WorkerPool pool(1);
    pool.run([&, gate] {
      gate.wait();
      finished = true;
    });
  }
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace trovex
