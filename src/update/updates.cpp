/*
 * Keeps the state of the self-update and decides when to check, download, install or tell the
 * user. `check_and_download` moves the phase from checking over downloading to ready and stores
 * the package in `pending_`; `install` takes it from there and ends in a restart request or a
 * failed phase. A background task runs both by itself, while the page and the tray reach them
 * through the functions at the end and `install_from_tray`. The shared state is guarded by
 * `mutex_`, which is released before the component or a host callback is called. Changes of phase
 * are sent out by `broadcast`.
 */
#include "update/updates.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/task_runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/language.hpp"

namespace quelt::update {
namespace {

constexpr std::string_view kUpdatesLogTarget = "quelt_data_lib::updates";

// Wall-clock time, because the restart marker is written by one process and its age judged by the
// next.
class SystemUpdateClock final : public UpdateClock {
 public:
  std::int64_t unix_now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // False tells the background task that a stop was asked for and it must end.
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    return sleep_unless_stopped(duration, stop);
  }
};

// None for a file that cannot be opened or read; an empty file gives an empty text, which is left
// to the record parser.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// A missing file is no error here, and a failed removal does not hold up the caller.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

template <class Record>
std::string compact(const Record& record) {
  // Falls back to an empty object, so that `broadcast` still has JSON to parse.
  auto text = records::write_compact(record);
  return text ? std::move(*text) : std::string("{}");
}

std::string translated(std::string_view english) { return std::string(desktop::translate_native_text(english)); }

// Release notes that hold anything but white space, as they are.
std::optional<std::string> meaningful_notes(const std::optional<std::string>& notes) {
  if (!notes || trim_unicode_whitespace(*notes).empty()) return std::nullopt;
  return notes;
}

// The arguments serve only as type tags: `UpdateReady{}` matches a ready phase of whatever
// version.
bool phase_is(const records::UpdatePhase& phase, auto... alternatives) {
  return (std::holds_alternative<decltype(alternatives)>(phase) || ...);
}

}  // namespace

std::shared_ptr<UpdateClock> system_update_clock() { return std::make_shared<SystemUpdateClock>(); }

// Tells a program started after an update whether to start hidden; none means an ordinary start.
std::optional<bool> read_restart_marker(const std::filesystem::path& data_dir, std::string_view current_version,
                                        std::int64_t now) {
  const auto path = data_dir / records::kUpdateRestartFile;
  const auto text = read_file(path);
  // Removed before it is judged, so a marker counts for one start at most, even if it is
  // unreadable or stale.
  remove_quietly(path);
  if (!text) return std::nullopt;
  const auto marker = records::read_text<records::Restart>(*text);
  // A marker for another version belongs to an update that this program is not the result of.
  if (!marker || marker->version != current_version) return std::nullopt;
  const auto age = now - marker->at;
  // A negative age means that the clock was set back. An age equal to the limit is already too
  // old.
  if (age < 0 || age >= kRestartMarkerMaxAgeSeconds) return std::nullopt;
  return marker->hidden;
}

Updates::Updates(UpdatesOptions options)
    : data_dir_(std::move(options.data_dir)),
      current_version_(std::move(options.current_version)),
      facts_(std::move(options.facts)),
      env_(std::move(options.env)),
      component_(std::move(options.component)),
      host_(std::move(options.host)),
      clock_(options.clock ? std::move(options.clock) : system_update_clock()) {
  // A missing or unreadable settings file leaves the defaults in place.
  if (const auto text = read_file(data_dir_ / records::kUpdateSettingsFile)) {
    if (auto settings = records::read_text<records::UpdateSettings>(*text)) settings_ = *settings;
  }
  const auto installed_path = data_dir_ / records::kUpdateInstalledFile;
  const auto installed_text = read_file(installed_path);
  auto installed = installed_text ? records::read_text<records::Installed>(*installed_text)
                                  : std::expected<records::Installed, std::string>(std::unexpected(""));
  // `install` writes this record before installing, so it is true only if the running program is
  // the version it names. In other cases, a missing or unreadable record included, the file is
  // removed.
  if (installed && installed->version == current_version_) {
    installed_ = std::move(*installed);
  } else {
    remove_quietly(installed_path);
  }
  // Exactly one of `target_` and `manual_` is set: without a target there are no checks, and
  // `manual_` holds the reason for the page.
  if (auto target = update_target(facts_)) {
    target_ = std::move(*target);
  } else {
    manual_ = target.error();
  }
}

