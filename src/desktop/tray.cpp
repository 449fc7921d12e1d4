/*
 * Turns program state into what the tray shows, and clicks into hook calls. Plans and the update
 * version are stored under their own locks, and refresh_menu copies them, builds the menu and
 * hands it to the icon. A background task polls the jobs, and TrayProgress turns each snapshot
 * into a tooltip, a notification or nothing. Both paths reach the icon under icon_mutex_ and find
 * it null after stop(), so late updates are dropped.
 */
#include "desktop/tray.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task_runtime.hpp"
#include "desktop/language.hpp"

namespace quelt::desktop {
namespace {


// The first `max_chars` characters (code points) of UTF-8 `text`.
std::string first_characters(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character; the others start one. The cut is made only
    // at a start byte, so no character is split: "né" (6E C3 A9) with a limit of 1 stops at C3 and
    // gives "n".
    if ((c & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace

std::vector<TrayMenuEntry> build_tray_menu(const std::vector<TrayPlanEntry>& plans,
                                           const std::optional<std::string>& update_version) {
  std::vector<TrayMenuEntry> plan_items;
  for (const auto& plan : plans) {
    // The first plans in the given order are kept and the rest left out.
    if (plan_items.size() == kTrayMaxPlans) break;
    plan_items.push_back(TrayMenuEntry::item(fmt::format("{}{}", kTraySyncRunPrefix, plan.id),
                                             first_characters(plan.name, kTrayMaxPlanNameChars)));
  }
  std::vector<TrayMenuEntry> menu;
  if (update_version) {
    menu.push_back(TrayMenuEntry::item(std::string(kTrayUpdateId),
                                       translate_and_fill("Restart to update to {version}", {{"version", *update_version}})));
    menu.push_back(TrayMenuEntry::separator());
  }
  menu.push_back(TrayMenuEntry::item(std::string(kTrayOpenId), std::string(translate_native_text("Open Quelt Secure Data"))));
  // Read before the call below, which moves plan_items away: the order in which arguments are
  // evaluated is not fixed. Without plans the submenu stays visible but disabled.
  const bool any_plan = !plan_items.empty();
  menu.push_back(TrayMenuEntry::submenu(std::string(kTraySyncId), std::string(translate_native_text("Run backup plan now")),
                                        any_plan, std::move(plan_items)));
  menu.push_back(TrayMenuEntry::separator());
  menu.push_back(TrayMenuEntry::item(std::string(kTrayQuitId), std::string(translate_native_text("Quit Quelt Secure Data"))));
  return menu;
}

std::string format_transfer_rate(double bytes_per_second) {
  const double mib = bytes_per_second / 1048576.0;
  // The unit is chosen before rounding: 1572864 gives "1.5 MB/s", while 1048575 is still below 1
  // MiB and gives "1024 KB/s".
  if (mib >= 1.0) return fmt::format("{:.1f} MB/s", mib);
  return fmt::format("{:.0f} KB/s", bytes_per_second / 1024.0);
}

std::string files_queued_text(std::uint32_t count) {
  // Zero takes the plural text. Each form is a whole sentence of its own, so a translation need
  // not be put together from parts.
  return translate_and_fill(count == 1 ? "{count} file queued." : "{count} files queued.",
                            {{"count", static_cast<std::int64_t>(count)}});
}

TrayProgress::Tick TrayProgress::tick(const std::vector<TrayJob>& jobs, bool window_active) {
  Tick out;
  std::size_t active = 0;
  // 128 bits keep the sums and the later multiplication by 100 from overflowing with 64-bit byte
  // counts.
  unsigned __int128 total = 0;
  unsigned __int128 done = 0;
  double speed = 0.0;
  for (const auto& job : jobs) {
    if (job.state != TrayJob::State::Active) continue;
    ++active;
    tracked_.insert(job.id);
    total += job.total_bytes;
    // A job that reports more than its total counts as complete at most. Jobs of 50 of 200 and 150
    // of 100 bytes give 50 + 100 of 300, so 50%.
    done += std::min(job.total_bytes, job.processed_bytes);
    speed += job.bytes_per_second;
  }
  if (active > 0) {
    // Only active jobs count, so the percentage can fall when a finished job drops out. It is cut
    // down to a whole number, and unknown sizes (total 0) show 0.
    const auto percent = total == 0 ? 0 : static_cast<std::int64_t>(done * 100 / total);
    out.tooltip = translate_and_fill(
        active == 1 ? "Quelt Secure Data \u2014 {count} transfer left \u00b7 {percent}% \u00b7 {rate}"
                    : "Quelt Secure Data \u2014 {count} transfers left \u00b7 {percent}% \u00b7 {rate}",
        {{"count", static_cast<std::int64_t>(active)}, {"percent", percent}, {"rate", format_transfer_rate(speed)}});
    progress_shown_ = true;
    return out;
  }
  // The resting tooltip is sent once, on the first idle tick after progress was shown.
  if (progress_shown_) {
    out.tooltip = std::string(kTrayTooltip);
    progress_shown_ = false;
  }
  if (tracked_.empty()) return out;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  for (const auto& job : jobs) {
    // Jobs never seen active by a tick are not counted, so old finished jobs in the snapshot are
    // not announced.
    if (!tracked_.contains(job.id)) continue;
    if (job.state == TrayJob::State::Completed) ++completed;
    if (job.state == TrayJob::State::Failed) ++failed;
  }
  // Cleared before the window check, so a batch that ended while the window was active is not
  // announced later.
  tracked_.clear();
  if (window_active || completed + failed == 0) return out;
  if (failed > 0) {
    out.notification = translate_and_fill("{done} finished, {failed} failed. Open the app to retry.",
                                          {{"done", completed}, {"failed", failed}});
  } else if (completed == 1) {
    out.notification = translate_and_fill("{count} transfer finished.", {{"count", std::int64_t{1}}});
  } else {
    out.notification = translate_and_fill("{count} transfers finished.", {{"count", completed}});
  }
  return out;
}

std::expected<std::shared_ptr<Tray>, std::string> Tray::setup(TrayHooks hooks, std::chrono::milliseconds tick_interval) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Tray> tray(new Tray(std::move(hooks)));
  TrayIconHandlers handlers;
  // The icon lives inside the tray and ends before it, so a raw pointer is safe here.
  Tray* self = tray.get();
  handlers.on_menu_item = [self](std::string_view id) { self->handle_menu_event(id); };
  handlers.on_activate = [self] {
    if (self->hooks_.show_main_window) self->hooks_.show_main_window();
  };
  auto icon = TrayIcon::create({"vn.quelt.securedata", "Quelt Secure Data", std::string(kTrayTooltip), build_tray_menu({}, std::nullopt)},
                               std::move(handlers));
  if (!icon) return std::unexpected(icon.error());
  tray->icon_ = std::move(*icon);
  // Started last, because the task uses icon_. When the icon fails, the tray goes away with no
  // thread to stop.
  tray->status_ = std::jthread([self, tick_interval](std::stop_token stop) { self->status_task(stop, tick_interval); });
  return tray;
}

Tray::~Tray() { stop(); }

// Can be called again, as the destructor does. Call it neither from a hook running on the status
// task nor from an icon handler: each would wait for its own thread.
void Tray::stop() {
  if (status_.joinable()) {
    status_.request_stop();
    status_.join();
  }
  // Declared outside the lock so that the icon is destroyed after icon_mutex_ is released. Its
  // destructor waits for the icon's thread, which may be in a hook that calls refresh_menu and
  // needs that mutex.
  std::unique_ptr<TrayIcon> icon;
  {
    std::scoped_lock lock(icon_mutex_);
    icon = std::move(icon_);
  }
}

std::string Tray::bus_name() const {
  std::scoped_lock lock(const_cast<std::mutex&>(icon_mutex_));
  return icon_ ? icon_->bus_name() : std::string();
}

void Tray::set_backup_plans(std::vector<TrayPlanEntry> plans) {
  {
    std::scoped_lock lock(plans_mutex_);
    plans_ = std::move(plans);
  }
  // Called after the lock ends, since refresh_menu takes the same non-recursive mutex.
  refresh_menu();
}

void Tray::set_update_version(std::optional<std::string> version) {
  {
    std::scoped_lock lock(update_mutex_);
    if (update_version_ == version) return;
    update_version_ = std::move(version);
  }
  refresh_menu();
}

// Takes the locks one after another, never nested, and builds the menu with none held.
void Tray::refresh_menu() {
  std::vector<TrayPlanEntry> plans;
  {
    std::scoped_lock lock(plans_mutex_);
    plans = plans_;
  }
  std::optional<std::string> version;
  {
    std::scoped_lock lock(update_mutex_);
    version = update_version_;
  }
  std::vector<TrayMenuEntry> menu;
  try {
    menu = build_tray_menu(plans, version);
  } catch (const std::exception& e) {
    log::get(log::targets::kTray)->warn("Could not build the tray menu: {}", e.what());
    // The icon keeps its previous menu.
    return;
  }
  std::scoped_lock lock(icon_mutex_);
  if (icon_) icon_->set_menu(std::move(menu));
}

void Tray::handle_menu_event(std::string_view id) {
  if (id == kTrayOpenId) {
    if (hooks_.show_main_window) hooks_.show_main_window();
  } else if (id == kTrayQuitId) {
    if (hooks_.quit) hooks_.quit();
  } else if (id == kTrayUpdateId) {
    if (hooks_.restart_to_update) hooks_.restart_to_update();
  } else if (id.starts_with(kTraySyncRunPrefix)) {
    // "tray-sync-run:42" runs plan "42". The submenu's own id "tray-sync" lacks the full prefix
    // and matches nothing.
    if (hooks_.run_plan) hooks_.run_plan(std::string(id.substr(kTraySyncRunPrefix.size())));
  }
}

void Tray::status_task(std::stop_token stop, std::chrono::milliseconds interval) {
  // Lives on this thread alone, so it needs no lock.
  TrayProgress progress;
  while (sleep_unless_stopped(interval, stop)) {
    const auto jobs = hooks_.list_jobs ? hooks_.list_jobs() : std::vector<TrayJob>{};
    const bool active = hooks_.main_window_active && hooks_.main_window_active();
    const auto tick = progress.tick(jobs, active);
    if (tick.tooltip) {
      std::scoped_lock lock(icon_mutex_);
      if (icon_) icon_->set_tooltip(*tick.tooltip);
    }
    // Hooks are called without icon_mutex_, so they may refresh the menu.
    if (tick.notification && hooks_.notify) hooks_.notify(std::string(kTrayNotificationTitle), *tick.notification);
  }
}

}  // namespace quelt::desktop
