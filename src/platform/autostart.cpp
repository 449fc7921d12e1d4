/*
 * Turns start at login on and off by writing or deleting one desktop entry file. All three
 * operations find that file through file_of, from the environment and the application name, so an
 * entry must keep its name to be found again. Executable and arguments matter only when enabling.
 */
#include "platform/autostart.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "platform/file_manager_format.hpp"

namespace quelt::platform {

namespace fs = std::filesystem;

// A relative or empty XDG_CONFIG_HOME is passed over, not reported, and HOME is tried next.
std::expected<fs::path, std::string> xdg_autostart_dir(const EnvLookup& env) {
  if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty()) {
    fs::path path(*config);
    if (path.is_absolute()) return path / "autostart";
  }
  const auto home = env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) {
    return std::unexpected(std::string("Cannot name the autostart folder: neither XDG_CONFIG_HOME nor HOME is an absolute path"));
  }
  return fs::path(*home) / ".config" / "autostart";
}

// Works byte by byte, so a two-byte UTF-8 letter gives two hyphens. Names that differ only in case
// or punctuation share one file.
std::string autostart_file_name(std::string_view app_name) {
  std::string name;
  for (const char c : app_name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += c;
    } else if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else {
      name += '-';
    }
  }
  return name + ".desktop";
}

std::expected<std::string, std::string> autostart_file_text(const AutostartEntry& entry) {
  std::vector<std::string> command{entry.executable.string()};
  command.insert(command.end(), entry.args.begin(), entry.args.end());
  // The empty second argument is where the file manager entries pass "%F"; a login start has no
  // files to hand over.
  auto exec = desktop_exec_line(command, "");
  if (!exec) return std::unexpected(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_entry_value(entry.app_name), *exec);
}

XdgStartAtLogin::XdgStartAtLogin(EnvLookup env) : env_(std::move(env)) {}

std::expected<fs::path, std::string> XdgStartAtLogin::file_of(const AutostartEntry& entry) const {
  auto dir = xdg_autostart_dir(env_);
  if (!dir) return dir;
  return *dir / autostart_file_name(entry.app_name);
}

std::expected<bool, std::string> XdgStartAtLogin::is_enabled(const AutostartEntry& entry) const {
  auto file = file_of(entry);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as enabled even when its target is
  // missing.
  if (::lstat(file->c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(std::string(std::strerror(errno)));
}

std::expected<void, std::string> XdgStartAtLogin::enable(const AutostartEntry& entry) {
  auto file = file_of(entry);
  if (!file) return std::unexpected(file.error());
  auto text = autostart_file_text(entry);
  if (!text) return std::unexpected(text.error());
  // The atomic writer reports failure by throwing; it is turned into the text that this interface
  // returns.
  try {
    write_file_atomic(*file, *text);
  } catch (const AppError& e) {
    return std::unexpected(e.text());
  }
  return {};
}

std::expected<void, std::string> XdgStartAtLogin::disable(const AutostartEntry& entry) {
  auto file = file_of(entry);
  if (!file) return std::unexpected(file.error());
  // ENOTDIR means a parent in the path is no folder, so the file cannot exist either.
  if (::unlink(file->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace quelt::platform
