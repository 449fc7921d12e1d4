#pragma once
// The async runtime: a pool of worker threads on which command tasks and workers run.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace quelt {

/// Waits for `duration` unless `stop` is requested first (or already); false when stopped.
bool sleep_unless_stopped(std::chrono::steady_clock::duration duration, const std::stop_token& stop);

/// A pool of threads for work that may block (network, files, child processes). It keeps its
/// core threads; when a task arrives and every thread is busy it starts an extra one, up to
/// `kMaxTaskThreads`, so that tasks stuck on a silent server never hold back the others. An
/// extra thread ends after `kExtraThreadIdle` without work. Work must watch its own stop token or
/// cancel signal (network requests end on the program's shutdown, base/shutdown.hpp).
class TaskRuntime {
 public:
  /// Threads alive at most, core threads included; beyond it tasks wait for a free thread.
  static constexpr std::size_t kMaxTaskThreads = 128;
  /// How long an extra thread waits for work before it ends, by default.
  static constexpr std::chrono::seconds kExtraThreadIdle{30};

  /// `threads`: the core threads, started now and kept (at least 1; at most the maximum).
  /// `extra_idle`: how long an extra thread waits for work before it ends.
  explicit TaskRuntime(std::size_t threads = default_thread_count(),
                       std::chrono::milliseconds extra_idle = kExtraThreadIdle);
  /// Joins.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  /// Runs `work` on one of the pool's threads; returns at once.
  void spawn(std::function<void()> work);

  /// Waits until every posted task has ended (work the tasks post meanwhile included), then
  /// stops the threads. Work spawned after that is dropped.
  void join();

  /// Threads alive now (core and extra).
  [[nodiscard]] std::size_t thread_count() const;

  static std::size_t default_thread_count();

  /// The runtime whose pool runs the calling thread; null on any other thread.
  static TaskRuntime* current() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt
