/*
 * Turns the user's stored desktop choices into a login entry and a file manager menu. Settings are
 * read from disk at construction and then served from memory, and a save writes the file before it
 * touches that copy. A refresh takes the pins, pairs them with profile names, turns them into
 * labelled items and hands these to the platform layer. The pins appear only once attach has
 * supplied both services. The free functions at the end answer the page's commands through one
 * shared object.
 */
#include "desktop/desktop_integration.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/app_info.hpp"
#include "base/atomic_file.hpp"
#include "base/data_dir.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "credentials/profile_manager.hpp"
#include "desktop/language.hpp"
#include "transfer/quick_upload.hpp"

namespace quelt::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDesktopLogTarget = "quelt_data_lib::desktop";
constexpr std::string_view kShellIntegrationLogTarget = "quelt_data_lib::shell_integration";
constexpr std::string_view kMenuTitle = "Upload with Quelt Secure Data";
constexpr std::string_view kChooseDestination = "Choose destination\u2026";

// Expects a decoded code point for anything up to U+009F, because the second control range lies
// above ASCII and takes two bytes in UTF-8.
bool is_label_unsafe(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return c < 0x20 || (c >= 0x7f && c <= 0x9f);
  }
}

// One label part with the characters a menu entry or a file name must not show replaced.
std::string clean_part(std::string_view part) {
  std::string out;
  for (std::size_t i = 0; i < part.size();) {
    const auto lead = static_cast<unsigned char>(part[i]);
    // The lead byte alone gives the sequence length: 0x41 gives 1, 0xC2 gives 2, 0xE2 gives 3 and
    // 0xF0 gives 4.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text shrinks to the bytes left, which keeps the read of
    // the second byte below in range.
    if (i + length > part.size()) length = part.size() - i;
    char32_t c = lead;
    // Only two-byte sequences need decoding, since U+0080 to U+009F are the only unsafe characters
    // above ASCII. The bytes 0xC2 0x85 give (0x02 << 6) | 0x05 = 0x85 and become a single "_". A
    // complete longer sequence keeps its lead byte as c, at least 0xE0, and so passes unchanged.
    if (length == 2) c = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(part[i + 1]) & 0x3F);
    if (is_label_unsafe(c)) {
      out += '_';
    } else {
      out.append(part.substr(i, length));
    }
    i += length;
  }
  return out;
}

// A file that cannot be opened and text that does not parse give the same empty result, so the
// caller keeps its defaults in both cases.
std::optional<records::DesktopSettings> read_settings(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto settings = records::read_text<records::DesktopSettings>(text);
  if (!settings) return std::nullopt;
  return *settings;
}

platform::AutostartEntry own_entry(const fs::path& exe) {
  return {std::string(kProductName), exe, {std::string(kHiddenArgument)}};
}

}  // namespace

DesktopPlatform xdg_desktop_platform(const fs::path& record_dir) {
  DesktopPlatform platform;
  platform.start_at_login = std::make_shared<platform::XdgStartAtLogin>();
  // A failed lookup is raised here as an AppError, so the caller gets no platform without its file
  // manager layer.
  auto locations = platform::xdg_file_manager_locations(process_env, record_dir / std::string(kFileManagerRecordFile));
  if (!locations) throw AppError::io(locations.error());
  platform.file_manager = std::make_shared<platform::XdgFileManagerEntries>(std::move(*locations));
  platform.portable = [] { return is_portable_mode(); };
  return platform;
}

