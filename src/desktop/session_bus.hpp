#pragma once
// The private session-bus connections of the tray icon and of the notifications (GIO builds
// only). Opening one is bounded: a bus that takes the socket but never answers the handshake (a
// daemon that is stopped, or too busy to take new clients) would otherwise hold the caller
// forever, and with the tray the program's start, which waits for its icon. Threads: the caller's,
// plus a watchdog for the length of the call.

#ifdef QUELT_HAVE_GIO

#include <atomic>
#include <chrono>
#include <expected>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/task_runtime.hpp"

namespace quelt::desktop {

/// How long opening a connection may take, the handshake included.
inline constexpr std::chrono::milliseconds kSessionBusConnectLimit{5000};

/// A new private message-bus connection to the session bus (the caller owns it and unrefs it),
/// or why there is none. Gives up after `limit`.
inline std::expected<GDBusConnection*, std::string> open_session_bus(
    std::chrono::milliseconds limit = kSessionBusConnectLimit) {
  GCancellable* cancellable = g_cancellable_new();
  std::atomic<bool> expired{false};
  std::jthread watchdog([cancellable, limit, &expired](std::stop_token stop) {
    if (sleep_unless_stopped(limit, stop)) {
      expired = true;
      g_cancellable_cancel(cancellable);
    }
  });
  GError* error = nullptr;
  GDBusConnection* connection = nullptr;
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error)) {
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    g_free(address);
  }
  watchdog.request_stop();
  watchdog.join();
  g_object_unref(cancellable);
  if (connection) return connection;
  std::string reason = expired ? fmt::format("the session bus did not answer within {} seconds",
                                             std::chrono::duration<double>(limit).count())
                               : std::string(error && error->message ? error->message : "unknown failure");
  if (error) g_error_free(error);
  return std::unexpected(std::move(reason));
}

}  // namespace quelt::desktop

#endif
