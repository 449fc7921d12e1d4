#include "base/task_runtime.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quelt {

// Command tasks block on the network; more threads than cores keep slow calls from starving others.
constexpr std::size_t kMinThreads = 4;
constexpr std::size_t kThreadsPerCore = 2;

namespace {
thread_local TaskRuntime* current_runtime = nullptr;
}  // namespace

struct TaskRuntime::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  boost::asio::thread_pool pool;
};

TaskRuntime::TaskRuntime(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

TaskRuntime::~TaskRuntime() { join(); }

void TaskRuntime::spawn(std::function<void()> work) {
  // Work learns which runtime it runs on, so that code deep below can post follow-up work.
  boost::asio::post(impl_->pool, [this, work = std::move(work)] {
    TaskRuntime* const outer = std::exchange(current_runtime, this);
    struct Restore {
      TaskRuntime* previous;
      ~Restore() { current_runtime = previous; }
    } restore{outer};
    work();
  });
}

TaskRuntime* TaskRuntime::current() noexcept { return current_runtime; }

void TaskRuntime::join() { impl_->pool.join(); }

std::size_t TaskRuntime::default_thread_count() {
  return std::max(kMinThreads, kThreadsPerCore * std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace quelt
