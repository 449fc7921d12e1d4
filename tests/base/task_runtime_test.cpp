// The task runtime grows past its core when every thread is blocked, so that stuck tasks never hold
// back the others; it stops at its cap, lets idle extras go, and joins everything.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/task_runtime.hpp"

namespace quelt {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerousBound = 10s;

/// Tasks that block until the gate opens, as tasks waiting on a silent server do.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::scoped_lock lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  /// Waits until `count` tasks block here; false when they did not within the bound.
  bool await_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerousBound, [&] { return waiting_ >= count; });
  }
  int waiting() {
    std::scoped_lock lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(TaskRuntime, BlockedTasksDoNotStarveOthers) {
  Gate gate;
  TaskRuntime runtime(2);
  constexpr int kBlocked = 20;
  for (int i = 0; i < kBlocked; ++i) runtime.spawn([&] { gate.wait(); });
  ASSERT_TRUE(gate.await_waiting(kBlocked)) << gate.waiting() << " of " << kBlocked << " tasks started";

  std::promise<TaskRuntime*> ran;
  auto answer = ran.get_future();
  runtime.spawn([&] { ran.set_value(TaskRuntime::current()); });
  ASSERT_EQ(answer.wait_for(kGenerousBound), std::future_status::ready);
  EXPECT_EQ(answer.get(), &runtime);
  EXPECT_EQ(runtime.thread_count(), kBlocked + 1);
  gate.open();
  runtime.join();
}

TEST(TaskRuntime, GrowsNoFurtherThanItsCapAndRunsTheRestLater) {
  Gate gate;
  std::atomic<int> finished{0};
  TaskRuntime runtime(1);
  constexpr int kTasks = static_cast<int>(TaskRuntime::kMaxTaskThreads) + 5;
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&] {
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(gate.await_waiting(static_cast<int>(TaskRuntime::kMaxTaskThreads)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.waiting(), static_cast<int>(TaskRuntime::kMaxTaskThreads));
  EXPECT_EQ(runtime.thread_count(), TaskRuntime::kMaxTaskThreads);
  gate.open();
  runtime.join();
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(TaskRuntime, IdleExtraThreadsEndAndTheCoreStays) {
  Gate gate;
  TaskRuntime runtime(2, 100ms);
  for (int i = 0; i < 6; ++i) runtime.spawn([&] { gate.wait(); });
  ASSERT_TRUE(gate.await_waiting(6));
  EXPECT_EQ(runtime.thread_count(), 6u);
  gate.open();
  const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
  while (runtime.thread_count() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runtime.thread_count(), 2u);

  // Ended extras are replaced when blocking starts again.
  Gate again;
  for (int i = 0; i < 4; ++i) runtime.spawn([&] { again.wait(); });
  ASSERT_TRUE(again.await_waiting(4));
  again.open();
  runtime.join();
}

TEST(TaskRuntime, JoinRunsWhatRunningTasksPostAndDropsLaterWork) {
  std::atomic<int> ran{0};
  TaskRuntime runtime(1);
  runtime.spawn([&] {
    std::this_thread::sleep_for(50ms);
    TaskRuntime::current()->spawn([&] { ++ran; });
    ++ran;
  });
  runtime.join();
  EXPECT_EQ(ran.load(), 2);
  runtime.spawn([&] { ++ran; });
  runtime.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(runtime.thread_count(), 0u);
}

}  // namespace
}  // namespace quelt
