/*
 * Keeps the table of runs in progress and ties an entry's lifetime to a movable handle. `add`
 * refuses a key in use, else answers a copy of the entry's stop source. A handle built from that
 * copy shares its stop state, so a cancel through the registry and a program shutdown both reach
 * the same token.
 */
#include "syncjobs/running_runs.hpp"

#include <algorithm>
#include <utility>

#include "base/shutdown.hpp"

namespace quelt::syncjobs {
namespace {

constexpr std::string_view kNoRunToCancel = "This run has already finished.";

}  // namespace

// If shutdown was already requested, the callback runs during this construction and the handle
// starts out with its token stopped.
RunningHandle::RunningHandle(std::shared_ptr<RunningRuns> runs, std::string key, std::stop_source cancel)
    : runs_(std::move(runs)),
      key_(std::move(key)),
      cancel_(cancel.get_token()),
      on_shutdown_(std::make_unique<std::stop_callback<std::function<void()>>>(
          shutdown_token(), std::function<void()>([cancel]() mutable { cancel.request_stop(); }))) {}

RunningHandle::RunningHandle(RunningHandle&& other) noexcept
    : runs_(std::move(other.runs_)),
      key_(std::move(other.key_)),
      cancel_(std::move(other.cancel_)),
      on_shutdown_(std::move(other.on_shutdown_)) {}

RunningHandle& RunningHandle::operator=(RunningHandle&& other) noexcept {
  if (this != &other) {
    // The entry held so far must go first, or its key would stay taken with no handle left to
    // remove it.
    end();
    runs_ = std::move(other.runs_);
    key_ = std::move(other.key_);
    cancel_ = std::move(other.cancel_);
    on_shutdown_ = std::move(other.on_shutdown_);
  }
  return *this;
}

RunningHandle::~RunningHandle() { end(); }

void RunningHandle::end() {
  // Destroying the callback waits for one running on another thread, so no shutdown request comes
  // from this handle afterwards.
  on_shutdown_.reset();
  // Moving the pointer out leaves `runs_` null, which makes a second call do nothing.
  if (auto runs = std::move(runs_)) runs->remove(key_);
}

std::optional<std::stop_source> RunningRuns::add(std::string key, RunningRun run) {
  std::scoped_lock lock(mutex_);
  if (runs_.contains(key)) return std::nullopt;
  // Copied before `run` is moved into the map; both copies share one stop state.
  auto cancel = run.cancel;
  runs_.emplace(std::move(key), std::move(run));
  return cancel;
}

void RunningRuns::remove(const std::string& key) {
  std::scoped_lock lock(mutex_);
  runs_.erase(key);
}

std::size_t RunningRuns::count() const {
  std::scoped_lock lock(mutex_);
  return runs_.size();
}

bool RunningRuns::contains(std::string_view key) const {
  std::scoped_lock lock(mutex_);
  return runs_.contains(key);
}

bool RunningRuns::plan_has_run(std::string_view plan_id) const {
  std::scoped_lock lock(mutex_);
  return std::ranges::any_of(runs_, [&](const auto& entry) { return entry.second.plan_id == plan_id; });
}

std::vector<records::backup::RunProgress> RunningRuns::list(std::string_view plan_id) const {
  std::vector<records::backup::RunProgress> runs;
  std::scoped_lock lock(mutex_);
  for (const auto& [key, run] : runs_) {
    if (run.plan_id && *run.plan_id == plan_id) runs.push_back({run.run_id, run.target_id, run.progress});
  }
  return runs;
}

void RunningRuns::set_progress(std::string_view key, const records::backup::SyncProgress& progress) {
  std::scoped_lock lock(mutex_);
  // A report arriving after the entry was removed is dropped and doesn't create a new one.
  if (auto it = runs_.find(key); it != runs_.end()) it->second.progress = progress;
}

std::expected<void, AppError> RunningRuns::cancel(std::string_view id) {
  std::scoped_lock lock(mutex_);
  // An exact key stops one run: "p1/t1" stops that target alone, while "p1" matches no such key
  // and falls through to the loop, stopping "p1/t1" and "p1/t2". Stop callbacks run here with the
  // mutex held, so they must not call into the registry.
  if (auto it = runs_.find(id); it != runs_.end()) {
    it->second.cancel.request_stop();
    return {};
  }
  bool any = false;
  for (auto& [key, run] : runs_) {
    if (run.run_id == id || (run.plan_id && *run.plan_id == id)) {
      run.cancel.request_stop();
      any = true;
    }
  }
  if (!any) return std::unexpected(make_sync_error(kNoRunToCancel));
  return {};
}

std::string running_key(std::string_view plan_id, std::string_view target_id) {
  std::string key;
  key.reserve(plan_id.size() + 1 + target_id.size());
  key.append(plan_id).append("/").append(target_id);
  return key;
}

}  // namespace quelt::syncjobs