// With profile " Work ", bucket "media" and prefix "a//b:c/" the parts are "Work", "media", "a",
// "", "b:c" and "", and the label becomes "Work › media › a › b_c". The parts are views into the
// arguments, so nothing is copied until the label is built.
std::string join_display_path(std::string_view profile_name, const records::PinnedDestination& pin) {
  std::vector<std::string_view> parts{trim_unicode_whitespace(profile_name), pin.bucket};
  std::string_view prefix = pin.prefix;
  for (std::size_t start = 0;;) {
    const auto slash = prefix.find('/', start);
    parts.push_back(prefix.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string label;
  for (const auto part : parts) {
    if (part.empty()) continue;
    // The separator depends on the label having text, not on the part's position, so dropped parts
    // leave no leading or doubled separator.
    if (!label.empty()) label += " \u203A ";
    label += clean_part(part);
  }
  return label;
}

// The id travels beside the label because labels need not be unique: cleaning can make two
// different prefixes look the same.
std::vector<ShellMenuItem> shell_menu_items(const std::vector<std::pair<std::string, records::PinnedDestination>>& pins) {
  std::vector<ShellMenuItem> items;
  for (const auto& [name, pin] : pins) items.push_back({join_display_path(name, pin), pin.id});
  items.push_back({std::string(translate_native_text(kChooseDestination)), std::nullopt});
  return items;
}

Desktop::Desktop(const fs::path& data_dir, DesktopPlatform platform)
    : file_(data_dir / std::string(records::kDesktopSettingsFile)), platform_(std::move(platform)) {
  // No lock is needed while the object is still being constructed. When nothing could be read,
  // settings_ keeps its default values.
  if (auto stored = read_settings(file_)) settings_ = *stored;
}

void Desktop::attach(std::shared_ptr<transfer::QuickUpload> quick, std::shared_ptr<credentials::ProfileManager> profiles) {
  std::scoped_lock lock(services_mutex_);
  quick_ = std::move(quick);
  profiles_ = std::move(profiles);
}

records::DesktopSettings Desktop::settings() const {
  // The caller gets a copy, a snapshot that a later save does not change.
  std::scoped_lock lock(settings_mutex_);
  return settings_;
}

void Desktop::save_desktop_settings(const records::DesktopSettings& settings) {
  auto text = records::write_pretty(settings);
  if (!text) throw AppError::serialization(text.error());
  // If the write throws, settings_ stays as it was. The mutex is taken only afterwards, so readers
  // of settings() do not wait for the disk.
  write_file_atomic(file_, *text);
  std::scoped_lock lock(settings_mutex_);
  settings_ = settings;
}

bool Desktop::portable() const { return platform_.portable && platform_.portable(); }

fs::path Desktop::shell_integration_exe_path() const {
  // An AppImage runs from a temporary mount that disappears on exit, so a lasting entry has to
  // hold the path of the image itself.
  if (auto image = platform_.env("APPIMAGE"); image && !image->empty()) return fs::path(*image);
  if (auto exe = platform_.executable ? platform_.executable() : std::nullopt) return *exe;
  throw AppError::io("The path of the running program cannot be found");
}

bool Desktop::is_translocated() const {
  const auto exe = platform_.executable ? platform_.executable() : std::nullopt;
  return exe && is_translocated_path(*exe);
}

// Reports the stored choices, not whether the login entry or the menu is really in place.
records::DesktopIntegration Desktop::integration(const records::DesktopSettings& settings) const {
  return {settings, std::string(kDesktopPlatform), is_translocated()};
}

// Failures of the path lookup and of the component end as warnings here, so
// set_desktop_integration still goes on to rebuild the menu.
void Desktop::apply_start_at_login(bool enabled) {
  const auto logger = log::get(kDesktopLogTarget);
  if (!platform_.start_at_login) return;
  fs::path exe;
  try {
    exe = shell_integration_exe_path();
  } catch (const AppError& e) {
    logger->warn("Could not change start at login: {}", e.text());
    return;
  }
  auto& component = *platform_.start_at_login;
  const auto entry = own_entry(exe);
  const auto current = component.is_enabled(entry);
  if (current && *current == enabled) return;
  // An unknown state is treated as off: enabling writes the entry, disabling leaves it be.
  if (!current && !enabled) return;
  const auto changed = enabled ? component.enable(entry) : component.disable(entry);
  if (!changed) logger->warn("Could not change start at login: {}", changed.error());
}

void Desktop::remove_old_start_at_login_entries() {
  if (!platform_.start_at_login) return;
  auto& component = *platform_.start_at_login;
  for (const auto name : kOldStartAtLoginNames) {
    // Failures are reported per name, so trouble with one old entry does not keep the loop from
    // trying the next.
    const auto fail = [name](std::string_view error) {
      log::get(kDesktopLogTarget)->warn("Could not remove the old start-at-login entry {}: {}", name, error);
    };
    const auto exe = platform_.executable ? platform_.executable() : std::nullopt;
    if (!exe) {
      fail("The path of the running program cannot be found");
      continue;
    }
    const platform::AutostartEntry entry{std::string(name), *exe, {}};
    const auto enabled = component.is_enabled(entry);
    if (!enabled) {
      fail(enabled.error());
    } else if (*enabled) {
      if (auto removed = component.disable(entry); !removed) fail(removed.error());
    }
  }
}

std::vector<std::pair<std::string, records::PinnedDestination>> Desktop::usable_pins() const {
  std::shared_ptr<transfer::QuickUpload> quick;
  std::shared_ptr<credentials::ProfileManager> profiles;
  {
    // Both pointers are copied under one lock and the lock is released before either service is
    // called. The copies keep the services alive for the rest of the function.
    std::scoped_lock lock(services_mutex_);
    quick = quick_;
    profiles = profiles_;
  }
  std::vector<std::pair<std::string, records::PinnedDestination>> kept;
  if (!quick || !profiles) return kept;
  // Fetched before the profile lock is taken, so the upload service is not called while that lock
  // is held.
  const auto pins = quick->pins();
  const auto lock = profiles->read_lock();
  for (const auto& pin : pins) {
    // The id goes onto command lines, which cannot carry a control character.
    if (std::ranges::any_of(pin.id, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      log::get(kShellIntegrationLogTarget)->info("Skipping a pinned destination whose id holds a control character");
      continue;
    }
    auto profile = profiles->get_profile_by_id(pin.profile_id);
    if (!profile) {
      log::get(kShellIntegrationLogTarget)->info("Skipping pinned destination {} of a removed profile", pin.id);
      continue;
    }
    kept.emplace_back(profile->name, pin);
  }
  return kept;
}

void Desktop::refresh_shell_integration() {
  // Held for the whole rebuild, with the settings and services mutexes taken briefly inside it.
  // Code that holds one of those two must therefore not start a refresh. Since the settings are
  // read after the wait, a refresh that queued up uses the values saved meanwhile.
  std::scoped_lock serial(refresh_mutex_);
  const bool context_menu = settings().context_menu;
  const auto items = shell_menu_items(usable_pins());
  // Looked up before the platform layer is called: when no path is found, the exception leaves the
  // installed entries untouched, also with the menu switched off.
  const auto exe = shell_integration_exe_path();
  if (!platform_.file_manager) return;
  if (!context_menu) {
    platform_.file_manager->remove();
    return;
  }
  // Texts are translated at this moment, so a language change reaches the menu only through
  // another refresh.
  platform::FileManagerMenu menu{std::string(translate_native_text(kMenuTitle)), exe, {}};
  for (const auto& item : items) menu.items.push_back({item.label, item.destination});
  platform_.file_manager->install(menu);
}

void Desktop::refresh_shell_integration_logged() {
  try {
    refresh_shell_integration();
  } catch (const AppError& e) {
    log::get(kDesktopLogTarget)->warn("Could not update the file manager menu: {}", e.display());
  }
}

void Desktop::store_first_run_defaults() {
  auto current = settings();
  // An unreadable settings file also arrives here with configured false, so it is replaced by the
  // defaults. If the save fails, the copy in memory stays unconfigured and a later call tries
  // again.
  if (current.configured) return;
  current.configured = true;
  try {
    save_desktop_settings(current);
  } catch (const AppError& e) {
    log::get(kDesktopLogTarget)->warn("Could not save desktop integration defaults: {}", e.display());
  }
}

void Desktop::run_startup_task() {
  store_first_run_defaults();
  const auto current = settings();
  remove_old_start_at_login_entries();
  // In portable mode this passes false, which also turns off an entry found enabled, while the
  // stored choice stays as it is.
  apply_start_at_login(current.start_at_login && !portable());
  refresh_shell_integration_logged();
}

records::DesktopIntegration get_desktop_integration(const std::shared_ptr<Desktop>& state) {
  return state->integration(state->settings());
}

records::DesktopIntegration set_desktop_integration(bool context_menu, bool start_at_login,
                                                    const std::shared_ptr<Desktop>& state) {
  // Setting configured to true keeps the next start from treating these choices as a first run.
  const records::DesktopSettings settings{context_menu, start_at_login, true};
  state->save_desktop_settings(settings);
  state->apply_start_at_login(start_at_login && !state->portable());
  state->refresh_shell_integration();
  return state->integration(settings);
}

}  // namespace quelt::desktop
