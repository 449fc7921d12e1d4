#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus (GDBus; no
// GTK). Each call is one blocking round trip, so call it from a task thread.

#include <expected>
#include <string>
#include <string_view>

namespace quelt::desktop {

/// Shows a notification with `title` and `body` under `app_name`. Fails with the reason when
/// there is no session bus or no notification service, or the service refuses it. The body is
/// plain text: where the service reads markup in bodies, "&", "<" and ">" are escaped so that a
/// name from the user's data shows as it is written.
std::expected<void, std::string> send_desktop_notification(std::string_view app_name, std::string_view title,
                                                           std::string_view body);

/// `text` with "&", "<" and ">" as entities, for a markup-reading notification body.
std::string escape_notification_markup(std::string_view text);

}  // namespace quelt::desktop
