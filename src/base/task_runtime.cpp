#include "base/task_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quelt {

// The core: more threads than cores, since command tasks mostly wait on the network.
constexpr std::size_t kMinThreads = 4;
constexpr std::size_t kThreadsPerCore = 2;

namespace {
thread_local TaskRuntime* current_runtime = nullptr;
}  // namespace

bool sleep_unless_stopped(std::chrono::steady_clock::duration duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

struct TaskRuntime::Impl {
  using Threads = std::list<std::thread>;

  Impl(TaskRuntime& owner, std::chrono::milliseconds extra_idle) : owner(owner), extra_idle(extra_idle) {}

  TaskRuntime& owner;
  const std::chrono::milliseconds extra_idle;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  Threads threads;
  /// Extra threads that have ended; joined at the next growth or at `join`.
  std::vector<Threads::iterator> ended;
  std::size_t alive = 0;
  /// Threads started that have not looked at the queue yet; like idle ones, each takes a task.
  std::size_t starting = 0;
  std::size_t idle = 0;
  bool stopping = false;

  // Called with the lock held.
  void start_thread(bool extra) {
    threads.emplace_back();
    const auto self = std::prev(threads.end());
    // The new thread takes the lock first thing, so `self` is in place before it looks.
    *self = std::thread([this, extra, self] { work_loop(extra, self); });
    ++alive;
    ++starting;
  }

  void reap_ended() {
    for (auto it : ended) {
      it->join();
      threads.erase(it);
    }
    ended.clear();
  }

  void work_loop(bool extra, Threads::iterator self) {
    current_runtime = &owner;
    std::unique_lock lock(mutex);
    --starting;
    for (;;) {
      if (!queue.empty()) {
        auto task = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // the task's captures go before the lock is taken again
        lock.lock();
        continue;
      }
      if (stopping) break;
      ++idle;
      const auto ready = [this] { return !queue.empty() || stopping; };
      bool woken = true;
      if (extra) {
        woken = wake.wait_for(lock, extra_idle, ready);
      } else {
        wake.wait(lock, ready);
      }
      --idle;
      if (!woken) break;
    }
    --alive;
    if (extra && !stopping) ended.push_back(self);
  }
};

TaskRuntime::TaskRuntime(std::size_t threads, std::chrono::milliseconds extra_idle)
    : impl_(std::make_unique<Impl>(*this, extra_idle)) {
  const std::size_t core = std::clamp<std::size_t>(threads, 1, kMaxTaskThreads);
  std::scoped_lock lock(impl_->mutex);
  for (std::size_t i = 0; i < core; ++i) impl_->start_thread(false);
}

TaskRuntime::~TaskRuntime() { join(); }

void TaskRuntime::spawn(std::function<void()> work) {
  std::scoped_lock lock(impl_->mutex);
  if (impl_->stopping && impl_->alive == 0) return;
  impl_->queue.push_back(std::move(work));
  // More waiting tasks than free threads to take them: every thread is busy, so one more starts.
  const std::size_t free_threads = impl_->idle + impl_->starting;
  if (!impl_->stopping && impl_->queue.size() > free_threads && impl_->alive < kMaxTaskThreads) {
    impl_->reap_ended();
    impl_->start_thread(true);
  } else {
    impl_->wake.notify_one();
  }
}

void TaskRuntime::join() {
  Impl::Threads threads;
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->stopping = true;
    impl_->wake.notify_all();
    impl_->ended.clear();
    threads = std::move(impl_->threads);
  }
  // Threads drain the queue before they end, so tasks posted by running tasks still run.
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t TaskRuntime::thread_count() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->alive;
}

TaskRuntime* TaskRuntime::current() noexcept { return current_runtime; }

std::size_t TaskRuntime::default_thread_count() {
  return std::max(kMinThreads, kThreadsPerCore * std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace quelt
