#pragma once
// The back end's listeners for events that pages send over the event socket.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelt::shell {

/// A thread-safe registry of listeners, each for one event name.
class EventListeners {
 public:
  /// Receives the payload of one event.
  using Listener = std::function<void(const nlohmann::json& payload)>;
  using ListenerId = std::uint64_t;

  /// Adds a listener of `event`; the id removes it again.
  ListenerId listen(std::string event, Listener listener);
  /// Removes a listener; an unknown id is ignored. A delivery already under way may still call it.
  void unlisten(ListenerId id);
  /// Calls every listener of `event`, in the order they were added, on the calling thread. A
  /// listener that throws is logged and the others still run. Listeners may add or remove
  /// listeners while they run.
  void deliver(std::string_view event, const nlohmann::json& payload) const;

 private:
  struct Entry {
    std::string event;
    Listener listener;
  };
  mutable std::mutex mutex_;
  std::map<ListenerId, Entry> entries_;
  ListenerId next_id_ = 1;
};

}  // namespace quelt::shell
