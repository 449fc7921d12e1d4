/*
 * Counts free permits and queues continuations in arrival order; a permit given back raises the
 * count or goes to the oldest waiter, so the count stays zero while anyone waits.
 */
#include "syncjobs/run_permits.hpp"

#include <utility>

namespace quelt::syncjobs {

RunPermit& RunPermit::operator=(RunPermit&& other) noexcept {
  if (this != &other) {
    release();
    permits_ = std::move(other.permits_);
  }
  return *this;
}

void RunPermit::release() {
  if (auto permits = std::move(permits_)) {
    // Taken before the pointer is moved into the call, which then keeps the set alive.
    RunPermits& set = *permits;
    set.give_back(std::move(permits));
  }
}

void RunPermits::acquire(const std::shared_ptr<RunPermits>& self, std::function<void(RunPermit)> then) {
  {
    std::scoped_lock lock(mutex_);
    if (free_ == 0) {
      waiters_.push_back(std::move(then));
      return;
    }
    --free_;
  }
  // Called after unlocking, because `then` may give its permit back and lock the same mutex.
  then(RunPermit(self));
}

void RunPermits::give_back(std::shared_ptr<RunPermits> self) {
  std::function<void(RunPermit)> next;
  {
    std::scoped_lock lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
  }
  // The permit passes straight to the next waiting run, on a task of its own.
  host_->spawn_task([self = std::move(self), next = std::move(next)]() mutable { next(RunPermit(self)); });
}

}  // namespace quelt::syncjobs
