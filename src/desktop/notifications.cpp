/*
 * Sends a notification as a D-Bus "Notify" call, or fails at once in a build without GIO. A send
 * takes the lock, gets a live connection, finds out whether the service reads markup, prepares the
 * texts and waits for the answer. The connection and the markup answer are kept in g_bus between
 * sends, and g_mutex is held for the whole send, so concurrent callers wait for each other.
 */
#include "desktop/notifications.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#ifdef QUELT_HAVE_GIO
#include <gio/gio.h>

#include "desktop/session_bus.hpp"
#endif

namespace quelt::desktop {

// Works in one pass, so the "&" of an entity just written is not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". Bytes of multi-byte UTF-8 characters never equal these three and pass unchanged.
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

#ifndef QUELT_HAVE_GIO

std::expected<void, std::string> send_desktop_notification(std::string_view, std::string_view, std::string_view) {
  return std::unexpected("this build has no D-Bus support");
}

#else

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Applies to each call; one send makes up to three: GetNameOwner, GetCapabilities and Notify.
constexpr int kCallTimeoutMs = 10000;

struct Bus {
  GDBusConnection* connection = nullptr;
  // Whether the service reads markup in bodies (asked once per connection and service owner).
  std::string markup_owner;
  bool body_markup = false;
};

std::mutex g_mutex;
Bus g_bus;

// Takes over the error and frees it, so the message is copied first.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// GVariant strings must be UTF-8, so invalid bytes are replaced first. The length is passed
// because a string_view need not end in a null byte.
std::string valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// A private connection of our own, made again when the bus closed it.
std::expected<GDBusConnection*, std::string> connection() {
  if (g_bus.connection && !g_dbus_connection_is_closed(g_bus.connection)) return g_bus.connection;
  if (g_bus.connection) g_object_unref(g_bus.connection);
  // Clears the pointer just released and the markup answer together, so a failed reconnect leaves
  // nothing stale behind. The caller holds g_mutex.
  g_bus = {};
  auto bus = open_session_bus();
  if (!bus) return std::unexpected(bus.error());
  g_bus.connection = *bus;
  g_dbus_connection_set_exit_on_close(g_bus.connection, FALSE);
  return g_bus.connection;
}

// Gives the unique bus name behind the service name, or an empty string when the call fails. The
// "&s" pointer borrows from the answer, so it is copied before the unref.
std::string service_owner(GDBusConnection* bus) {
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                 "GetNameOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(s)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!answer) return {};
  const gchar* owner = nullptr;
  g_variant_get(answer, "(&s)", &owner);
  std::string out(owner ? owner : "");
  g_variant_unref(answer);
  return out;
}

bool reads_body_markup(GDBusConnection* bus) {
  const auto owner = service_owner(bus);
  if (owner.empty()) return false;
  // A restarted service gets a new unique name, so a changed owner means the capabilities are
  // asked again.
  if (owner == g_bus.markup_owner) return g_bus.body_markup;
  g_bus.markup_owner = owner;
  g_bus.body_markup = false;
  GVariant* answer = g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetCapabilities", nullptr,
                                                 G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!answer) return false;
  GVariantIter* caps = nullptr;
  g_variant_get(answer, "(as)", &caps);
  const gchar* cap = nullptr;
  while (g_variant_iter_loop(caps, "&s", &cap)) {
    if (g_strcmp0(cap, "body-markup") == 0) g_bus.body_markup = true;
  }
  g_variant_iter_free(caps);
  g_variant_unref(answer);
  return g_bus.body_markup;
}

}  // namespace

std::expected<void, std::string> send_desktop_notification(std::string_view app_name, std::string_view title,
                                                           std::string_view body) {
  std::scoped_lock lock(g_mutex);
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  // Repair comes before escaping; the title is sent without escaping.
  const std::string text = reads_body_markup(*bus) ? escape_notification_markup(valid_utf8(body)) : valid_utf8(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string app = valid_utf8(app_name);
  const std::string summary = valid_utf8(title);
  GError* error = nullptr;
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time to
  // the service. The two ended builders are floating values that g_variant_new takes over.
  GVariant* answer = g_dbus_connection_call_sync(
      *bus, kService, kPath, kService, "Notify",
      g_variant_new("(susss@as@a{sv}i)", app.c_str(), 0u, "", summary.c_str(), text.c_str(),
                    g_variant_builder_end(&actions), g_variant_builder_end(&hints), -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!answer) return std::unexpected(error_text(error));
  g_variant_unref(answer);
  return {};
}

#endif

}  // namespace quelt::desktop
