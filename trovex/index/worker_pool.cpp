/*
 * Hands each job to a waiting thread or to a new detached one, which then loops in work() until it
 * is surplus or the pool closes. The queue, idle count and closing flag live in a shared State,
 * guarded by its mutex.
 */
#include "trovex/index/worker_pool.h"

#include <thread>

namespace trovex {

WorkerPool::WorkerPool(size_t keepIdle) : state_(std::make_shared<State>()) { state_->keepIdle = keepIdle; }

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
}

void WorkerPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    // Queued jobs have already claimed idle threads that are yet to wake: with 2 idle and 2
    // queued, a third job gets its own thread.
    if (state_->idle > state_->jobs.size()) {
      state_->jobs.push_back(std::move(job));
      state_->wake.notify_one();
      return;
    }
  }
  // The thread shares the state, so it may outlive the pool.
  std::thread([state = state_, first = std::move(job)]() mutable { work(state, std::move(first)); }).detach();
}

void WorkerPool::work(const std::shared_ptr<State>& state, std::function<void()> job) {
  for (;;) {
    job();
    // Destroys what the job captured before the lock is taken and the thread waits.
    job = nullptr;
    std::unique_lock lock(state->mutex);
    if (state->closing || state->idle >= state->keepIdle) return;
    ++state->idle;
    state->wake.wait(lock, [&] { return state->closing || !state->jobs.empty(); });
    --state->idle;
    // Even when closing, a thread leaves here only if the queue is empty, so jobs already queued
    // still run.
    if (state->jobs.empty()) return;  // closing
    job = std::move(state->jobs.front());
    state->jobs.pop_front();
  }
}

}  // namespace trovex
