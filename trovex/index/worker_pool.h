// Threads kept for the next job: starting a thread (and faulting in its
// stack) costs more than a short search itself. The service's connections
// and the parts of a long scan run on them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace trovex {

class WorkerPool {
 public:
  // Up to keepIdle threads wait for work between jobs; more exit.
  explicit WorkerPool(size_t keepIdle);
  // Idle threads end; running jobs finish on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a waiting thread or on a new one. Throws std::system_error
  // when a needed thread cannot be started (the job is then not run).
  void run(std::function<void()> job);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
    size_t keepIdle = 0;
    bool closing = false;
  };
  static void work(const std::shared_ptr<State>& state, std::function<void()> job);

  std::shared_ptr<State> state_;
};

}  // namespace trovex
