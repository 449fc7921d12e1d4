/*
 * Runs real child processes for the desktop entry tests and turns the way each one ends into an
 * exit code or nothing. With QUELT_TEST_HAVE_GIO, GLib parses the entry text and GIO launches the
 * Exec line, then wait_child polls the process it started. Without it the same functions are stubs
 * with no result, so a caller has to ask gio_launch_available first. Scripts go through
 * ChildProcess in both builds.
 */
#include "platform/desktop_entry_launch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/child_process.hpp"

#if defined(QUELT_TEST_HAVE_GIO)
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#endif

namespace quelt::testing {

namespace fs = std::filesystem;

namespace {

// Polls with WNOHANG instead of blocking, so that the timeout can be kept; `pid` has to be a child
// of this process that nobody else reaps. A death by signal is reported as shells do it, 128 plus
// the signal number: SIGKILL (9) gives 137.
std::optional<int> wait_child(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const auto done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return std::nullopt;
    // Past the deadline the child is killed, and the blocking wait then collects it so that no
    // zombie stays behind.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

#if defined(QUELT_TEST_HAVE_GIO)

bool gio_launch_available() { return true; }

std::optional<DesktopGroups> parse_desktop_entry(const std::string& text) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    g_clear_error(&error);
    g_key_file_free(file);
    return std::nullopt;
  }
  DesktopGroups out;
  gchar** groups = g_key_file_get_groups(file, nullptr);
  for (gchar** g = groups; *g; ++g) {
    auto& group = out.emplace_back(*g, std::vector<std::pair<std::string, std::string>>{});
    gchar** keys = g_key_file_get_keys(file, *g, nullptr, nullptr);
    for (gchar** k = keys; k && *k; ++k) {
      gchar* value = g_key_file_get_string(file, *g, *k, nullptr);
      // A value GLib cannot decode comes back null; it is kept as an empty string so that the key
      // still shows up in the result.
      group.second.emplace_back(*k, value ? value : "");
      g_free(value);
    }
    g_strfreev(keys);
  }
  g_strfreev(groups);
  g_key_file_free(file);
  return out;
}

std::optional<int> launch_exec(const std::string& exec, const std::vector<fs::path>& files,
                               const std::map<std::string, std::string>& env, std::chrono::seconds timeout,
                               std::string* error_text) {
  GKeyFile* file = g_key_file_new();
  g_key_file_set_value(file, "Desktop Entry", "Type", "Application");
  g_key_file_set_value(file, "Desktop Entry", "Name", "launched by a test");
  // The raw value, as the file holds it: GLib unescapes it as it does when it reads the file.
  g_key_file_set_value(file, "Desktop Entry", "Exec", exec.c_str());
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
  g_key_file_free(file);
  // GIO gives null for an entry it cannot use, such as one whose program does not exist.
  if (!info) {
    if (error_text) *error_text = "GIO refused the entry";
    return std::nullopt;
  }
  GList* uris = nullptr;
  for (const auto& f : files) {
    gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
    uris = g_list_append(uris, uri);
  }
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& [name, value] : env) g_app_launch_context_setenv(context, name.c_str(), value.c_str());
  GPid pid = 0;
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD leaves the exit status for wait_child to collect; without it waitpid would
  // find no such child. The callback stores the process id through its data pointer, and a `pid`
  // still 0 afterwards counts as a failed launch.
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, uris, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
  g_list_free_full(uris, g_free);
  g_object_unref(context);
  g_object_unref(info);
  if (!launched || pid <= 0) {
    if (error_text) *error_text = error ? error->message : "no process";
    g_clear_error(&error);
    return std::nullopt;
  }
  return wait_child(pid, timeout);
}

#else

bool gio_launch_available() { return false; }
std::optional<DesktopGroups> parse_desktop_entry(const std::string&) { return std::nullopt; }
std::optional<int> launch_exec(const std::string&, const std::vector<fs::path>&, const std::map<std::string, std::string>&,
                               std::chrono::seconds, std::string* error_text) {
  if (error_text) *error_text = "built without GIO";
  return std::nullopt;
}

#endif

std::optional<int> run_script(const fs::path& script, const std::vector<std::string>& args, const fs::path& cwd,
                              const std::map<std::string, std::string>& env, std::chrono::seconds timeout) {
  // The script itself is the program to run, so it needs its execute permission and its "#!" line.
  std::vector<std::string> argv{script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, test_environment(env), cwd);
  return child.wait_exit(timeout);
}

}  // namespace quelt::testing
