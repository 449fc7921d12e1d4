#pragma once
// `RunPermits`: the two run permits that bound how many backup runs do their work at the same
// time, and `RunPermit`, one permit held, given back when it ends. A run waiting for a permit
// holds no thread: its continuation is kept and handed the permit, as a task, when an earlier
// holder gives one back. The service holds the one set (`SyncService::acquire_run_permit`).
//
// Lock order: the permits' mutex is held only for short sections, never across a wait or a
// continuation, and no other mutex is taken under it.
//
// Threads: every member may be called from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "syncjobs/host.hpp"

namespace quelt::syncjobs {

/// Runs that do their work at the same time.
inline constexpr std::ptrdiff_t kRunPermits = 2;

class RunPermits;

/// One of the two run permits; given back when it ends. Holds the permits (and with them the
/// service that owns them) alive.
class RunPermit {
 public:
  RunPermit() = default;
  explicit RunPermit(std::shared_ptr<RunPermits> permits) : permits_(std::move(permits)) {}
  RunPermit(RunPermit&&) noexcept = default;
  RunPermit& operator=(RunPermit&& other) noexcept;
  RunPermit(const RunPermit&) = delete;
  RunPermit& operator=(const RunPermit&) = delete;
  ~RunPermit() { release(); }
  /// Gives the permit back now (the next waiting run gets it).
  void release();
  [[nodiscard]] bool held() const noexcept { return permits_ != nullptr; }

 private:
  std::shared_ptr<RunPermits> permits_;
};

class RunPermits {
 public:
  /// `host` runs the task that hands a permit given back to the next waiting run.
  explicit RunPermits(std::shared_ptr<const SyncHost> host) : host_(std::move(host)) {}

  /// Hands a permit to `then` as soon as one is free: at once on this thread when one is, else as a
  /// task when an earlier holder gives one back. `self` points at this set; each permit keeps it.
  void acquire(const std::shared_ptr<RunPermits>& self, std::function<void(RunPermit)> then);

 private:
  friend class RunPermit;
  void give_back(std::shared_ptr<RunPermits> self);

  std::shared_ptr<const SyncHost> host_;
  std::mutex mutex_;
  std::ptrdiff_t free_ = kRunPermits;
  std::vector<std::function<void(RunPermit)>> waiters_;
};

}  // namespace quelt::syncjobs