Updates::~Updates() {
  // The task works on `this`, so it is stopped and joined while the members still exist. A running
  // download gets the same stop token.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

// Without a host function the window counts as visible.
bool Updates::main_window_hidden() const { return host_.main_window_hidden && host_.main_window_hidden(); }

// Copies everything under one lock, so phase and version fit together. It takes the lock itself:
// call it with `mutex_` released.
records::UpdateStatus Updates::status() const {
  std::scoped_lock lock(mutex_);
  return {current_version_, phase_, manual_, last_checked_, settings_, install_when_idle_, installed_};
}

void Updates::attach_tray(std::function<void(const std::optional<std::string>& version)> set_tray_update_version) {
  {
    std::scoped_lock lock(mutex_);
    host_.set_tray_update_version = std::move(set_tray_update_version);
  }
  // The phase may have changed before the tray existed, so the new function is told the present
  // state at once.
  broadcast();
}

// Copies the tray function under the lock, since `attach_tray` may replace it, and calls it
// outside, so that the tray may ask for the status in turn.
void Updates::broadcast() {
  const auto view = status();
  std::function<void(const std::optional<std::string>&)> tray;
  {
    std::scoped_lock lock(mutex_);
    tray = host_.set_tray_update_version;
  }
  if (tray) {
    const auto* ready = std::get_if<records::UpdateReady>(&view.phase);
    // A version is passed only while an update is ready; in other phases the tray gets none.
    tray(ready ? std::optional(ready->version) : std::nullopt);
  }
  if (!host_.emit) return;
  // The state has already changed, so a failure to send it is logged and does not reach the
  // caller.
  try {
    host_.emit(kUpdateChangedEvent, nlohmann::json::parse(compact(view)));
  } catch (const std::exception& e) {
    log::get(kUpdatesLogTarget)->warn("Could not send the update state: {}", e.what());
  }
}

void Updates::set_phase(records::UpdatePhase phase) {
  {
    std::scoped_lock lock(mutex_);
    phase_ = std::move(phase);
  }
  broadcast();
}

// The failed phase also makes the background task wait `kRetryIntervalSeconds` instead of the
// usual interval.
void Updates::fail(const std::string& message) {
  log::get(kUpdatesLogTarget)->warn("Update failed: {}", message);
  set_phase(records::UpdateFailed{message});
}

records::UpdateStatus Updates::save_settings(const records::UpdateSettings& settings) {
  auto text = records::write_pretty(settings);
  if (!text) throw AppError::serialization(text.error());
  // Written before `settings_` changes: if the write throws, the settings in use stay as they
  // were.
  write_file_atomic(data_dir_ / records::kUpdateSettingsFile, *text);
  {
    std::scoped_lock lock(mutex_);
    settings_ = settings;
  }
  broadcast();
  return status();
}

records::UpdateStatus Updates::dismiss_installed() {
  {
    std::scoped_lock lock(mutex_);
    installed_.reset();
  }
  // Without this the next start of the same version would show the notice again.
  remove_quietly(data_dir_ / records::kUpdateInstalledFile);
  return status();
}

// Good for one attempt in this process: `install` clears it, and it is not saved with the
// settings.
records::UpdateStatus Updates::set_install_when_idle(bool enabled) {
  {
    std::scoped_lock lock(mutex_);
    install_when_idle_ = enabled;
  }
  broadcast();
  return status();
}

records::UpdateBusy Updates::busy() const { return host_.busy ? host_.busy() : records::UpdateBusy{}; }

// Blocks until the check and any download are over. Results are left in the phase, not returned.
void Updates::check_and_download(std::stop_token stop) {
  if (!target_ || !component_) return;
  // The page and the background task may both call this; the second caller returns at once and
  // leaves the first one's check running.
  if (checking_.exchange(true)) return;
  // Clears the flag on every way out, exceptions included; otherwise no later check could start.
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false); }
  } clear{checking_};
  {
    std::scoped_lock lock(mutex_);
    // A new check would overwrite the phase while `pending_` still holds the package to install.
    if (phase_is(phase_, records::UpdateReady{}, records::UpdateInstalling{})) return;
  }
  set_phase(records::UpdateChecking{});
  auto outcome = component_->check(*target_, std::chrono::steady_clock::now() + kCheckLimit, stop);
  {
    std::scoped_lock lock(mutex_);
    // Set whatever the outcome, so a retry is timed from the last attempt and not from the last
    // success.
    last_checked_ = clock_->unix_now();
  }
  if (std::holds_alternative<NoUpdate>(outcome)) return set_phase(records::UpdateUpToDate{});
  if (const auto* none = std::get_if<NoPackage>(&outcome)) {
    log::get(kUpdatesLogTarget)->info("The update feed has no package for {}", none->target);
    return set_phase(records::UpdateUpToDate{});
  }
  if (const auto* error = std::get_if<UpdateError>(&outcome)) return fail(error->message);
  if (std::holds_alternative<TimedOut>(outcome)) return fail(translated("The update server did not answer."));

  // The other four outcomes have returned above, so `std::get` cannot throw.
  auto release = std::get<Release>(std::move(outcome));
  release.notes = meaningful_notes(release.notes);
  log::get(kUpdatesLogTarget)->info("Update {} found; downloading", release.version);
  set_phase(records::UpdateDownloading{release.version, 0, std::nullopt});

  std::uint64_t downloaded = 0;
  auto last_progress = std::chrono::steady_clock::now();
  // Adds up each chunk but broadcasts only once `kProgressInterval` has passed. If the fourth
  // chunk of 64 KiB is the first to come late enough, the page hears of 262144 bytes, the three
  // unreported ones included.
  const auto progress = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    downloaded += chunk;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress < kProgressInterval) return;
    last_progress = now;
    set_phase(records::UpdateDownloading{release.version, downloaded, total});
  };
  auto result = component_->download(release, progress, std::chrono::steady_clock::now() + kDownloadLimit, stop);
  if (const auto* error = std::get_if<UpdateError>(&result)) return fail(error->message);
  if (std::holds_alternative<TimedOut>(result)) return fail(translated("The download took too long."));

  log::get(kUpdatesLogTarget)->info("Update {} downloaded and verified", release.version);
  {
    std::scoped_lock lock(mutex_);
    // Phase and package change under one lock, so `install` cannot see a ready phase without its
    // package. The phase copies version and notes first, because the next line moves `release`
    // away.
    phase_ = records::UpdateReady{release.version, release.notes};
    pending_ = Pending{std::move(release), std::get<Downloaded>(result).package};
  }
  broadcast();
}

