/*
 * Wraps the optional callbacks of the host so that callers need no check of their own: without
 * one, an event or notification is dropped, the English text stands, and work gets a thread of its
 * own.
 */
#include "syncjobs/host.hpp"

#include <thread>

namespace quelt::syncjobs {

void SyncHost::emit_event(std::string_view event, const nlohmann::json& payload) const {
  if (emit) emit(event, payload);
}

std::string SyncHost::native_text(std::string_view english) const {
  return translate ? translate(english) : std::string(english);
}

std::string SyncHost::native_text_with_name(std::string_view english_template, std::string_view name) const {
  std::string text = native_text(english_template);
  constexpr std::string_view kPlaceholder = "{name}";
  // Only the first placeholder is replaced; a translation without it comes back unchanged.
  if (const auto at = text.find(kPlaceholder); at != std::string::npos) text.replace(at, kPlaceholder.size(), name);
  return text;
}

void SyncHost::show_notification(const std::string& title, const std::string& body) const {
  if (notify) notify(title, body);
}

void SyncHost::spawn_task(std::function<void()> work) const {
  if (spawn) {
    spawn(std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
}

}  // namespace quelt::syncjobs
