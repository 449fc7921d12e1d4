/*
 * Builds the program's folder paths on request from one shared set of known folders and forwards
 * back-end events to a single replaceable sink. The mutex guards only the sink, so emit and
 * set_event_sink may run on different threads.
 */
#include "app/app_handle.hpp"

#include "platform/app_paths.hpp"

namespace quelt::app {

// The folders must not be null, because both path methods dereference the pointer without a check.
// Shared ownership keeps them alive as long as this handle.
AppHandle::AppHandle(std::shared_ptr<const platform::KnownFolders> folders) : folders_(std::move(folders)) {}

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  return platform::AppPaths(*folders_).app_data_dir();
}

std::expected<std::filesystem::path, std::string> AppHandle::app_log_dir() const {
  return platform::AppPaths(*folders_).log_dir();
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  EventSink sink;
  {
    // The lock covers only the copy. The sink then runs unlocked, so it may itself call emit or
    // set_event_sink without deadlocking on this non-recursive mutex. A sink replaced in between
    // can still receive this one event.
    std::scoped_lock lock(sink_mutex_);
    sink = sink_;
  }
  // Calling an empty std::function throws std::bad_function_call, so an event without a sink ends
  // here.
  if (sink) sink(event, payload);
}

// Replaces the previous sink, so there is one receiver at a time; passing an empty function
// disconnects it.
void AppHandle::set_event_sink(EventSink sink) {
  std::scoped_lock lock(sink_mutex_);
  sink_ = std::move(sink);
}

}  // namespace quelt::app
