#pragma once
// The async runtime: a pool of worker threads on which command tasks and workers run.

#include <cstddef>
#include <functional>
#include <memory>

namespace quelt {

/// A fixed pool of threads. Work posted here may block (network, files, child processes); it must
/// watch its own stop token or cancel signal. Destruction waits for the posted work to finish.
class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t threads = default_thread_count());
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  /// Runs `work` on one of the pool's threads; returns at once.
  void spawn(std::function<void()> work);

  /// Waits until every posted task has ended, then stops the threads.
  void join();

  static std::size_t default_thread_count();

  /// The runtime whose pool runs the calling thread; null on any other thread.
  static TaskRuntime* current() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt
