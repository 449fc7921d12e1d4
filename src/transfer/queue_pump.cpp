// The queue pump, the job task and the progress tick of `TransferManager`.

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "transfer/manager.hpp"

namespace quelt::transfer {
namespace {

using records::TransferStatus;
using Kind = records::TransferStatus::Kind;


}  // namespace

void TransferManager::start_transfer_queue() { pump(); }

std::uint32_t TransferManager::running_count() const {
  std::lock_guard lock(queue_mutex_);
  return running_;
}

bool TransferManager::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(queue_mutex_);
  return idle_signal_.wait_for(lock, limit, [&] { return running_ == 0 && pending_.empty(); });
}

// Starts queued ids in order while slots are free. Taking the id, the slot and registering the
// task happen under the queue's lock before the task exists, so a task can never finish before
// its handle is stored, and a slot given back always finds the ids queued before it.
void TransferManager::pump() {
  {
    std::lock_guard lock(services_mutex_);
    if (!clients_ || !profiles_) return;
  }
  std::lock_guard lock(queue_mutex_);
  while (!stopping_ && !pending_.empty()) {
    const std::uint32_t limit = std::max<std::uint32_t>(max_concurrency_.load(), 1);
    if (running_ >= limit) break;
    std::string id = std::move(pending_.front());
    pending_.pop_front();
    ++running_;
    TaskHandle handle{++next_serial_, std::make_shared<std::stop_source>()};
    {
      std::unique_lock handles(handles_mutex_);
      handles_.insert_or_assign(id, handle);
    }
    spawn_worker([this, id = std::move(id), handle](std::stop_token stop) mutable {
      // The slot goes back however the task ends.
      struct Slot {
        TransferManager* manager;
        ~Slot() { manager->release_slot(); }
      } slot{this};
      run_job_task(id, std::move(handle), stop);
    });
  }
  if (stopping_) idle_signal_.notify_all();
}

void TransferManager::release_slot() {
  {
    std::lock_guard lock(queue_mutex_);
    --running_;
  }
  idle_signal_.notify_all();
  pump();
}

void TransferManager::run_job_task(const std::string& id, TaskHandle handle, std::stop_token shutdown) {
  // The task's own entry goes when it ends; a newer task of the same id keeps its own.
  struct Unregister {
    TransferManager* manager;
    const std::string& id;
    std::uint64_t serial;
    ~Unregister() {
      std::unique_lock lock(manager->handles_mutex_);
      if (const auto it = manager->handles_.find(id); it != manager->handles_.end() && it->second.serial == serial) {
        manager->handles_.erase(it);
      }
    }
  } unregister{this, id, handle.serial};

  const auto first = find_job(id);
  if (!first || first->record.status.kind != Kind::Pending) return;
  set_transfer_status(id, TransferStatus::in_progress());
  const auto job = find_job(id);
  if (!job) {
    // Removed before it ran: an upload it resumed is nobody's now.
    abandon_uploads({first->record});
    return;
  }
  if (job->record.status.kind != Kind::InProgress) {
    if (job->record.status.kind == Kind::Cancelled) abandon_uploads({job->record});
    return;
  }

  std::shared_ptr<s3::S3ClientManager> clients;
  std::shared_ptr<credentials::ProfileManager> profiles;
  {
    std::lock_guard lock(services_mutex_);
    clients = clients_;
    profiles = profiles_;
  }
  auto profile = [&] {
    const auto lock = profiles->read_lock();
    return profiles->get_profile_by_id(job->record.profile_id);
  }();

  std::expected<void, AppError> outcome;
  if (!profile) {
    outcome = std::unexpected(std::move(profile.error()));
  } else {
    {
      std::lock_guard lock(tick_mutex_);
      auto [entry, added] = ticking_.insert_or_assign(id, TickEntry{job->tracker, SpeedSampler()});
      tick(id, entry->second, SpeedSampler::Clock::now());
    }
    tick_signal_.notify_all();
    // The task's stop fires when the program ends (or the task is stopped): the run keeps what a
    // restart resumes.
    std::stop_source stop;
    const std::stop_callback on_abort(handle.stop->get_token(), [&stop] { stop.request_stop(); });
    const std::stop_callback on_shutdown(shutdown, [&stop] { stop.request_stop(); });
    const std::stop_callback on_program_end(shutdown_token(), [&stop] { stop.request_stop(); });
    const JobRuntime runtime{job->tracker, job->destination, stop.get_token(), job->remote_source_live};
    try {
      outcome = runner_(*this, job->record, runtime, *clients, *profile, *profiles);
    } catch (const AppError& e) {
      outcome = std::unexpected(e);
    } catch (const std::exception& e) {
      outcome = std::unexpected(AppError::io(e.what()));
    }
    std::lock_guard lock(tick_mutex_);
    ticking_.erase(id);
  }

  // A stopped task (the program ends, or the job was cancelled or removed) records nothing: the
  // job keeps what the stop left, and an interrupted upload resumes at the next start.
  if (handle.stop->stop_requested() || shutdown.stop_requested() || shutdown_token().stop_requested()) return;
  const auto now = get_transfer_job(id);
  if (!now || now->status.kind == Kind::Cancelled) return;
  if (outcome) {
    set_transfer_status(id, TransferStatus::completed());
  } else {
    log::get(log::targets::kTransferManager)->error("Transfer job {} failed: {}", id, outcome.error().display());
    set_transfer_status(id, TransferStatus::failed(outcome.error().display()));
  }
}

// ---- the progress tick ----------------------------------------------------------------------------

void TransferManager::tick(const std::string& id, TickEntry& entry, SpeedSampler::Clock::time_point now) {
  const auto sample = entry.tracker->sample();
  const double speed = entry.sampler.sample(now, sample.processed_bytes, sample.phase_generation);
  std::unique_lock lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.record.status.kind != Kind::InProgress) return;
  auto& record = edit_record(it->second);
  record.processed_bytes =
      record.total_bytes != 0 ? std::min(sample.processed_bytes, record.total_bytes) : sample.processed_bytes;
  record.bytes_per_second = std::isfinite(speed) ? speed : 0.0;
  emit_update_locked(record);
}

// One thread ticks every running job on one 250 ms grid; ticks missed while it was late are
// skipped, not made up.
void TransferManager::tick_loop(std::stop_token stop) {
  std::unique_lock lock(tick_mutex_);
  auto next = SpeedSampler::Clock::now();
  while (!stop.stop_requested()) {
    if (ticking_.empty()) {
      tick_signal_.wait(lock, stop, [&] { return !ticking_.empty(); });
      next = SpeedSampler::Clock::now();
      continue;
    }
    next += kProgressTick;
    const auto now = SpeedSampler::Clock::now();
    if (next < now) next = now + kProgressTick;
    tick_signal_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    const auto at = SpeedSampler::Clock::now();
    for (auto& [id, entry] : ticking_) tick(id, entry, at);
  }
}

// ---- starting the queue -------------------------------------------------------------------------

void kick_transfer_queue(TransferManager& manager, std::shared_ptr<s3::S3ClientManager> clients,
                         std::shared_ptr<credentials::ProfileManager> profiles) {
  manager.attach_services(std::move(clients), std::move(profiles));
  manager.start_transfer_queue();
}

void resume_transfer_queue(TransferManager& manager, EventChannel events,
                           std::shared_ptr<s3::S3ClientManager> clients,
                           std::shared_ptr<credentials::ProfileManager> profiles) {
  manager.set_transfer_app_handle(std::move(events));
  kick_transfer_queue(manager, std::move(clients), std::move(profiles));
}

}  // namespace quelt::transfer