// `hidden` says whether the program should start again without its window. On success a restart
// has been requested; on failure the message returned is the one already shown in the phase.
std::expected<void, std::string> Updates::install(bool hidden) {
  Pending taken;
  {
    std::scoped_lock lock(mutex_);
    // Test and switch to installing happen under one lock, so of two callers at the same moment
    // only one goes on.
    if (!std::holds_alternative<records::UpdateReady>(phase_) || !pending_) {
      return std::unexpected(translated("No update is ready to install."));
    }
    taken = *pending_;
    phase_ = records::UpdateInstalling{taken.release.version};
    install_when_idle_ = false;
  }
  broadcast();
  const auto& version = taken.release.version;
  const auto logger = log::get(kUpdatesLogTarget);
  logger->info("Installing update {}", version);
  const auto installed_path = data_dir_ / records::kUpdateInstalledFile;
  const auto restart_path = data_dir_ / records::kUpdateRestartFile;
  // Both records are written before installing, because the new process reads them after the
  // restart. Failing to write one costs only the notice or the hidden start, so the installation
  // goes ahead.
  try {
    write_file_atomic(installed_path, compact(records::Installed{version, taken.release.notes}));
  } catch (const AppError& e) {
    logger->warn("Could not remember the update being installed: {}", e.display());
  }
  try {
    write_file_atomic(restart_path, compact(records::Restart{clock_->unix_now(), version, hidden}));
  } catch (const AppError& e) {
    logger->warn("Could not note how to start again after the update: {}", e.display());
  }

  std::expected<InstallDone, std::string> done = std::unexpected(std::string("no installer"));
  // An exception becomes an ordinary error, so that the clean-up below runs and the phase does not
  // stay at installing.
  try {
    done = component_ ? component_->install(taken.release, *taken.package)
                      : std::expected<InstallDone, std::string>(std::unexpected("no installer"));
  } catch (const std::exception& e) {
    done = std::unexpected(std::string(e.what()));
  }
  if (done) {
    logger->info("Update {} installed; restarting", version);
    {
      // The installed package is not needed again; its file goes now, since the restart
      // replaces the process without running any clean-up.
      std::scoped_lock lock(mutex_);
      pending_.reset();
    }
    // The package is shared by `pending_` and `taken`; its file is removed only when both have let
    // go.
    taken.package.reset();
    if (host_.request_restart) host_.request_restart(done->restart_program);
    return {};
  }
  // The old version is still running, so neither record may reach the next start.
  remove_quietly(installed_path);
  remove_quietly(restart_path);
  {
    std::scoped_lock lock(mutex_);
    pending_.reset();
    // Keeps `ready_pass` from trying a silent installation again in this process, even for a
    // package downloaded later.
    install_failed_ = true;
  }
  auto message = desktop::translate_and_fill("Could not install version {version}: {error}",
                                             {{"version", std::string_view(version)}, {"error", std::string_view(done.error())}});
  fail(message);
  return std::unexpected(std::move(message));
}

