#pragma once
// The running application as commands and services see it: its registered services, its
// per-user folders and the events it sends to the page.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/service_registry.hpp"
#include "platform/known_folders.hpp"

namespace quelt::app {

/// Receives every event the back end sends to the page.
using EventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<const platform::KnownFolders> folders);

  ServiceRegistry& services() { return services_; }

  /// The per-user application-data folder of the program (the data folder when not portable,
  /// and always the folder of `panic.log`), or the reason it cannot be named.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  /// The per-user log folder of the program, or the reason it cannot be named.
  std::expected<std::filesystem::path, std::string> app_log_dir() const;

  /// Sends an event to the page; dropped while no sink is connected.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  /// Connects the channel that carries events to the page.
  void set_event_sink(EventSink sink);

 private:
  std::shared_ptr<const platform::KnownFolders> folders_;
  ServiceRegistry services_;
  mutable std::mutex sink_mutex_;
  EventSink sink_;
};

}  // namespace quelt::app