// A click in the tray carries no confirmation, so while backups or transfers run the window is
// opened and the page is asked to confirm. With nothing running the installation starts directly.
void Updates::install_from_tray() {
  const auto counts = busy();
  if (counts.backups > 0 || counts.transfers > 0) {
    if (host_.show_main_window) host_.show_main_window();
    if (host_.emit) host_.emit(kUpdateConfirmEvent, nullptr);
    return;
  }
  const bool hidden = main_window_hidden();
  if (auto installed = install(hidden); !installed && host_.show_notification) {
    host_.show_notification(translated("Update not installed"), installed.error());
  }
}

void Updates::notify_ready(const std::string& version) {
  {
    std::scoped_lock lock(mutex_);
    // The background task comes here on each pass, so a version already announced is skipped; a
    // newer one is announced again.
    if (notified_version_ == version) return;
    notified_version_ = version;
  }
  if (!host_.show_notification) return;
  host_.show_notification(
      desktop::translate_and_fill("Quelt Secure Data {version} is ready", {{"version", std::string_view(version)}}),
      translated("Open Quelt Secure Data and restart it to finish updating."));
}

bool Updates::can_install_silently() const {
  // The qualifier is needed: without it the name would find this member instead of the free
  // function.
  return update::can_install_silently(facts_.kind, facts_.executable, env_);
}

void Updates::start_background_task() {
  // Does nothing when updates are manual or the task already exists, so a second call is harmless.
  if (manual_ || task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { run_background_task(stop); });
}

// One pass checks if a check is due, then deals with a ready update, then sleeps. Each sleep ends
// early on a stop request.
void Updates::run_background_task(std::stop_token stop) {
  if (!clock_->sleep_for(kFirstPassDelay, stop)) return;
  unsigned idle_passes = 0;
  while (!stop.stop_requested()) {
    std::optional<std::int64_t> last_checked;
    records::UpdateSettings settings;
    records::UpdatePhase phase;
    {
      std::scoped_lock lock(mutex_);
      last_checked = last_checked_;
      settings = settings_;
      phase = phase_;
    }
    const auto interval = std::holds_alternative<records::UpdateFailed>(phase) ? kRetryIntervalSeconds
                                                                              : kCheckIntervalSeconds;
    // Without an earlier check in this process one is due at once.
    const bool due = !last_checked || clock_->unix_now() - *last_checked >= interval;
    // Turning automatic checks off stops only this step; an update that is already ready is still
    // handled below.
    if (due && settings.automatic &&
        phase_is(phase, records::UpdateIdle{}, records::UpdateUpToDate{}, records::UpdateFailed{})) {
      check_and_download(stop);
    }
    bool ready = false;
    {
      std::scoped_lock lock(mutex_);
      // Read again, because the check above may just have changed the phase from the copy taken
      // earlier.
      ready = std::holds_alternative<records::UpdateReady>(phase_);
    }
    if (ready) {
      ready_pass(settings, idle_passes);
    } else {
      idle_passes = 0;
    }
    if (!clock_->sleep_for(kPassInterval, stop)) return;
  }
}

// Chooses one of three ways: the user's wish to install when idle comes first, then a silent
// installation, then a notification.
void Updates::ready_pass(const records::UpdateSettings& settings, unsigned& idle_passes) {
  const auto counts = busy();
  const bool nothing_runs = counts.backups == 0 && counts.transfers == 0;
  // Counts idle passes in a row: idle, idle, busy, idle gives 1, 2, 0, 1.
  idle_passes = nothing_runs ? idle_passes + 1 : 0;
  const bool hidden = main_window_hidden();
  bool when_idle = false;
  bool failed_before = false;
  std::string version;
  {
    std::scoped_lock lock(mutex_);
    when_idle = install_when_idle_;
    failed_before = install_failed_;
    if (const auto* ready = std::get_if<records::UpdateReady>(&phase_)) version = ready->version;
  }
  // The user asked for this, so one idle pass is enough and the window may be open. The result is
  // dropped because `install` has already reported a failure.
  if (nothing_runs && when_idle) {
    (void)install(hidden);
    return;
  }
  if (!failed_before && settings.install_in_background && can_install_silently()) {
    // Needs a hidden window now and a second idle pass in a row, so a short gap between two
    // transfers does not trigger a restart. Until then the return below also holds back the
    // notification.
    if (hidden && idle_passes >= 2) (void)install(true);
    return;
  }
  // Reached when a silent installation is switched off, impossible or has failed before; with the
  // window open no notification is sent.
  if (hidden) notify_ready(version);
}

records::UpdateStatus update_status(const std::shared_ptr<Updates>& state) { return state->status(); }

records::UpdateStatus update_save_settings(const records::UpdateSettings& settings,
                                           const std::shared_ptr<Updates>& state) {
  return state->save_settings(settings);
}

records::UpdateStatus update_dismiss_installed(const std::shared_ptr<Updates>& state) {
  return state->dismiss_installed();
}

records::UpdateStatus update_install_when_idle(bool enabled, const std::shared_ptr<Updates>& state) {
  return state->set_install_when_idle(enabled);
}

records::UpdateBusy update_busy(const std::shared_ptr<Updates>& state) { return state->busy(); }

// Returns after the whole check and download. If another check is running, it returns at once with
// that check's current state.
records::UpdateStatus update_check(const std::shared_ptr<Updates>& state) {
  state->check_and_download();
  return state->status();
}

void update_install(const std::shared_ptr<Updates>& state) {
  // The page asks `update_busy` and the user first; the window's state says how to restart.
  if (auto installed = state->install(state->main_window_hidden()); !installed) {
    throw PlainError(std::move(installed.error()));
  }
}

}  // namespace quelt::update
